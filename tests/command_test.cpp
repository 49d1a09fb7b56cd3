// posix-demos, the command around the programs: its words, and the tour as a viewer meets it at a
// terminal.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect.hpp"
#include "waits.hpp"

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
            if (args[1] == "guarded_tally") {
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
