// Prints of many lines and of more than one record's worth, by every kind of call.
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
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
    // Gathered, as C++ streams not synchronised with stdio write: an empty piece, a line across two.
    struct iovec pieces[] = {{(void*)"gathered ", 9}, {(void*)"", 0},
        {(void*)"from pieces, the second long enough to need more than a record\nand ", 67},
        {(void*)"a second line\n", 14}};
    writev(1, pieces, 4);
    for (int i = 0; i < 3; i++)
        printf("%d:%s", i, i == 2 ? "last\n" : "");
    return 0;
}
