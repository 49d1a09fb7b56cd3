// posix-demos check, as a teacher meets it: our own programs graded as a learner's would be, copies
// with one fault each, and copies that do only what the exercise asks.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "expect.hpp"
#include "proc.hpp"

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

// A folder of the test's own, removed when it ends.
struct Folder {
    std::string path;
    explicit Folder(const std::string& leaf) : path(scratch(leaf))
    {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // A copy of one of our programs, a faulty one (from copies/faulty) or any other file, as `leaf`.
    void copy(const std::string& from, const std::string& leaf) const
    {
        fs::create_directories(fs::path(path + "/" + leaf).parent_path());
        fs::copy_file(from, path + "/" + leaf);
    }
    void write(const std::string& leaf, const std::string& text, fs::perms mode = fs::perms(0755)) const
    {
        fs::create_directories(fs::path(path + "/" + leaf).parent_path());
        std::ofstream(path + "/" + leaf) << text;
        fs::permissions(path + "/" + leaf, mode);
    }
};

const std::string ours = demo::executable_dir() + "/../bin";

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

// Processes still running from `path`, a program or a folder: what a grader must never leave behind.
std::vector<std::string> running_from(const std::string& path)
{
    // Only ours: another test may be running the same copy side by side. What check left behind
    // comes to this process, a subreaper since its first Program.
    std::vector<std::string> found;
    for (pid_t pid : demo::descendants_of(getpid())) {
        std::error_code error;
        fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && (exe.string() == path || exe.string().starts_with(path + "/")))
            found.push_back(std::to_string(pid) + " " + exe.string());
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

Graded graded(
    const std::string& dir, std::vector<std::string> more = {}, std::vector<std::string> options = {})
{
    std::string json = scratch("report.json." + (more.empty() ? std::string("all") : more[0]));
    std::vector<std::string> args = {"check", "--json", json};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir);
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

// One fault each, checked alone so that the cases run side by side: the verdict, what the teacher is
// shown, within its deadline and with nothing of it left running.
struct Fault {
    const char* program;
    const char* seen;  // in the autograder's output for it
    const char* also;  // more of that output, where the build prints as fast as ours; or nullptr
};

void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.program;
}

class EachFault : public testing::TestWithParam<Fault> { };

TEST_P(EachFault, IsTheFailureItIsWithinItsDeadlineAndNothingIsLeftRunning)
{
    const Fault& fault = GetParam();
    // ThreadSanitizer's runtime keeps interrupt_release alive: its scene is skipped there, as ours is.
    bool sanitized = demo::thread_sanitized();
    if (sanitized && std::string(fault.program) == "interrupt_release")
        GTEST_SKIP() << "its scene is skipped under ThreadSanitizer";
    std::string dir = copies + "/faulty";
    Graded run = graded(dir, {fault.program});
    ASSERT_EQ(run.ending, demo::exited(1)) << run.output;
    EXPECT_TRUE(holds(run.output, "0 passed, 1 failed"));
    EXPECT_LT(run.seconds, 60);
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << "a control byte of a program reached the screen";
    EXPECT_TRUE(holds(run.output, std::string("\u2718 ") + fault.program));
    const nlohmann::json* test = test_named(run.report, fault.program);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->at("status"), "failed");
    EXPECT_LT(test->at("score"), test->at("max_score"));
    std::string output = test->at("output");
    EXPECT_TRUE(holds(output, fault.seen));
    // The flood is stopped at the cap, long before its step's deadline (ThreadSanitizer prints slower).
    if (fault.also != nullptr && !sanitized) {
        EXPECT_TRUE(holds(output, fault.also));
    }
    EXPECT_EQ(running_from(dir + "/" + fault.program), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Check, EachFault,
    testing::Values(Fault{"guarded_tally", "Counter\\e[2J: 1", nullptr},                      // a wrong line
        Fault{"rearmed_alarm", "the line \"Inside handler function\"", nullptr},              // no re-arm
        Fault{"interrupt_release", "I had to wait until your signal released me!", nullptr},  // never posted
        Fault{"interrupt_child", "expected:\n  | Child term due to: Interrupt", nullptr},  // never waited for
        Fault{"wait_wake_handoff", "debug: returned", nullptr},                            // a line too many
        Fault{"unguarded_tally", "expected: exited with status 0",                         // floods
            "it printed more than 16777216 bytes; it was stopped there"},
        Fault{"permit_drain", "left 1 process running behind it", nullptr},  // leaves a child
        Fault{"even_odd_turns", "expected: was ended by SIGINT", nullptr}),  // ignores Ctrl-C
    [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.program); });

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
    Folder weights("weights");
    const std::pair<const char*, const char*> files[] = {
        {"unknown", "enter_gate 2\nno_such_program 1\n"},
        {"negative", "enter_gate -1\n"},
        {"no_points", "# week 3\nenter_gate\n"},
        {"twice", "enter_gate 2\nenter_gate 3\n"},
        {"extra", "enter_gate 2 points\n"},
    };
    for (const auto& [leaf, text] : files)
        weights.write(leaf, text, fs::perms(0644));
    const std::vector<std::string> cases[] = {
        {"check"},
        {"check", "/no/such/folder"},
        {"check", ".", "no_such_program"},
        {"check", "--json"},
        {"check", "--bogus", "."},
        {"check", "--json", "/no/such/folder/report.json", "."},
        {"check", "--weights", weights.path + "/none", "."},
        {"check", "--weights", weights.path + "/unknown", "."},
        {"check", "--weights", weights.path + "/negative", "."},
        {"check", "--weights", weights.path + "/no_points", "."},
        {"check", "--weights", weights.path + "/twice", "."},
        {"check", "--weights", weights.path + "/extra", "."},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args.size() > 2 ? args[args.size() - 2] : args.back());
        Program check("posix-demos", {.args = args, .terminal = false, .input = Stdin::Eof});
        EXPECT_EQ(check.await_end(), demo::exited(2));
        EXPECT_TRUE(
            holds(check.errors(), "usage: posix-demos check") || holds(check.errors(), "could not write"));
        if (args.size() > 2 && args[1] == "--weights" && !args[2].ends_with("/none")) {
            EXPECT_TRUE(holds(check.errors(), ", line 2: ") || holds(check.errors(), ", line 1: "));
        }
    }
}

