// The lost update stepped at the level of the machine: `posix-demos step` runs unguarded_tally under
// the watch, each thread stopped after each load and store of `sum`, and the order chosen by a saved
// schedule, a seed, or keys typed at a terminal. The total it prints is then exactly what the order
// lost.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expect.hpp"

namespace {

using demo::Launch;
using demo::Program;

// Why this machine or build can't watch as the tests expect (no ptrace for us, no debug registers
// to set, or ThreadSanitizer's own thread among the program's and its runtime making each load and
// store), or "".
std::string watch_unavailable()
{
    if (demo::thread_sanitized())
        return "under ThreadSanitizer the program has a thread of the runtime's own, and its loads and "
               "stores "
               "are made inside the runtime";
    pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::string why;
    if (!WIFSTOPPED(status))
        why = "ptrace is not allowed here";
#if defined(__x86_64__)
    else if (ptrace(PTRACE_POKEUSER, child, offsetof(struct user, u_debugreg[7]), 1L) != 0)
        why = "no hardware watchpoint can be set here";
#endif
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return why;
}

#define SKIP_WITHOUT_WATCH()                                                                                 \
    if (std::string why = watch_unavailable(); !why.empty())                                                 \
    GTEST_SKIP() << why

// LeakSanitizer can't run in a traced program (it stops the program's threads with ptrace itself):
// in a sanitized build, the watched program's leak check is left out, its other checks kept.
std::vector<std::pair<std::string, std::string>> untraced_checks_off()
{
    const char* options = std::getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS", std::string(options != nullptr ? options : "") + ":detect_leaks=0"}};
}

// `posix-demos step ARGS...`, its output to a pipe.
Launch piped(std::vector<std::string> args)
{
    args.insert(args.begin(), "step");
    return {
        .args = std::move(args), .terminal = false, .input = demo::Stdin::Eof, .env = untraced_checks_off()};
}

Launch at_terminal(std::vector<std::string> args)
{
    args.insert(args.begin(), "step");
    return {.args = std::move(args), .echo = true, .env = untraced_checks_off()};
}

std::string temp_file(const std::string& name)
{
    return testing::TempDir() + "posix-demos-watch-" + std::to_string(getpid()) + "-" + name;
}

// A schedule as --save writes it, for --replay to play.
std::string schedule_file(const std::string& name, const std::string& choices)
{
    std::string path = temp_file(name);
    std::ofstream(path) << "watch sum\n" << choices;
    return path;
}

// Thread 2 loads, thread 3 loads the same value, thread 2 stores, thread 3 stores over it: `times`
// updates lost, one after the other.
std::string each_losing_one(int times)
{
    struct Choice {
        const char* line;
        int added;  // to the updates made before, for the value loaded or stored
    };
    const Choice choices[] = {
        {"2 loads sum = ", 0}, {"3 loads sum = ", 0}, {"2 stores sum = ", 1}, {"3 stores sum = ", 1}};
    std::string all;
    for (int i = 0; i < times; ++i)
        for (const Choice& choice : choices)
            all.append(choice.line).append(std::to_string(i + choice.added)).append("\n");
    return all;
}

// The lines of the run, from the threads' start to the count of updates lost.
std::string story_of(const std::string& output)
{
    std::size_t from = output.find("thread 2 starts");
    std::size_t to = output.find("The schedule is in");
    return from == std::string::npos ? output : output.substr(from, to == std::string::npos ? to : to - from);
}

// Each order's lines also show that each update is a load and then a store, two instructions, under
// whichever compiler built the program: the watch could not stop a thread inside one.
struct Order {
    const char* name;
    std::string choices;            // the schedule replayed
    std::vector<std::string> told;  // lines (or their starts) shown, in this order
    friend void PrintTo(const Order& order, std::ostream* out) { *out << order.name; }
};

class Orders : public testing::TestWithParam<Order> { };

TEST_P(Orders, LoseExactlyTheUpdatesTheyOverwrite)
{
    SKIP_WITHOUT_WATCH();
    const Order& order = GetParam();
    std::string schedule = schedule_file(order.name, order.choices);
    Program step("posix-demos", piped({"--replay", schedule, "unguarded_tally"}));
    ASSERT_EQ(step.await_end(), demo::exited(0)) << step.transcript() << step.errors();
    std::filesystem::remove(schedule);
    std::string out = step.output();
    std::size_t at = 0;
    for (const std::string& line : order.told) {
        std::size_t found = out.find("\n" + line, at);
        ASSERT_NE(found, std::string::npos) << "no line \"" << line << "\" after:\n" << out.substr(at);
        at = found + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Watch, Orders,
    testing::Values(Order{"OneLost", each_losing_one(1) + "finish\n",
                        {"thread 2 loads sum = 0 ", "thread 3 loads sum = 0 ", "thread 2 stores 1 ",
                            "thread 3 stores 1: thread 2's update is lost", "ARRRRG sum is 19999999\n",
                            "This order lost 1 update of sum.\n"}},
        Order{"FiveLost", each_losing_one(5) + "finish\n",
            {"thread 3 stores 1: thread 2's update is lost", "thread 3 stores 5: thread 2's update is lost",
                "ARRRRG sum is 19999995\n", "This order lost 5 updates of sum.\n"}},
        // Thread 3 waits with 0 loaded while thread 2 makes a thousand updates.
        Order{"ThousandLostAtOnce", "2 loads sum = 0\n3 loads sum = 0\nfree 1000\n3 stores sum = 1\nfinish\n",
            {"thread 2 ran free for 1000 updates: sum is now 1000",
                "thread 3 stores 1: 1000 updates are lost (thread 2's)", "ARRRRG sum is 19999000\n",
                "This order lost 1000 updates of sum.\n"}}),
    [](const testing::TestParamInfo<Order>& info) { return info.param.name; });

// The seed chooses under --watch as it does by default for unguarded_tally; the order it chose,
// saved, replays to the same lines and the same total.
TEST(Watch, SameSeedOrSavedOrderSameRun)
{
    SKIP_WITHOUT_WATCH();
    std::string saved = temp_file("seed7");
    std::vector<std::vector<std::string>> runs = {
        {"--watch", "sum", "--seed", "7", "--save", saved, "unguarded_tally"},
        {"--seed", "7", "unguarded_tally"}, {"--replay", saved, "unguarded_tally"}};
    std::vector<std::string> outputs;
    for (const std::vector<std::string>& args : runs) {
        Program step("posix-demos", piped(args));
        ASSERT_EQ(step.await_end(), demo::exited(0)) << step.transcript() << step.errors();
        outputs.push_back(step.output());
    }
    std::filesystem::remove(saved);
    EXPECT_TRUE(holds(outputs[0], "a chooser seeded with 7 decides 64"));
    EXPECT_TRUE(holds(outputs[0], "The schedule is in " + saved + ".\n"));
    EXPECT_TRUE(holds(outputs[2], "The choices are played from"));
    EXPECT_TRUE(holds(outputs[0], "ARRRRG sum is "));
    EXPECT_EQ(story_of(outputs[0]), story_of(outputs[1]));
    EXPECT_EQ(story_of(outputs[0]), story_of(outputs[2]));
}

// A schedule the program no longer follows stops where it parts from it.
TEST(Watch, ReplayThatNoLongerFitsSaysWhere)
{
    SKIP_WITHOUT_WATCH();
    std::string schedule = schedule_file("edited", "2 loads sum = 0\n3 stores sum = 1\nfinish\n");
    Program step("posix-demos", piped({"--replay", schedule, "unguarded_tally"}));
    EXPECT_EQ(step.await_end(), demo::exited(1));
    std::filesystem::remove(schedule);
    EXPECT_TRUE(holds(step.output(),
        "the replay no longer fits the program at choice 2:\n"
        "  the schedule has  3 stores sum = 1\n"
        "  the program did   3 loads sum = 0\n"));
    EXPECT_FALSE(holds(step.output(), "ARRRRG"));
}

TEST(Watch, TheLearnerChoosesAtATerminal)
{
    SKIP_WITHOUT_WATCH();
    Program step("posix-demos", at_terminal({"unguarded_tally"}));
    ASSERT_TRUE(shown(step.await_text("who goes? [2 3]")));
    step.type("2");
    ASSERT_TRUE(shown(step.await_text("thread 2 loads sum = 0")));
    step.type("\r");  // Enter: the same thread again
    ASSERT_TRUE(shown(step.await_text("thread 2 stores 1")));
    step.type("3");
    ASSERT_TRUE(shown(step.await_text("thread 3 loads sum = 1")));
    step.type("f");
    ASSERT_TRUE(shown(step.await_text("thread 2 ran free for 1000 updates: sum is now 1001")));
    step.type("3");
    ASSERT_TRUE(shown(step.await_text("thread 3 stores 2: 1000 updates are lost (thread 2's)")));
    step.type("c");
    ASSERT_TRUE(shown(step.await_line("ARRRRG sum is 19999000")));
    ASSERT_TRUE(shown(step.await_line("This order lost 1000 updates of sum.")));
    EXPECT_EQ(step.await_end(), demo::exited(0));
    EXPECT_TRUE(step.echoes()) << "the terminal was left without echo";
    EXPECT_FALSE(holds(step.output(), "2\r")) << "a key typed was echoed";
}

TEST(Watch, QuitEndsTheProgram)
{
    SKIP_WITHOUT_WATCH();
    Program step("posix-demos", at_terminal({"unguarded_tally"}));
    ASSERT_TRUE(shown(step.await_text("who goes? [2 3]")));
    step.type("q");
    EXPECT_EQ(step.await_end(), demo::exited(1));
    EXPECT_FALSE(holds(step.output(), "ARRRRG"));
}

// Where the watch can't be set: one line on standard error, status 1, nothing run.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* error;
    friend void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }
};

