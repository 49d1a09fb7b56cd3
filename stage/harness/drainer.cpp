#include "drainer.hpp"

#include <algorithm>

namespace demo {

Drainer::Drainer(trace::Buffer& buffer) : buffer_(buffer)
{
    thread_ = std::thread([this] {
        // Back to back while records come; when none do, naps that grow to 5 ms, so that an idle
        // program (one waiting for a key) costs us little; an append that finds the ring full wakes
        // us at once.
        std::int64_t nap = 0;
        while (!stopping_.load(std::memory_order_relaxed)) {
            if (buffer_.drain() > 0) {
                nap = 0;
                continue;
            }
            nap = std::clamp<std::int64_t>(nap * 2, 50'000, 5'000'000);
            buffer_.wait(nap);
        }
    });
}

Drainer::~Drainer()
{
    stop();
}

void Drainer::stop()
{
    stopping_.store(true, std::memory_order_relaxed);
    if (thread_.joinable())
        thread_.join();
}

}  // namespace demo
