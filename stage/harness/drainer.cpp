#include "drainer.hpp"

#include <algorithm>

namespace demo {

Drainer::Drainer(trace::Buffer& buffer) : buffer_(buffer)
{
    thread_ = std::thread([this] {
        // In batches: a pass that took a quarter of the ring or more is followed at once by the
        // next; otherwise we sleep until an append finds the ring half full, or a while has passed
        // (a millisecond while records come, growing to 5 ms while none do, so that an idle program,
        // one waiting for a key, costs us little).
        std::int64_t nap = 0;
        while (!stopping_.load(std::memory_order_relaxed)) {
            std::size_t taken = buffer_.drain();
            if (taken >= buffer_.slots() / 4)
                continue;
            nap = taken > 0 ? 1'000'000 : std::clamp<std::int64_t>(nap * 2, 1'000'000, 5'000'000);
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
