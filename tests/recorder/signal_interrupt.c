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
static volatile sig_atomic_t alarms, feed_after;

// Every 10 ms: after `feed_after` alarms, a byte for the read, which it finds only if it resumes. A
// read that should be interrupted is fed only after a second, so that a resumed one ends too.
static void on_alarm(int sig)
{
    (void)sig;
    if (++alarms >= feed_after) {
        char byte = 'x';
        write(ends[1], &byte, 1);
    }
}

static void try_read(const char* title, int feed)
{
    alarms = 0;
    feed_after = feed;
    struct itimerval every = {{0, 10000}, {0, 10000}}, stop = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &every, NULL);
    char byte;
    ssize_t got = read(ends[0], &byte, 1);
    int error = errno;
    setitimer(ITIMER_REAL, &stop, NULL);
    printf("%s: %s\n", title, got < 0 ? strerror(error) : "read a byte");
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
    try_read("interrupted", 100);
    siginterrupt(SIGALRM, 0);
    try_read("resumed", 1);
    return 0;
}