class Refusals : public testing::TestWithParam<Refusal> { };

TEST_P(Refusals, SayWhyInOneLine)
{
    const Refusal& refusal = GetParam();
    Program step("posix-demos", piped(refusal.args));
    EXPECT_EQ(step.await_end(), demo::exited(1));
    EXPECT_EQ(step.errors(), std::string("posix-demos step: ") + refusal.error + "\n");
    EXPECT_FALSE(holds(step.output(), "ARRRRG"));
}

INSTANTIATE_TEST_SUITE_P(Watch, Refusals,
    testing::Values(Refusal{"NoSuchVariable", {"--watch", "gold", "unguarded_tally"},
                        "no variable named gold in unguarded_tally (a local one, or a stripped program?)"},
        Refusal{"NoSuchProgram", {"--watch", "sum", "tally"},
            "no program named tally: name one of the fourteen, or give a path such as ./tally"},
        Refusal{"Static", {"--watch", "sum", POSIX_DEMOS_STATIC_HELLO},
            POSIX_DEMOS_STATIC_HELLO " is statically linked: step follows dynamically linked programs only"},
        Refusal{
            "NotAProgram", {"--watch", "sum", "/etc/passwd"}, "/etc/passwd is not an executable program"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(Watch, SetUserIdProgramIsRefused)
{
    std::string copy = testing::TempDir() + "posix-demos-watch-" + std::to_string(getpid());
    std::filesystem::copy_file(demo::program_path("unguarded_tally"), copy);
    std::filesystem::permissions(copy, std::filesystem::perms(04755));
    Program step("posix-demos", piped({"--watch", "sum", copy}));
    EXPECT_EQ(step.await_end(), demo::exited(1));
    EXPECT_EQ(step.errors(),
        "posix-demos step: " + copy +
            " is set-user-ID or set-group-ID: a traced program runs without its privileges\n");
    std::filesystem::remove(copy);
}

}  // namespace
