// A handler that leaves by siglongjmp: what follows runs outside it.
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>

static sigjmp_buf back;
static volatile int times;  // volatile: changed between sigsetjmp and the jump back

static void handler(int sig)
{
    siglongjmp(back, sig);
}

int main(void)
{
    signal(SIGUSR1, handler);
    if (sigsetjmp(back, 1) != 0)
        printf("back from the handler, %d\n", times);
    if (times++ < 2)
        raise(SIGUSR1);
    printf("done\n");
    return 0;
}
