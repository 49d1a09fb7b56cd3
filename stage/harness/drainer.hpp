// The thread that drains a trace buffer while the traced program runs, as perf's tool drains the
// kernel's ring: so that a program that records millions of calls keeps them all, and its appends
// wait on the ring only when it outruns us.
#pragma once

#include <atomic>
#include <thread>

#include "trace_records.hpp"

namespace demo {

class Drainer {
public:
    explicit Drainer(trace::Buffer& buffer);
    ~Drainer();  // stops
    Drainer(const Drainer&) = delete;
    Drainer& operator=(const Drainer&) = delete;

    // Stops draining; the rest is for Buffer::read(), once every writer has ended.
    void stop();

private:
    trace::Buffer& buffer_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace demo
