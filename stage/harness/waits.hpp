// Waiting for something a program does, with a deadline: the patience every wait is given, the
// result that says what was seen instead, and the waits on what /proc says of a process. A busy loop
// is what several programs show; the tour and the tests wait for its processor time to grow instead
// of guessing how long to watch.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <sys/types.h>

#include "proc.hpp"

namespace demo {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long an await may take before it counts as "never happened". Generous on purpose: an await
// returns as soon as its event comes, so only a failing test ever waits this long, and a loaded
// machine must not turn a slow event into a failure. POSIX_DEMOS_PATIENCE multiplies it.
Clock::duration patience(Clock::duration base = seconds(30));

// The factor POSIX_DEMOS_PATIENCE sets: a number from 0.01 to 1000 (1 when unset). Anything else
// (not a number, "inf", 1e300, which would overflow a duration) is brought into that range, and
// `adjusted` says so.
struct PatienceSetting {
    double factor = 1;
    bool adjusted = false;
};
PatienceSetting patience_setting();

// The result of an await: whether it happened and, if not, what the person would have seen.
// `what` is the whole of it in one text; a wait that knows them gives its parts apart too, so that
// a grader can show each where it belongs without reading the text back.
struct Check {
    bool ok = false;
    std::string what;
    std::string expected{};    // what was waited for
    std::string seen{};        // what came instead
    std::string transcript{};  // the program's keys, signals, lines and times
    explicit operator bool() const { return ok; }
};

// Waits until `pid` has spent 30 ms more of the processor than now: only a loop that really runs
// gets there, while a process that sleeps, is stopped or ends never does.
Check await_spinning(pid_t pid, const std::string& who, Clock::duration within = patience());

// Waits until what /proc says of `pid` is as `wanted`.
template <typename Wanted>
Check await_process(pid_t pid, Wanted wanted, const std::string& failure, Clock::duration within = patience())
{
    auto until = Clock::now() + within;
    while (!wanted(state_of(pid))) {
        if (Clock::now() >= until)
            return {false, failure};
        std::this_thread::sleep_for(milliseconds(2));
    }
    return {true, {}};
}

Check await_ended(pid_t pid, const std::string& who);
// Asleep: blocked in a call, such as a wait.
Check await_asleep(pid_t pid, const std::string& who);

}  // namespace demo
