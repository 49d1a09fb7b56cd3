// sigaction as a program uses it: SIG_IGN and SIG_DFL given with SA_SIGINFO, SA_RESETHAND,
// SA_NODEFER, and the old action given back as it was installed.
#include <signal.h>
#include <stdio.h>
#include <string.h>

static volatile sig_atomic_t depth, deepest;

static void handler(int sig, siginfo_t* info, void* context)
{
    (void)info;
    (void)context;
    depth++;
    if (depth > deepest)
        deepest = depth;
    if (depth == 1)
        raise(sig);  // with SA_NODEFER, runs the handler again inside this one
    depth--;
}

static void plain(int sig)
{
    (void)sig;
}

int main(void)
{
    struct sigaction action, old;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    action.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &action, NULL);
    raise(SIGUSR1);
    printf("ignored with SA_SIGINFO: still here\n");

    action.sa_handler = SIG_DFL;
    sigaction(SIGUSR1, &action, &old);
    printf("old: %s, SA_SIGINFO %s\n", old.sa_handler == SIG_IGN ? "SIG_IGN" : "other",
        (old.sa_flags & SA_SIGINFO) ? "set" : "clear");

    action.sa_handler = plain;
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGUSR1, &action, NULL);
    raise(SIGUSR1);
    sigaction(SIGUSR1, NULL, &old);
    printf("after SA_RESETHAND: %s\n", old.sa_handler == SIG_DFL ? "SIG_DFL" : "other");

    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaddset(&action.sa_mask, SIGUSR2);
    sigaction(SIGUSR1, &action, NULL);
    sigaction(SIGUSR1, NULL, &old);
    printf("installed: %s, SA_SIGINFO %s, mask has SIGUSR2: %d\n",
        old.sa_sigaction == handler ? "handler" : "other", (old.sa_flags & SA_SIGINFO) ? "set" : "clear",
        sigismember(&old.sa_mask, SIGUSR2));
    raise(SIGUSR1);
    printf("with SA_NODEFER, handlers deep: %d\n", (int)deepest);

    action.sa_handler = SIG_DFL;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR2, &action, NULL);
    fflush(stdout);
    raise(SIGUSR2);  // the default: ends the program
    printf("not reached\n");
    return 0;
}