// Two of the fourteen handed in, one right and one wrong: a grade of the whole set, one of what was
// handed in, the programs not handed in listed as such and failing nothing; each program one point
// unless a weights file says otherwise; the JUnit report the same.
TEST(Check, APartlyHandedInFolderIsGradedOfTheSetAndOfWhatWasHandedIn)
{
    Folder folder("partly");
    folder.copy(ours + "/show_niceness", "show_niceness");
    folder.copy(copies + "/faulty/guarded_tally", "week2/guarded_tally");
    folder.write("points", "# the mutex counts double\nguarded_tally 4\nshow_niceness 2   # and this\n",
        fs::perms(0644));
    struct Case {
        std::vector<std::string> options;
        double score, max_score, handed_in_max;
    };
    const Case cases[] = {
        {{}, 1.5, 14, 2},                                    // half of guarded_tally's steps
        {{"--weights", folder.path + "/points"}, 4, 18, 6},  // 2 of 4, and 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "one point each" : "weighted");
        Graded run = graded(folder.path, {}, c.options);
        ASSERT_EQ(run.ending, demo::exited(1)) << run.output;
        EXPECT_EQ(run.report.at("score"), c.score);
        EXPECT_EQ(run.report.at("max_score"), c.max_score);
        EXPECT_EQ(run.report.at("handed_in").at("score"), c.score);
        EXPECT_EQ(run.report.at("handed_in").at("max_score"), c.handed_in_max);
        EXPECT_EQ(run.report.at("not_handed_in").size(), 12U);
        double sum = 0;
        for (const nlohmann::json& test : run.report.at("tests"))
            sum += test.at("max_score").get<double>();
        EXPECT_EQ(sum, c.max_score);
        const nlohmann::json& missing = *test_named(run.report, "enter_gate");
        EXPECT_FALSE(missing.contains("status")) << missing.dump();
        EXPECT_EQ(missing.at("score"), 0);
        EXPECT_TRUE(holds(missing.at("output"), "not handed in"));
        const nlohmann::json& failed = *test_named(run.report, "guarded_tally");
        EXPECT_EQ(failed.at("status"), "failed");
        EXPECT_TRUE(holds(failed.at("output"), "failed at step 2 of 2"));
        EXPECT_TRUE(holds(run.output, "- enter_gate         missing\n"));
        EXPECT_TRUE(holds(run.output, "2 checked: 1 passed, 1 failed; 12 missing"));
    }

    std::string junit = scratch("partly.xml");
    Program check("posix-demos",
        {.args = {"check", "--junit", junit, folder.path}, .terminal = false, .input = Stdin::Eof});
    ASSERT_EQ(check.await_end(demo::patience(std::chrono::seconds(60))), demo::exited(1)) << check.output();
    std::ifstream xml(junit);
    std::string text{std::istreambuf_iterator<char>(xml), {}};
    fs::remove(junit);
    EXPECT_TRUE(holds(text, "tests=\"14\" failures=\"1\" errors=\"0\" skipped=\"12\""));
    EXPECT_TRUE(holds(text, "<property name=\"score\" value=\"1.5\"/>"));
    EXPECT_TRUE(holds(text, "<failure message=\"step 2 of 2\">"));
    EXPECT_TRUE(holds(text, "<skipped message=\"not handed in: no file named enter_gate"));
}

