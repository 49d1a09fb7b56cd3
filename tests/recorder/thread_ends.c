// Threads that end each their own way: by returning, by pthread_exit, and cancelled while waiting on
// a semaphore.
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>

static sem_t never;

static void* returns(void* arg)
{
    return arg;
}

static void* exits(void* arg)
{
    pthread_exit(arg);
}

static void* waits(void* arg)
{
    sem_wait(&never);  // a cancellation point
    return arg;
}

int main(void)
{
    sem_init(&never, 0, 0);
    void* (*bodies[])(void*) = {returns, exits, waits, returns};
    for (int i = 0; i < 4; i++) {
        pthread_t t;
        pthread_create(&t, NULL, bodies[i], NULL);
        if (bodies[i] == waits)
            pthread_cancel(t);
        void* result;
        pthread_join(t, &result);
        printf("thread %d: %s\n", i, result == PTHREAD_CANCELED ? "cancelled" : "ended");
    }
    return 0;
}
