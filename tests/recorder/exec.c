// An exec that fails, then one that runs this program again in the same process.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc > 1) {
        printf("again, as %s\n", argv[1]);
        return 0;
    }
    execlp("no-such-program-anywhere", "no-such-program-anywhere", (char*)NULL);
    printf("execlp: %s\n", strerror(errno));
    fflush(stdout);
    char* again[] = {argv[0], "the same process", NULL};
    execv("/proc/self/exe", again);
    printf("execv: %s\n", strerror(errno));
    return 1;
}