// Each file named as one of ours is checked or said to be not, one by one; folders named in any
// encoding, or with a terminal's escapes in their names, reach the screen escaped, and the program
// inside still passes.
TEST(Check, EveryFileIsCheckedOrSaidWhyNotAndNoNameReachesTheScreenRaw)
{
    Folder folder("files");
    folder.copy(ours + "/guarded_tally", "lat\xe9/guarded_tally");
    folder.copy(ours + "/show_niceness", "\x1b[2Jred/show_niceness");
    folder.copy(ours + "/enter_gate", "enter_gate");
    fs::permissions(folder.path + "/enter_gate", fs::perms(0644));
    folder.write("permit_drain", "int main() { return 0; }\n");
    folder.write("renice_self/readme", "a folder named as a program is not one\n");
    folder.copy(ours + "/guarded_tally", "lat\xe9/old/guarded_tally");
    fs::permissions(folder.path + "/lat\xe9/old/guarded_tally", fs::perms(0644));
    Graded run = graded(folder.path);
    ASSERT_EQ(run.ending, demo::exited(1)) << run.output;
    EXPECT_TRUE(holds(run.output, "! enter_gate         not executable (chmod +x makes it so)\n"));
    EXPECT_TRUE(holds(run.output, "! permit_drain       not a program:"));
    EXPECT_TRUE(holds(run.output, "- renice_self        missing\n"));
    EXPECT_TRUE(holds(run.output, "\u2714 guarded_tally      2/2\n"));
    EXPECT_TRUE(holds(run.output, "\u2714 show_niceness      8/8\n"));
    EXPECT_TRUE(holds(run.output, "2 checked: 2 passed, 0 failed; 2 handed in but not checked; 10 missing"));
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << "a folder's name reached the screen raw";
    EXPECT_EQ(run.output.find('\xe9'), std::string::npos) << "a byte that is not UTF-8 reached the screen";
    EXPECT_TRUE(holds(test_named(run.report, "guarded_tally")->at("output"),
        "note: also found, not checked: " + folder.path + "/lat\\xe9/old/guarded_tally (not executable"));
    EXPECT_EQ(test_named(run.report, "enter_gate")->at("status"), "failed");
    EXPECT_TRUE(holds(test_named(run.report, "enter_gate")->at("output"), "not executable"));
}

// A folder too big to search says where it stopped; a run that checked nothing is no success.
TEST(Check, ASearchCutShortIsSaidAndNothingCheckedIsNoSuccess)
{
    Folder folder("big");
    for (int k = 0; k < 20001; ++k)
        std::ofstream(folder.path + "/" + std::to_string(k));
    Graded run = graded(folder.path, {"enter_gate"});
    EXPECT_EQ(run.ending, demo::exited(1)) << run.output;
    EXPECT_TRUE(holds(run.output, "stopped looking in " + folder.path + " after 20000 entries"));
    EXPECT_TRUE(holds(run.output, "Nothing was checked in " + folder.path));
    EXPECT_TRUE(holds(test_named(run.report, "enter_gate")->at("output"), "the search stopped after 20000"));
}

// check's own output lost, to a full disk or a closed stream: one line on standard error and status 2,
// whatever the grades.
TEST(Check, ItsOwnOutputLostIsAnError)
{
    const demo::Launch cases[] = {
        {.terminal = false, .input = Stdin::Eof, .output_file = "/dev/full"},
        {.terminal = false, .input = Stdin::Eof, .output_closed = true},
    };
    for (demo::Launch launch : cases) {
        SCOPED_TRACE(launch.output_closed ? "closed" : "/dev/full");
        launch.args = {"check", ours, "guarded_tally"};
        Program check("posix-demos", launch);
        EXPECT_EQ(check.await_end(demo::patience(std::chrono::seconds(60))), demo::exited(2));
        EXPECT_TRUE(holds(check.errors(), "posix-demos check: "));
        std::string said = check.errors();
        while (said.ends_with("\n"))
            said.pop_back();
        EXPECT_EQ(said.find('\n'), std::string::npos) << "more than one line: " << said;
    }
}

// A learner's program that writes to the grader's own output through /proc/<grader>/fd/1 does not
// get there, run as root (the test's user here) or not.
TEST(Check, ALearnersProgramCannotReachTheGraderThroughProc)
{
    Graded run = graded(copies + "/reach");
    EXPECT_EQ(run.ending, demo::exited(0)) << run.output;
    EXPECT_FALSE(holds(run.output, "reached the grader"));
    EXPECT_EQ(test_named(run.report, "guarded_tally")->at("status"), "passed");
}

}  // namespace
