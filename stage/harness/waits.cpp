/*
 * Gives every wait its deadline and polls what /proc says of a process. patience scales a base by
 * a factor from the environment; await_spinning compares processor ticks to those at its start,
 * while await_ended and await_asleep hand a state test to await_process.
 */
#include "waits.hpp"

#include <cstdlib>

namespace demo {

Clock::duration patience(Clock::duration base)
{
    // Read once, on the first call; unset, unparsable (strtod gives 0) or non-positive values
    // leave the factor at 1.
    static const double factor = [] {
        const char* text = std::getenv("POSIX_DEMOS_PATIENCE");
        double value = text ? std::strtod(text, nullptr) : 1.0;
        return value > 0 ? value : 1.0;
    }();
    return std::chrono::duration_cast<Clock::duration>(base * factor);
}

Check await_spinning(pid_t pid, const std::string& who, Clock::duration within)
{
    long start = state_of(pid).ticks;
    auto until = Clock::now() + within;
    for (Stat now = state_of(pid); !ended(now.state); now = state_of(pid)) {
        // Ticks grow only while the process runs, so three more than at the start means it spins.
        if (now.ticks - start >= 3)
            return {true, {}};
        if (Clock::now() >= until)
            return {false, who + " never spun: it has used " + std::to_string(now.ticks) + " ticks in all"};
        std::this_thread::sleep_for(milliseconds(5));
    }
    // The loop leaves only when the process has ended.
    return {false, who + " ended instead of spinning"};
}

Check await_ended(pid_t pid, const std::string& who)
{
    return await_process(
        pid, [](const Stat& s) { return ended(s.state); }, who + " was still there");
}

Check await_asleep(pid_t pid, const std::string& who)
{
    return await_process(
        pid, [](const Stat& s) { return s.state == State::sleeping; }, who + " never went back to waiting");
}

}  // namespace demo
