/* What a program sees of its timers and sleeps, in its own seconds: a 100-second interval timer read
 * back, replaced by an alarm, and a 10-second nanosleep that the alarm cuts short after 2 seconds.
 * Run with time scaled, it must print what it prints unscaled, in a fiftieth of the time. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static void on_alarm(int sig)
{
    (void)sig;
}

int main(void)
{
    signal(SIGALRM, on_alarm);
    struct itimerval hundred = {{0, 0}, {100, 0}}, now;
    setitimer(ITIMER_REAL, &hundred, NULL);
    getitimer(ITIMER_REAL, &now);
    printf("timer: %ld s left\n", (long)(now.it_value.tv_sec + (now.it_value.tv_usec >= 500000)));
    printf("alarm: the previous had %u s left\n", alarm(2));
    struct timespec ten = {10, 0}, left = {0, 0};
    int result = nanosleep(&ten, &left);
    printf("nanosleep: %d, %s, %ld s left\n", result, errno == EINTR ? "interrupted" : "not interrupted",
        (long)(left.tv_sec + (left.tv_nsec >= 500000000)));
    return 0;
}
