// posix-demos, the command around the programs: its words, and the tour as a viewer meets it at a
// terminal.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "expect.hpp"
#include "installed.hpp"
#include "waits.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Columns a line takes on the screen: its characters, not its bytes.
std::size_t text_width(const std::string& line)
{
    return static_cast<std::size_t>(std::count_if(
        line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

using demo::Program;
using demo::Stdin;

TEST(PosixDemos, AnswersEachWordWithItsStatusAndText)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // in standard output
        const char* err;  // in standard error
    };
    const Case cases[] = {
        {{"--version"}, 0, "posix-demos 1.0", ""},
        {{"--help"}, 0, "posix-demos tour [NAME...]", ""},
        {{}, 2, "", "usage: posix-demos tour"},
        {{"bogus"}, 2, "", "unknown command \"bogus\""},
        {{"tour", "no_such_scene"}, 2, "", "no scene named \"no_such_scene\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(no words)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Program command("posix-demos", {.args = c.args, .terminal = false, .input = Stdin::Eof});
        ASSERT_EQ(command.await_end(), demo::exited(c.status));
        EXPECT_TRUE(holds(command.output(), c.out));
        EXPECT_TRUE(holds(command.errors(), c.err));
    }
}

// Output that never arrived (a full disk, a closed descriptor) is no success, and says why.
TEST(PosixDemos, EachWordWhoseOutputIsLostSaysSoWithStatusOne)
{
    const std::vector<std::string> words[] = {
        {"--help"}, {"--version"}, {"tour", "--list"}, {"tour", "--help"}, {"peek", "--help"}};
    for (const std::vector<std::string>& args : words) {
        for (bool closed : {false, true}) {
            std::string who =
                args[0] == "tour" || args[0] == "peek" ? "posix-demos " + args[0] : "posix-demos";
            SCOPED_TRACE(
                args[0] + " " + (args.size() > 1 ? args[1] : "") + (closed ? " >&-" : " > /dev/full"));
            Program command("posix-demos",
                {.args = args,
                    .terminal = false,
                    .input = Stdin::Eof,
                    .output_file = closed ? "" : "/dev/full",
                    .output_closed = closed});
            ASSERT_EQ(command.await_end(), demo::exited(1));
            EXPECT_EQ(command.errors(),
                who + ": writing the output: " + std::strerror(closed ? EBADF : ENOSPC) + "\n");
        }
    }
}

// What the command says fits the terminal it says it at: prose wrapped at blanks, listings under
// their second column, the tour's rules as wide as the screen.
TEST(PosixDemos, EveryScreenFitsTheTerminalsWidth)
{
    const std::vector<std::string> words[] = {
        {"--help"}, {"tour", "--list"}, {"peek", "--help"}, {"tour", "guarded_tally"}};
    for (unsigned short columns : {60, 80, 132}) {
        for (const std::vector<std::string>& args : words) {
            SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : "") + " at " + std::to_string(columns));
            demo::Launch launch;
            launch.args = args;
            launch.columns = columns;
            Program command("posix-demos", launch);
            ASSERT_EQ(command.await_end(), demo::exited(0)) << command.output();
            for (const std::string& line : command.lines())
                EXPECT_LE(text_width(line), columns) << line;
            if (args.size() > 1 && args[1] == "guarded_tally") {
                EXPECT_TRUE(holds(
                    command.output(), "== 1/1  guarded_tally " + std::string(columns - 22, '=') + "\n"));
            }
        }
    }
}

TEST(PosixDemos, ListsEverySceneWithItsProgramsNameFirst)
{
    Program list("posix-demos", {.args = {"tour", "--list"}, .terminal = false, .input = Stdin::Eof});
    ASSERT_EQ(list.await_end(), demo::exited(0));
    std::vector<std::string> lines = list.lines();
    ASSERT_EQ(lines.size(), 14U);
    for (const std::string& line : lines)
        EXPECT_NO_THROW(demo::program_path(line.substr(0, line.find(' ')))) << line;
}

// The viewer's keys during a scene: not echoed among the program's lines, and not taken as the answer
// to the prompt that follows; the prompt itself echoes again.
TEST(PosixDemos, KeysTypedDuringASceneAreNeitherEchoedNorAnswers)
{
    Program tour("posix-demos", {.args = {"tour", "permit_drain", "guarded_tally"}, .echo = true});
    ASSERT_TRUE(shown(tour.await_line("$ permit_drain 11")));  // a scene that waits in silence
    ASSERT_FALSE(tour.echoes());
    tour.type("zzz\n");
    ASSERT_TRUE(shown(tour.await_text("[Enter: next scene, guarded_tally; q and Enter: end the tour]")));
    EXPECT_EQ(tour.output().find("zzz"), std::string::npos);
    ASSERT_TRUE(shown(tour.silent_for(std::chrono::milliseconds(300))));  // still waiting for an answer
    EXPECT_TRUE(tour.echoes());
    tour.type("q\n");
    ASSERT_EQ(tour.await_end(), demo::exited(0));
    EXPECT_TRUE(holds(tour.output(), "end the tour] q\n"));
    EXPECT_FALSE(holds(tour.output(), "guarded_tally ==="));
}

