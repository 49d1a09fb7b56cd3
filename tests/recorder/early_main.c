// A program linked to a library whose constructor runs before the program's first line.
#include <stdio.h>

int main(void)
{
    printf("main\n");
    return 0;
}
