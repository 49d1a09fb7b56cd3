#include "waits.hpp"

#include <algorithm>

#include <cstdlib>

namespace demo {

PatienceSetting patience_setting()
{
    const char* text = std::getenv("POSIX_DEMOS_PATIENCE");
    if (text == nullptr)
        return {};
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0))  // not a number, or NaN, or none at all
        return {1, true};
    // A thousand times 30 s is over eight hours; 1e300 times it would not fit a duration.
    double kept = std::clamp(value, 0.01, 1000.0);
    return {kept, kept != value};
}

Clock::duration patience(Clock::duration base)
{
    static const double factor = patience_setting().factor;
    return std::chrono::duration_cast<Clock::duration>(base * factor);
}

Check await_spinning(pid_t pid, const std::string& who, Clock::duration within)
{
    long start = state_of(pid).ticks;
    auto until = Clock::now() + within;
    for (Stat now = state_of(pid); !ended(now.state); now = state_of(pid)) {
        if (now.ticks - start >= 3)
            return {true, {}};
        if (Clock::now() >= until)
            return {false, who + " never spun: it has used " + std::to_string(now.ticks) + " ticks in all"};
        std::this_thread::sleep_for(milliseconds(5));
    }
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
