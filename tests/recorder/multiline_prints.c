// Prints of many lines and of more than one record's worth, by every kind of call.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
    printf("tick\ntock\n");
    const char* lines = "one\ntwo\nthree, a line long enough that no single record could hold all of it\n";
    fwrite(lines, 1, strlen(lines), stdout);
    puts("a put line\nand its second");
    fprintf(stderr, "to the error stream\nin two lines\n");
    fflush(stdout);
    const char* direct = "written directly, past the stream, and longer than one record holds\nthen more\n";
    write(1, direct, strlen(direct));
    for (int i = 0; i < 3; i++)
        printf("%d:%s", i, i == 2 ? "last\n" : "");
    return 0;
}
