// posix-demos check, as a teacher meets it: our own programs graded as a learner's would be, copies
// with one fault each, and copies that do only what the exercise asks.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "expect.hpp"

namespace {

using demo::Program;
using demo::Stdin;
namespace fs = std::filesystem;

const std::string copies = POSIX_DEMOS_COPIES;

std::string scratch(const std::string& leaf)
{
    return (fs::temp_directory_path() / ("posix-demos-check-" + std::to_string(getpid()) + "-" + leaf))
        .string();
}

nlohmann::json read_json(const std::string& path)
{
    std::ifstream file(path);
    return nlohmann::json::parse(file);
}

// The autograder's record of one program.
const nlohmann::json* test_named(const nlohmann::json& report, const std::string& name)
{
    for (const nlohmann::json& test : report.at("tests"))
        if (test.at("name") == name)
            return &test;
    return nullptr;
}

// Processes still running from `dir`: what a grader must never leave behind.
std::vector<std::string> running_from(const std::string& dir)
{
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().starts_with(dir + "/"))
            found.push_back(entry.path().filename().string() + " " + exe.string());
    }
    return found;
}

// A check run over a folder, ended and reaped by its Program whatever happens.
struct Graded {
    demo::Ending ending;
    std::string output;
    double seconds;
    nlohmann::json report;
};

Graded graded(const std::string& dir, std::vector<std::string> more = {})
{
    std::string json = scratch("report.json");
    std::vector<std::string> args = {"check", "--json", json, dir};
    args.insert(args.end(), more.begin(), more.end());
    auto begun = std::chrono::steady_clock::now();
    Program check("posix-demos", {.args = args, .terminal = false, .input = Stdin::Eof});
    Graded run{check.await_end(demo::patience(std::chrono::seconds(120))), {}, 0, {}};
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    run.output = check.output() + check.errors();
    if (fs::exists(json))
        run.report = read_json(json);
    fs::remove(json);
    return run;
}

TEST(Check, OurOwnProgramsPassEveryStepWithNoAdviceAndTheReportsParse)
{
    std::string junit = scratch("junit.xml");
    std::string json = scratch("report.json");
    Program check("posix-demos",
        {.args = {"check", "--json", json, "--junit", junit, demo::executable_dir() + "/../bin"},
            .terminal = false,
            .input = Stdin::Eof});
    ASSERT_EQ(check.await_end(demo::patience(std::chrono::seconds(120))), demo::exited(0)) << check.output();
    EXPECT_TRUE(holds(check.output(), "\u2714 enter_gate         9/9\n"));
    // Under ThreadSanitizer two scenes are skipped, as in the tour, and say why.
    EXPECT_TRUE(holds(check.output(),
        demo::thread_sanitized() ? "14 checked: 12 passed, 0 failed, 2 skipped"
                                 : "14 checked: 14 passed, 0 failed"));
    EXPECT_FALSE(holds(check.output(), "Advice"));

    nlohmann::json report = read_json(json);
    ASSERT_EQ(report.at("tests").size(), 14U);
    for (const nlohmann::json& test : report.at("tests")) {
        SCOPED_TRACE(test.dump());
        EXPECT_EQ(test.at("status"), "passed");
        EXPECT_EQ(test.at("score"), test.at("max_score"));
        EXPECT_TRUE(test.at("max_score").get<int>() > 0 || demo::thread_sanitized());
        EXPECT_FALSE(holds(test.at("output").get<std::string>(), "would be better"));
    }
    EXPECT_EQ(report.at("score"), report.at("max_score"));
    EXPECT_GT(report.at("execution_time").get<double>(), 0);

    Program lint("/usr/bin/xmllint", {.args = {"--noout", junit}, .terminal = false, .input = Stdin::Eof});
    EXPECT_EQ(lint.await_end(), demo::exited(0)) << lint.errors();
    std::ifstream xml(junit);
    std::string text{std::istreambuf_iterator<char>(xml), {}};
    EXPECT_TRUE(holds(text, "tests=\"14\" failures=\"0\""));
    fs::remove(json);
    fs::remove(junit);
}

