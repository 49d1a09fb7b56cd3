// The stage itself, where a person debugging a failure leans on what it says.

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "expect.hpp"
#include "lines.hpp"

namespace {

using demo::Clock;
using demo::Program;

TEST(Stage, AFailedWaitShowsTheKeysTheSignalsAndTheLinesWithTimes)
{
    Program gate("enter_gate");
    // A flood of greetings first, enough for the transcript to shorten.
    ASSERT_TRUE(shown(gate.await_lines(100)));
    gate.type("\n");
    ASSERT_TRUE(shown(gate.await_line("Semaphore locked.")));
    demo::Check never = gate.await_line("a line it never prints", std::chrono::milliseconds(200));
    ASSERT_FALSE(never);
    EXPECT_TRUE(holds(never.what, "started enter_gate"));
    EXPECT_TRUE(holds(never.what, "s  typed Enter"));
    EXPECT_TRUE(holds(never.what, "| Semaphore locked."));
    EXPECT_TRUE(holds(never.what, "more lines ..."));  // the greetings, a flood, shortened

    gate.signal(SIGTERM);
    ASSERT_EQ(gate.await_end(), demo::killed_by(SIGTERM));
    std::string transcript = gate.transcript();
    EXPECT_TRUE(holds(transcript, "s  sent SIGTERM"));
    EXPECT_TRUE(holds(transcript, "s  it was ended by SIGTERM"));
}

TEST(Stage, AProgramItCannotFindIsNamedWithWhereItLooked)
{
    try {
        Program missing("no_such_program");
        FAIL() << "it started a program that does not exist";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(holds(error.what(), "the program no_such_program not found"));
        EXPECT_TRUE(holds(error.what(), "/bin/no_such_program"));
    }
}

TEST(Stage, TimeScalingShortensSleeps)
{
    // Timed from the first line, so that a slow start on a loaded machine (a sanitizer's runtime, a
    // busy loader) does not count: what is left is the second the program sleeps before it signals.
    Program handoff("wait_wake_handoff", {.time_scale = 20});
    ASSERT_TRUE(handoff.await_line("Waiting on condition variable cond1"));
    auto waiting = Clock::now();
    ASSERT_EQ(handoff.await_end(), demo::exited(0));
    // One second of the program's time is 50 ms here; unscaled it would be a whole second.
    EXPECT_LT(Clock::now() - waiting, std::chrono::milliseconds(900));
}

// The time scaling changes how long a program waits, never what it sees: every timer read back, every
// time left is in its own seconds, as without it.
TEST(Stage, TimeScalingLeavesWhatTheProgramSeesAsItWas)
{
    // In the program's own seconds, as unscaled: about 100 s left of the timer and of the alarm that
    // replaces it, and about 8 s left of a 10 s sleep that a 2 s alarm cuts short. A loaded machine
    // may hold the program up between two calls for a moment, which only adds to what is left.
    auto begun = demo::Clock::now();
    Program scaled("timers", {.terminal = false, .time_scale = 10});
    ASSERT_EQ(scaled.await_end(), demo::exited(0));
    std::vector<std::string> lines = scaled.lines();
    ASSERT_EQ(lines.size(), 3u) << scaled.output();
    auto within = [](const std::string& line, std::string_view prefix, int low, int high) {
        std::size_t end = line.rfind(" s left");
        std::optional<int> value =
            end == std::string::npos ? std::nullopt : demo::number_after(line.substr(0, end), prefix);
        return value && *value >= low && *value <= high;
    };
    EXPECT_TRUE(within(lines[0], "timer: ", 98, 100)) << lines[0];
    EXPECT_TRUE(within(lines[1], "alarm: the previous had ", 98, 100)) << lines[1];
    EXPECT_TRUE(within(lines[2], "nanosleep: -1, interrupted, ", 8, 10)) << lines[2];
    EXPECT_LT(demo::Clock::now() - begun, demo::seconds(2));
}

}  // namespace
