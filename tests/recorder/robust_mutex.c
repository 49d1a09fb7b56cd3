// A robust mutex whose owner ends holding it: the next lock is taken, with EOWNERDEAD.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static pthread_mutex_t lock;

static void* owner(void* arg)
{
    (void)arg;
    pthread_mutex_lock(&lock);
    return NULL;  // ends holding it
}

int main(void)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&lock, &attr);
    pthread_t t;
    pthread_create(&t, NULL, owner, NULL);
    pthread_join(t, NULL);
    int first = pthread_mutex_lock(&lock);
    printf("lock: %s\n", first == EOWNERDEAD ? "EOWNERDEAD" : strerror(first));
    pthread_mutex_consistent(&lock);
    pthread_mutex_unlock(&lock);
    printf("lock again: %d\n", pthread_mutex_lock(&lock));
    printf("trylock by its owner: %s\n", strerror(pthread_mutex_trylock(&lock)));
    return 0;
}
