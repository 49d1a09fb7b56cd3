// posix-demos check on a class's programs: each learner's program, built from a small source under
// learners/, is checked on its own and must get its verdict every time. Correct programs written
// differently from ours pass; the faults learners make fail, at the step that shows them; what check
// can't look at is said, never passed blind.

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "expect.hpp"

namespace {

namespace fs = std::filesystem;

enum class Verdict { passed, failed, skipped };

struct Learner {
    const char* folder;   // under learners/, holding the one program; "ours": our own build
    const char* program;  // which of the fourteen it is
    Verdict verdict;
    int runs;  // checked this many times, each with the same verdict: more where scheduling could sway it
    const char* says;  // in the autograder's output for it
};

void PrintTo(const Learner& learner, std::ostream* out)
{
    *out << learner.folder;
}

const Learner learners[] = {
    // Correct, written differently.
    {"gate_named_gate", "enter_gate", Verdict::passed, 1, "passed, 9/9"},
    {"gate_local_stripped", "enter_gate", Verdict::passed, 1, "passed, 9/9"},
    {"runs_nanosleep", "interrupt_tally", Verdict::passed, 1, "passed, 15/15"},
    {"runs_usleep", "interrupt_tally", Verdict::passed, 1, "passed, 15/15"},
    {"runs_clock_nanosleep", "interrupt_tally", Verdict::passed, 1, "passed, 15/15"},
    {"runs_sleep_for", "interrupt_tally", Verdict::passed, 1, "passed, 15/15"},
    {"rearm_setitimer", "rearmed_alarm", Verdict::passed, 1, "passed, 5/5"},
    {"counter_c", "guarded_tally", Verdict::passed, 3, "passed, 2/2"},
    {"counter_static", "guarded_tally", Verdict::passed, 1, "ran at real time"},
    {"counter_reopens_tty", "guarded_tally", Verdict::passed, 3, "passed, 2/2"},
    {"sum_c", "unguarded_tally", Verdict::passed, 5, "passed"},
    {"release_sigaction", "interrupt_release", Verdict::passed, 1, "passed, 7/7"},
    // What can't be looked at is said.
    {"runs_static", "interrupt_tally", Verdict::skipped, 1, "not checked: it is linked statically"},
    {"sum_static", "unguarded_tally", Verdict::skipped, 1, "could not see whether it printed after joining"},
    // Faults.
    {"sum_prints_before_join", "unguarded_tally", Verdict::failed, 10, "before it had joined both workers"},
    {"runs_no_newline", "interrupt_tally", Verdict::failed, 1, "expected: the line \"CTRL+C\""},
    {"counter_wrong_char", "guarded_tally", Verdict::failed, 1, "Counter value 1"},
    {"gate_deadlock", "enter_gate", Verdict::failed, 1, "expected: the line \"Hello from da thread!\""},
    {"gate_deadlock_static", "enter_gate", Verdict::failed, 1,
        "expected: the line \"Hello from da thread!\""},
    {"release_busy_loop", "interrupt_release", Verdict::failed, 1,
        "never showed a thread that waits on a semaphore"},
    {"child_never_reaped", "interrupt_child", Verdict::failed, 1, "expected: it waits while its child runs"},
};

// Our own fourteen, each checked as a learner's would be, several times where scheduling varies.
const Learner ours[] = {
    {"ours", "unguarded_tally", Verdict::passed, 5, "passed, 4/4"},
    {"ours", "guarded_tally", Verdict::passed, 5, "passed, 2/2"},
    {"ours", "wait_wake_handoff", Verdict::passed, 3, "passed, 5/5"},
    {"ours", "enter_gate", Verdict::passed, 3, "passed, 9/9"},
    {"ours", "permit_drain", Verdict::passed, 1, "passed, 7/7"},
    {"ours", "interrupt_release", Verdict::passed, 3, "passed, 7/7"},
    {"ours", "even_odd_turns", Verdict::passed, 3, "passed, 6/6"},
    {"ours", "replaced_alarm", Verdict::passed, 1, "passed, 6/6"},
    {"ours", "rearmed_alarm", Verdict::passed, 1, "passed, 5/5"},
    {"ours", "interrupt_tally", Verdict::passed, 1, "passed, 15/15"},
    {"ours", "interrupt_child", Verdict::passed, 3, "passed, 7/7"},
    {"ours", "child_exit_notice", Verdict::passed, 3, "passed, 7/7"},
    {"ours", "renice_self", Verdict::passed, 1, "passed, 10/10"},
    {"ours", "show_niceness", Verdict::passed, 1, "passed, 8/8"},
};

// The faults the check test plants in copies of ours (tests/CMakeLists.txt), each checked on its own,
// several times where scheduling varies.
const Learner planted[] = {
    {"../faulty", "guarded_tally", Verdict::failed, 3, "Counter\\e[2J: 1"},
    {"../faulty", "rearmed_alarm", Verdict::failed, 1, "the line \"Inside handler function\""},
    {"../faulty", "interrupt_release", Verdict::failed, 1, "I had to wait until your signal released me!"},
    {"../faulty", "interrupt_child", Verdict::failed, 1, "expected:\n  | Child term due to: Interrupt"},
    {"../faulty", "wait_wake_handoff", Verdict::failed, 3, "debug: returned"},
    {"../faulty", "unguarded_tally", Verdict::failed, 1, "expected: exited with status 0"},
    {"../faulty", "permit_drain", Verdict::failed, 3, "left 1 process running behind it"},
    {"../faulty", "even_odd_turns", Verdict::failed, 1, "expected: was ended by SIGINT"},
};

const char* word(Verdict verdict)
{
    return verdict == Verdict::passed ? "passed" : verdict == Verdict::failed ? "failed" : "skipped";
}

class Learners : public testing::TestWithParam<Learner> { };

TEST_P(Learners, GetTheirVerdictEveryTime)
{
    const Learner& learner = GetParam();
    std::string dir = std::string(learner.folder) == "ours"
        ? demo::executable_dir() + "/../bin"
        : std::string(POSIX_DEMOS_LEARNERS) + "/" + learner.folder;
    // ThreadSanitizer's runtime holds back the handler of a program that polls, and keeps one whose
    // main thread has ended alive; these scenes say so, as the tour does.
    if (demo::thread_sanitized() &&
        (std::string(learner.program) == "interrupt_release" ||
            std::string(learner.program) == "interrupt_tally"))
        GTEST_SKIP() << "skipped under ThreadSanitizer, as the tour skips it";
    if (!fs::exists(dir + "/" + learner.program))
        GTEST_SKIP() << "not built: the sanitizers' runtimes can't be linked statically";
    std::string json =
        (fs::temp_directory_path() / ("posix-demos-learner-" + std::to_string(getpid()) + ".json")).string();
    for (int run = 1; run <= learner.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + " of " + std::to_string(learner.runs));
        // A fault that never shows what a step waits for needs no full deadline to be seen; half of
        // it still leaves the steps before it room on a loaded machine.
        std::vector<std::pair<std::string, std::string>> env;
        if (learner.verdict == Verdict::failed)
            env.emplace_back("POSIX_DEMOS_PATIENCE", "0.5");
        demo::Program check("posix-demos",
            {.args = {"check", "--json", json, dir, learner.program},
                .terminal = false,
                .input = demo::Stdin::Eof,
                .env = env});
        auto begun = demo::Clock::now();
        demo::Ending ending = check.await_end(demo::patience(std::chrono::seconds(120)));
        // A hung program fails within its step's own deadline (3 s here), even one that runs at real
        // time, with room for the steps before it and a loaded machine.
        if (learner.verdict == Verdict::failed) {
            EXPECT_LT(demo::Clock::now() - begun, demo::patience(std::chrono::seconds(20)));
        }
        ASSERT_EQ(ending, demo::exited(learner.verdict == Verdict::failed ? 1 : 0)) << check.output();
        std::ifstream file(json);
        nlohmann::json report = nlohmann::json::parse(file);
        const nlohmann::json* test = nullptr;
        for (const nlohmann::json& each : report.at("tests"))
            if (each.at("name") == learner.program)
                test = &each;
        ASSERT_NE(test, nullptr) << report.dump();
        std::string output = test->at("output").get<std::string>();
        EXPECT_TRUE(output.starts_with(word(learner.verdict))) << output;
        EXPECT_TRUE(holds(output, learner.says));
    }
    fs::remove(json);
}

INSTANTIATE_TEST_SUITE_P(Class, Learners, testing::ValuesIn(learners),
    [](const testing::TestParamInfo<Learner>& info) { return std::string(info.param.folder); });
INSTANTIATE_TEST_SUITE_P(Planted, Learners, testing::ValuesIn(planted),
    [](const testing::TestParamInfo<Learner>& info) { return std::string(info.param.program); });
INSTANTIATE_TEST_SUITE_P(Ours, Learners, testing::ValuesIn(ours),
    [](const testing::TestParamInfo<Learner>& info) { return std::string(info.param.program); });

}  // namespace
