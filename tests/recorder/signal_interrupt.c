// signal() as the C library gives it: the signal blocked in its own handler's mask, and a blocked
// read interrupted (EINTR) after siginterrupt(sig, 1) but resumed after siginterrupt(sig, 0).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

// siginterrupt is what this program is about, deprecated or not.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

static int ends[2];

static void on_alarm(int sig)
{
    (void)sig;
    char byte = 'x';
    write(ends[1], &byte, 1);  // data for the read, which it finds only if it resumes
}

static void try_read(const char* title)
{
    struct itimerval soon = {{0, 0}, {0, 20000}};
    setitimer(ITIMER_REAL, &soon, NULL);
    char byte;
    ssize_t got = read(ends[0], &byte, 1);
    printf("%s: %s\n", title, got < 0 ? strerror(errno) : "read a byte");
}

int main(void)
{
    pipe(ends);
    siginterrupt(SIGALRM, 1);  // before signal(): the C library remembers it
    signal(SIGALRM, on_alarm);
    struct sigaction now;
    sigaction(SIGALRM, NULL, &now);
    printf("SA_RESTART %s, SIGALRM in its mask: %d\n", (now.sa_flags & SA_RESTART) ? "set" : "clear",
        sigismember(&now.sa_mask, SIGALRM));
    try_read("interrupted");
    char drained;
    read(ends[0], &drained, 1);
    siginterrupt(SIGALRM, 0);
    try_read("resumed");
    return 0;
}