TEST(PosixDemos, CtrlCInASceneEndsTheTourAndGivesTheTerminalItsEchoBack)
{
    Program tour("posix-demos", {.args = {"tour", "permit_drain"}, .echo = true});
    ASSERT_TRUE(shown(tour.await_line("$ permit_drain 11")));
    tour.interrupt();
    ASSERT_EQ(tour.await_end(), demo::killed_by(SIGINT));
    EXPECT_TRUE(holds(tour.output(), "every program it started has been ended"));
    EXPECT_TRUE(tour.echoes());
}

// What a shell gives back for `command`: its status and everything it printed, both streams.
std::pair<int, std::string> shell(const std::string& command)
{
    std::string output;
    // A shell on purpose: the commands are the test's own, written as a person would type them.
    std::FILE* pipe = popen(  // NOLINT(cert-env33-c)
        ("timeout -s KILL 120 " + command + " </dev/null 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return {-1, "popen failed"};
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, got);
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

// What the tour cannot use is said once, before it starts: an installation with parts missing
// (here posix-demos copied alone into a folder whose name would clear the screen), a patience that
// would overflow a duration, a preload the loader cannot read.
TEST(PosixDemos, WhatTheTourCannotUseIsSaidOnceBeforeItStarts)
{
    std::string alone = testing::TempDir() + "posix-demos-alone-\x1b[2J\n" + std::to_string(getpid());
    std::string bin = demo::executable_dir() + "/../bin/posix-demos";
    std::string setup = "mkdir -p '" + alone + "' && cp '" + bin + "' '" + alone + "/'";
    ASSERT_EQ(std::system(setup.c_str()), 0);  // NOLINT(cert-env33-c): the test's own command
    struct Case {
        std::string command;
        int status;
        std::string said;  // once, on standard error
    };
    const Case cases[] = {
        {"'" + alone + "/posix-demos' tour guarded_tally", 1,
            "this installation of posix-demos is incomplete: all fourteen programs and the time-scaling "
            "library "
            "are missing"},
        {"env POSIX_DEMOS_PATIENCE=1e300 '" + bin + "' tour guarded_tally", 0,
            "POSIX_DEMOS_PATIENCE=1e300 is not a number from 0.01 to 1000"},
        {"env LD_PRELOAD=/nonexistent.so '" + bin + "' tour guarded_tally", 1,
            "LD_PRELOAD names /nonexistent.so, which the loader cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto [status, output] = shell(c.command);
        EXPECT_EQ(status, c.status) << output;
        std::string flat = output;
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        EXPECT_TRUE(holds(flat, c.said));
        EXPECT_EQ(flat.find(c.said), flat.rfind(c.said)) << "said more than once:\n" << output;
        EXPECT_EQ(output.find('\x1b'), std::string::npos) << "a raw escape reached the screen:\n" << output;
    }
    EXPECT_TRUE(holds(shell("'" + alone + "/posix-demos' tour").second, "\\e[2J\\n"));  // the folder, escaped
    std::system(("rm -rf '" + alone + "'").c_str());  // NOLINT(cert-env33-c): the test's own command
}

// A preload of the user's own stays when the harness adds the time-scaling library: here the
// tests' fault library, which makes the program's first thread creation fail.
TEST(PosixDemos, AUsersPreloadIsKeptBesideTheTimeScalingOne)
{
    setenv("LD_PRELOAD", (demo::executable_dir() + "/libfaults.so").c_str(), 1);
    Program handoff("wait_wake_handoff",
        {.terminal = false, .env = {{"POSIX_DEMOS_FAULTS", "pthread_create#1=EAGAIN"}}, .time_scale = 100});
    unsetenv("LD_PRELOAD");
    EXPECT_EQ(handoff.await_end(), demo::exited(1));
    EXPECT_TRUE(holds(handoff.errors(), "pthread_create: "));
}

// The scene's program runs in a session of its own, out of reach of the viewer's Ctrl-Z: the tour
// stops it with itself, and both go on at `fg`.
TEST(PosixDemos, CtrlZStopsTheScenesProgramWithTheTourAndContinuingResumesBoth)
{
    auto stopped = [](const demo::Stat& s) { return s.state == demo::State::stopped; };
    Program tour("posix-demos", {.args = {"tour", "rearmed_alarm"}});
    ASSERT_TRUE(shown(tour.await_line("  | 1 : Inside main function")));
    pid_t program = tour.await_child();
    ASSERT_NE(program, 0) << "the scene started no program";
    tour.type("\x1a");  // Ctrl-Z
    ASSERT_TRUE(shown(demo::await_process(tour.pid(), stopped, "the tour did not stop at Ctrl-Z")));
    EXPECT_TRUE(
        shown(demo::await_process(program, stopped, "rearmed_alarm ran on while the tour was stopped")));
    tour.signal(SIGCONT);  // as `fg` does
    EXPECT_TRUE(shown(demo::await_process(
        program, [&](const demo::Stat& s) { return !stopped(s); },
        "rearmed_alarm stayed stopped after the tour went on")));
    ASSERT_EQ(tour.await_end(), demo::exited(0));
    EXPECT_TRUE(holds(tour.output(), "-- rearmed_alarm: as promised"));
}

}  // namespace
