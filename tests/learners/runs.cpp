// interrupt_tally, as a learner wrote it in C++: std::signal, and the handler sleeps with
// std::this_thread::sleep_for.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

volatile std::sig_atomic_t count = 0;

void handler(int)
{
    write(1, "CTRL+C\n", 7);
    std::this_thread::sleep_for(std::chrono::seconds(100));
    count = count + 1;
}

int main()
{
    std::signal(SIGINT, handler);
    while (count < 5) { }
    std::printf("CTRL+c was pushed %d times. \n", static_cast<int>(count));
}
