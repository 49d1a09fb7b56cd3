// clone, as a fork (a copy of the memory), as a vfork (the parent's memory, the parent waiting), and
// sharing the parent's memory while both run.
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static char stacks[3][65536] __attribute__((aligned(16)));
static int shared_value;

static int child(void* arg)
{
    shared_value = 42;
    write(1, arg, 6);
    return 3;
}

int main(void)
{
    int status;
    pid_t copy = clone(child, stacks[0] + sizeof stacks[0], SIGCHLD, "copy \n");
    waitpid(copy, &status, 0);
    printf("copy's status: %d, value here: %d\n", WEXITSTATUS(status), shared_value);
    fflush(stdout);
    pid_t borrower = clone(child, stacks[1] + sizeof stacks[1], CLONE_VM | CLONE_VFORK | SIGCHLD, "vfork\n");
    waitpid(borrower, &status, 0);
    printf("borrower's status: %d, value here: %d\n", WEXITSTATUS(status), shared_value);
    fflush(stdout);
    pid_t sharer = clone(child, stacks[2] + sizeof stacks[2], CLONE_VM | SIGCHLD, "share\n");
    write(2, "parent\n", 7);  // beside the child, on the other stream: their order is not fixed
    waitpid(sharer, &status, 0);
    printf("sharer's status: %d\n", WEXITSTATUS(status));
    return 0;
}
