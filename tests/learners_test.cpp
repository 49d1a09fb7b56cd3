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
    const char* says;  // in the autograder's output for it
    int runs;  // checked this many times, each with the same verdict: more where scheduling could sway it
};

void PrintTo(const Learner& learner, std::ostream* out)
{
    *out << learner.folder;
}

const Learner learners[] = {
    // Correct, written differently.
    {"gate_named_gate", "enter_gate", Verdict::passed, "passed, 9/9", 1},
    {"gate_local_stripped", "enter_gate", Verdict::passed, "passed, 9/9", 1},
    {"runs_nanosleep", "interrupt_tally", Verdict::passed, "passed, 15/15", 1},
    {"runs_usleep", "interrupt_tally", Verdict::passed, "passed, 15/15", 1},
    {"runs_clock_nanosleep", "interrupt_tally", Verdict::passed, "passed, 15/15", 1},
    {"runs_sleep_for", "interrupt_tally", Verdict::passed, "passed, 15/15", 1},
    {"rearm_setitimer", "rearmed_alarm", Verdict::passed, "passed, 5/5", 1},
    {"counter_c", "guarded_tally", Verdict::passed, "passed, 2/2", 3},
    {"counter_static", "guarded_tally", Verdict::passed, "ran at real time", 1},
    {"counter_reopens_tty", "guarded_tally", Verdict::passed, "passed, 2/2", 3},
    {"sum_c", "unguarded_tally", Verdict::passed, "passed", 5},
    {"release_sigaction", "interrupt_release", Verdict::passed, "passed, 7/7", 1},
    // What can't be looked at is said.
    {"runs_static", "interrupt_tally", Verdict::skipped, "not checked: it is linked statically", 1},
    {"sum_static", "unguarded_tally", Verdict::skipped, "could not see whether it printed after joining", 1},
    // Faults.
    {"sum_prints_before_join", "unguarded_tally", Verdict::failed, "before it had joined both workers", 10},
    {"runs_no_newline", "interrupt_tally", Verdict::failed, "expected: the line \"CTRL+C\"", 1},
    {"counter_wrong_char", "guarded_tally", Verdict::failed, "Counter value 1", 1},
    {"gate_deadlock", "enter_gate", Verdict::failed, "expected: the line \"Hello from da thread!\"", 1},
    {"gate_deadlock_static", "enter_gate", Verdict::failed, "expected: the line \"Hello from da thread!\"",
        1},
    {"release_busy_loop", "interrupt_release", Verdict::failed,
        "never showed a thread that waits on a semaphore", 1},
    {"child_never_reaped", "interrupt_child", Verdict::failed, "expected: it waits while its child runs", 1},
};

// Our own fourteen, each checked as a learner's would be, several times where scheduling varies.
const Learner ours[] = {
    {"ours", "unguarded_tally", Verdict::passed, "passed, 4/4", 5},
    {"ours", "guarded_tally", Verdict::passed, "passed, 2/2", 5},
    {"ours", "wait_wake_handoff", Verdict::passed, "passed, 5/5", 3},
    {"ours", "enter_gate", Verdict::passed, "passed, 9/9", 3},
    {"ours", "permit_drain", Verdict::passed, "passed, 7/7", 1},
    {"ours", "interrupt_release", Verdict::passed, "passed, 7/7", 3},
    {"ours", "even_odd_turns", Verdict::passed, "passed, 6/6", 3},
    {"ours", "replaced_alarm", Verdict::passed, "passed, 6/6", 1},
    {"ours", "rearmed_alarm", Verdict::passed, "passed, 5/5", 1},
    {"ours", "interrupt_tally", Verdict::passed, "passed, 15/15", 1},
    {"ours", "interrupt_child", Verdict::passed, "passed, 7/7", 3},
    {"ours", "child_exit_notice", Verdict::passed, "passed, 7/7", 3},
    {"ours", "renice_self", Verdict::passed, "passed, 10/10", 1},
    {"ours", "show_niceness", Verdict::passed, "passed, 8/8", 1},
};

// The faults the check test plants in copies of ours (tests/CMakeLists.txt), each checked on its own,
// several times where scheduling varies.
const Learner planted[] = {
    {"../faulty", "guarded_tally", Verdict::failed, "Counter\\e[2J: 1", 3},
    {"../faulty", "rearmed_alarm", Verdict::failed, "the line \"Inside handler function\"", 1},
    {"../faulty", "interrupt_release", Verdict::failed, "I had to wait until your signal released me!", 1},
    {"../faulty", "interrupt_child", Verdict::failed, "expected:\n  | Child term due to: Interrupt", 1},
    {"../faulty", "wait_wake_handoff", Verdict::failed, "debug: returned", 3},
    {"../faulty", "unguarded_tally", Verdict::failed, "expected: exited with status 0", 1},
    {"../faulty", "permit_drain", Verdict::failed, "left 1 process running behind it", 1},
    {"../faulty", "even_odd_turns", Verdict::failed, "expected: was ended by SIGINT", 1},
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
        // A fault that never shows what a step waits for needs no full deadline to be seen.
        std::vector<std::pair<std::string, std::string>> env;
        if (learner.verdict == Verdict::failed)
            env.emplace_back("POSIX_DEMOS_PATIENCE", "0.3");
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
