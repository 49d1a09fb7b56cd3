// A vfork child, which runs on its parent's memory until it ends.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    fflush(stdout);
    pid_t child = vfork();
    if (child == 0) {
        write(1, "child\n", 6);
        _exit(7);
    }
    int status;
    waitpid(child, &status, 0);
    printf("child's status: %d\n", WEXITSTATUS(status));
    return 0;
}
