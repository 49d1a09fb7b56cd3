/* interrupt_release, as a learner wrote it in C with sigaction. With BUSY_LOOP the worker spins on a
 * flag the handler sets, instead of waiting on the semaphore. */
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static sem_t wakeup;
static volatile sig_atomic_t released;

static void* waiter(void* unused)
{
    (void)unused;
#ifdef BUSY_LOOP
    while (!released) { }
#else
    while (sem_wait(&wakeup) != 0) { }
#endif
    puts("I had to wait until your signal released me!");
    return NULL;
}

static void on_interrupt(int sig)
{
    (void)sig;
    released = 1;
    sem_post(&wakeup);
}

int main(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    sigaction(SIGINT, &action, NULL);
    sem_init(&wakeup, 0, 0);
    pthread_t t;
    pthread_create(&t, NULL, waiter, NULL);
    pthread_exit(NULL);
}
