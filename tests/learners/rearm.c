/* rearmed_alarm, as a learner wrote it in C: the handler re-arms a one-shot timer with setitimer. */
#include <signal.h>
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

static void arm(void)
{
    struct itimerval next = {{0, 0}, {2, 0}};
    setitimer(ITIMER_REAL, &next, NULL);
}

static void ring(int sig)
{
    (void)sig;
    puts("Inside handler function");
    arm();
}

int main(void)
{
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    signal(SIGALRM, ring);
    arm();
    for (int i = 1;; i++) {
        sigprocmask(SIG_BLOCK, &alarm_only, NULL);
        printf("%d : Inside main function\n", i);
        sigprocmask(SIG_UNBLOCK, &alarm_only, NULL);
        sleep(1);
    }
}
