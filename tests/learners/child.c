/* interrupt_child, as a learner wrote it in C, who never waits for the child: the report is made up
 * from the signal sent, not learnt from the wait, and the child is never reaped. */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    pid_t child = fork();
    if (child == 0)
        for (;;) { }
    kill(child, SIGINT);
    fprintf(stderr, "Child term due to: Interrupt\n");
    return 0;
}
