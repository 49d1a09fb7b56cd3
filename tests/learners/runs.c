/* interrupt_tally, as a learner wrote it in C with sigaction and SA_RESTART, sleeping in the handler
 * with the call SLEEP_WITH names (nanosleep, usleep or clock_nanosleep). With NO_NEWLINE, the handler
 * writes "CTRL+C" without its newline. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t presses_handled = 0;

static void on_interrupt(int sig)
{
    (void)sig;
#ifdef NO_NEWLINE
    write(1, "CTRL+C", 6);
#else
    write(1, "CTRL+C\n", 7);
#endif
#if SLEEP_WITH == 1
    struct timespec pause = {100, 0};
    nanosleep(&pause, NULL);
#elif SLEEP_WITH == 2
    for (int k = 0; k < 200; k++)
        usleep(500000);
#else
    struct timespec pause = {100, 0};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, NULL);
#endif
    presses_handled++;
}

int main(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, NULL);
    while (presses_handled < 5) { }
    printf("CTRL+c was pushed %d times. \n", (int)presses_handled);
    return 0;
}
