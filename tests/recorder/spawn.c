// posix_spawn, of this program again, and of one that does not exist.
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc > 1) {
        printf("spawned\n");
        return 5;
    }
    char* child_argv[] = {argv[0], "child", NULL};
    pid_t child;
    int result = posix_spawn(&child, "/proc/self/exe", NULL, NULL, child_argv, environ);
    int status;
    waitpid(child, &status, 0);  // before printing: the child prints to the same file
    printf("posix_spawn: %d\n", result);
    printf("child's status: %d\n", WEXITSTATUS(status));
    result = posix_spawnp(&child, "no-such-program-anywhere", NULL, NULL, child_argv, environ);
    printf("posix_spawnp: %s\n", strerror(result));
    return 0;
}
