// An error-checking mutex locked twice by its owner, and unlocked by a thread that does not hold it.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t lock;
    pthread_mutex_init(&lock, &attr);
    printf("lock: %d\n", pthread_mutex_lock(&lock));
    printf("lock again: %s\n", strerror(pthread_mutex_lock(&lock)));
    printf("unlock: %d\n", pthread_mutex_unlock(&lock));
    printf("unlock again: %s\n", strerror(pthread_mutex_unlock(&lock)));
    return 0;
}
