/* enter_gate, as a learner wrote it in C: the semaphore is called gate (or, with LOCAL, lives in
 * main's frame and reaches the worker as its argument). With DEADLOCK, the second Enter takes the
 * gate again instead of giving it back: the greetings never resume. */
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef LOCAL
sem_t gate;
#endif

static void* greeter(void* arg)
{
    sem_t* g = arg;
    for (;;) {
        sem_wait(g);
        puts("Hello from da thread!");
        sem_post(g);
    }
    return NULL;
}

int main(void)
{
#ifdef LOCAL
    sem_t gate;
#endif
    pthread_t worker;
    sem_init(&gate, 0, 1);
    puts("Starting thread, semaphore is unlocked.");
    pthread_create(&worker, NULL, greeter, &gate);
    getchar();
    sem_wait(&gate);
    puts("Semaphore locked.");
    getchar();
    puts("Semaphore unlocked.");
#ifdef DEADLOCK
    sem_wait(&gate);
#else
    sem_post(&gate);
#endif
    getchar();
    sem_wait(&gate);
    /* exit, not return: the worker still waits on the semaphore in this frame. */
    exit(0);
}
