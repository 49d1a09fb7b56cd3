// The racing counter and the guarded counter, run as a person would run them.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect.hpp"

namespace {

using demo::Launch;
using demo::Program;

// Takes the vector by value, so sorting works on a copy and the caller's lines stay as printed.
std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(UnguardedTally, PrintsOneTotalThatNeverExceedsTheFullCount)
{
    Program tally("unguarded_tally", {.terminal = false});
    ASSERT_EQ(tally.await_end(), demo::exited(0));

    std::vector<std::string> lines = tally.lines();
    // Exactly one line is expected; if not, the whole output is attached to show what came
    // instead.
    ASSERT_EQ(lines.size(), 1u) << tally.output();
    std::optional<int> total = number_after(lines[0], "ARRRRG sum is ");
    ASSERT_TRUE(total) << lines[0];
    // Racing increments may lose counts, so the total can fall short of the full count, but it
    // must stay positive and never go above it.
    EXPECT_GT(*total, 0);
    EXPECT_LE(*total, 20000000);
    EXPECT_EQ(tally.errors(), "");
}

TEST(UnguardedTally, AWorkerThatCannotStartGivesNoTotal)
{
    Program tally("unguarded_tally", with_faults({.terminal = false}, "pthread_create#2=EAGAIN"));
    ASSERT_EQ(tally.await_end(), demo::exited(1));
    EXPECT_EQ(tally.output(), "");
    EXPECT_EQ(tally.errors(), "pthread_create: Resource temporarily unavailable\n");
}

TEST(GuardedTally, CountsOneThenTwo)
{
    Program tally("guarded_tally");
    ASSERT_EQ(tally.await_end(), demo::exited(0));
    EXPECT_EQ(tally.lines(), (std::vector<std::string>{"Counter value: 1", "Counter value: 2"}));
}

TEST(GuardedTally, ReportsEachFailedCreationAndCountsWhatRan)
{
    struct Case {
        const char* faults;
        std::vector<std::string> lines;  // in order, or sorted where the order is free
        bool ordered;
    };
    // When one creation fails, the surviving thread's count and the failure report may print in
    // either order, so they are compared sorted; when both fail, only reports appear, compared as
    // printed.
    const Case cases[] = {
        {"pthread_create#1=EAGAIN", {"Counter value: 1", "Thread creation failed: 11"}, false},
        {"pthread_create#2=EAGAIN", {"Counter value: 1", "Thread creation failed: 11"}, false},
        {"pthread_create#1=EAGAIN,pthread_create#2=EINVAL",
            {"Thread creation failed: 11", "Thread creation failed: 22"}, true},
    };
    for (const Case& c : cases) {
        // Labels any failure with the fault string of its case.
        SCOPED_TRACE(c.faults);
        Program tally("guarded_tally", with_faults({.terminal = false}, c.faults));
        // Failed creations still end with status 0, since the program reports them and carries on.
        ASSERT_EQ(tally.await_end(), demo::exited(0));
        EXPECT_EQ(c.ordered ? tally.lines() : sorted(tally.lines()), c.lines);
    }
}

}  // namespace