TEST(Check, EachFaultIsTheFailureItIsWithinItsDeadlineAndNothingIsLeftRunning)
{
    struct Case {
        const char* program;
        const char* seen;  // in the autograder's output for it
    };
    const Case cases[] = {
        {"guarded_tally", "Counter\\e[2J: 1"},                                  // a wrong line
        {"rearmed_alarm", "the line \"Inside handler function\""},              // no re-arm
        {"interrupt_release", "I had to wait until your signal released me!"},  // never posted
        {"interrupt_child", "expected:\n  | Child term due to: Interrupt"},     // never waited for
        {"wait_wake_handoff", "debug: returned"},                               // a line too many
        {"unguarded_tally", "expected: exited with status 0"},                  // floods
        {"permit_drain", "left 1 process running behind it"},                   // leaves a child
        {"even_odd_turns", "expected: was ended by SIGINT"},                    // ignores Ctrl-C
    };
    std::string dir = copies + "/faulty";
    Graded run = graded(dir);
    ASSERT_EQ(run.ending, demo::exited(1)) << run.output;
    // ThreadSanitizer's runtime keeps interrupt_release alive: its scene is skipped there, as ours is.
    bool sanitized = demo::thread_sanitized();
    EXPECT_TRUE(holds(run.output,
        sanitized ? "0 passed, 7 failed, 1 skipped; 6 missing" : "0 passed, 8 failed; 6 missing"));
    EXPECT_LT(run.seconds, 60);
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << "a control byte of a program reached the screen";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const nlohmann::json* test = test_named(run.report, c.program);
        ASSERT_NE(test, nullptr);
        if (sanitized && std::string(c.program) == "interrupt_release")
            continue;
        EXPECT_EQ(test->at("status"), "failed");
        EXPECT_LT(test->at("score"), test->at("max_score"));
        EXPECT_TRUE(holds(test->at("output").get<std::string>(), c.seen));
        EXPECT_TRUE(holds(run.output, std::string("\u2718 ") + c.program));
    }
    // The flood is stopped at the cap, long before its step's deadline (ThreadSanitizer prints slower).
    if (!sanitized) {
        EXPECT_TRUE(holds(test_named(run.report, "unguarded_tally")->at("output").get<std::string>(),
            "it printed more than 16777216 bytes; it was stopped there"));
    }
    EXPECT_EQ(
        test_named(run.report, "enter_gate")->at("output"), "missing: no executable of that name was found");
    EXPECT_EQ(running_from(dir), std::vector<std::string>{});
}

TEST(Check, TheExerciseAsWrittenPassesWithAdvice)
{
    std::string dir = copies + "/literal";
    Graded run = graded(dir);
    ASSERT_EQ(run.ending, demo::exited(0)) << run.output;
    for (const char* name : {"interrupt_child", "child_exit_notice", "guarded_tally"}) {
        SCOPED_TRACE(name);
        const nlohmann::json* test = test_named(run.report, name);
        ASSERT_NE(test, nullptr);
        EXPECT_EQ(test->at("status"), "passed");
        EXPECT_TRUE(holds(test->at("output").get<std::string>(), "would be better"));
    }
    EXPECT_TRUE(holds(run.output, "Advice (not failures):"));
    EXPECT_EQ(running_from(dir), std::vector<std::string>{});
}

TEST(Check, AProgramLinkedStaticallyIsCheckedAtRealTimeWithANote)
{
    if (!fs::exists(copies + "/static/guarded_tally"))
        GTEST_SKIP() << "not built: the sanitizers' runtimes can't be linked statically";
    Graded run = graded(copies + "/static");
    ASSERT_EQ(run.ending, demo::exited(0)) << run.output;
    EXPECT_TRUE(holds(run.output, "guarded_tally: ran at real time"));
    EXPECT_EQ(test_named(run.report, "guarded_tally")->at("status"), "passed");
}

TEST(Check, MisuseIsStatusTwo)
{
    const std::vector<std::string> cases[] = {
        {"check"},
        {"check", "/no/such/folder"},
        {"check", ".", "no_such_program"},
        {"check", "--json"},
        {"check", "--bogus", "."},
        {"check", "--json", "/no/such/folder/report.json", "."},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args.back());
        Program check("posix-demos", {.args = args, .terminal = false, .input = Stdin::Eof});
        EXPECT_EQ(check.await_end(), demo::exited(2));
        EXPECT_TRUE(
            holds(check.errors(), "usage: posix-demos check") || holds(check.errors(), "could not write"));
    }
}

}  // namespace
