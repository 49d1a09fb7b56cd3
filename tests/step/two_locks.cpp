// two_locks — two threads take the same two mutexes in opposite orders, so some schedules deadlock:
// `one` holds `first` and wants `second` while `two` holds `second` and wants `first`. A fixture for
// `posix-demos step`, which finds that order and names it.

#include <cstdio>
#include <pthread.h>

pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;

// Default mutexes, each taken once and let go by its holder: no call below can fail.
void* one(void*)
{
    pthread_mutex_lock(&first);
    pthread_mutex_lock(&second);
    std::puts("one has both");
    pthread_mutex_unlock(&second);
    pthread_mutex_unlock(&first);
    return nullptr;
}

void* two(void*)
{
    pthread_mutex_lock(&second);
    pthread_mutex_lock(&first);
    std::puts("two has both");
    pthread_mutex_unlock(&first);
    pthread_mutex_unlock(&second);
    return nullptr;
}

int main()
{
    pthread_t tid1, tid2;
    if (pthread_create(&tid1, nullptr, one, nullptr) != 0 ||
        pthread_create(&tid2, nullptr, two, nullptr) != 0)
        return 1;
    pthread_join(tid1, nullptr);
    pthread_join(tid2, nullptr);
    std::puts("done");
    return 0;
}
