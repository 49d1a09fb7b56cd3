// A library whose constructor uses threads, a mutex and stdio before any other library is ready.
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void* helper(void* arg)
{
    return arg;
}

__attribute__((constructor)) static void early(void)
{
    pthread_t t;
    pthread_create(&t, NULL, helper, NULL);
    pthread_join(t, NULL);
    pthread_mutex_lock(&lock);
    pthread_mutex_unlock(&lock);
    printf("early constructor\n");
    write(1, "early write\n", 12);
}
