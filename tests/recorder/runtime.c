// Which runtimes are loaded into this C program.
#include <stdio.h>
#include <string.h>

int main(void)
{
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[512];
    int cxx = 0;
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL)
        cxx |= strstr(line, "libstdc++") != NULL || strstr(line, "libgcc_s") != NULL;
    printf("C++ runtime loaded: %s\n", cxx ? "yes" : "no");
    return 0;
}
