// A fork that copies what the parent's stdout buffer holds: both processes print it.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    printf("hello ");  // still in the buffer when the process is copied
    pid_t child = fork();
    if (child == 0) {
        printf("child\n");
        exit(0);
    }
    waitpid(child, NULL, 0);
    printf("parent\n");
    return 0;
}
