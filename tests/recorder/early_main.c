// A program into which a library is preloaded whose constructor runs before the recorder's.
#include <stdio.h>

int main(void)
{
    printf("main\n");
    return 0;
}
