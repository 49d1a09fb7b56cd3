// sem_pairs — the load with which the benchmark weighs posix-demos trace's recorder.
//
//   sem_pairs pairs N      N sem_post/sem_wait pairs on one thread; prints nanoseconds per pair
//   sem_pairs pingpong N   two threads hand two semaphores to each other N times, each waiting
//                          every time: a run whose story has waits, wakes and arrows

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <pthread.h>
#include <semaphore.h>

sem_t ping, pong;
long rounds = 0;

void* answer(void*)
{
    for (long i = 0; i < rounds; ++i) {
        sem_wait(&ping);
        sem_post(&pong);
    }
    return nullptr;
}

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sem_pairs pairs|pingpong N\n");
        return 2;
    }
    rounds = std::strtol(argv[2], nullptr, 10);
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    if (std::string_view(argv[1]) == "pairs") {
        timespec start{}, end{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (long i = 0; i < rounds; ++i) {
            sem_post(&ping);
            sem_wait(&ping);
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        double ns = static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 +
            static_cast<double>(end.tv_nsec - start.tv_nsec);
        std::printf("%.2f\n", ns / static_cast<double>(rounds));
        return 0;
    }
    pthread_t other;
    if (pthread_create(&other, nullptr, answer, nullptr) != 0)
        return 1;
    for (long i = 0; i < rounds; ++i) {
        sem_post(&ping);
        sem_wait(&pong);
    }
    pthread_join(other, nullptr);
    return 0;
}
