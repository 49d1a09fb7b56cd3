// posix-demos step: the program runs one thread at a time, and whoever chooses (a seed, a saved
// schedule) gets the same run every time; a deadlock is named with who holds what; exploring finds
// every outcome a few preemptions can give.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expect.hpp"
#include "installed.hpp"

namespace {

using demo::Program;

// Runs `posix-demos step` on fixture programs and checks what it prints. Seeded runs are compared
// whole against golden transcripts. Saved schedules are read back and replayed to the same output,
// and hand-written schedules force a deadlock or a mismatch. Exploring is checked by the counts
// and outcomes it reports, and by replaying its first saved schedule. Every non-terminal run goes
// through `step`, and each test removes the temporary files it wrote.
std::string temp_file(const std::string& name)
{
    // The pid in the name keeps two test processes that run at once from writing to the same file.
    return testing::TempDir() + "posix-demos-step-" + std::to_string(getpid()) + "-" + name;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, so a `holds` check on it fails and
    // quotes empty text.
    std::ifstream in(path);
    std::stringstream whole;
    whole << in.rdbuf();
    return whole.str();
}

// Standard output and standard error are kept apart, because the tests expect transcripts and
// verdicts on the first and usage errors on the second.
struct Ran {
    demo::Ending end;
    std::string output, errors;
};

// `posix-demos step ARGS...` with its output to pipes and sleeps a thousand times faster.
Ran step(std::vector<std::string> args)
{
    // Callers pass only the subcommand's own arguments; "step" is put in front here.
    args.insert(args.begin(), "step");
    // With no terminal there is no person to choose, so each run must be given --seed, --replay or
    // --explore, or it is refused. The time scale keeps wait_wake_handoff's sleep short.
    Program run("posix-demos",
        {.args = args,
            .terminal = false,
            .input = demo::Stdin::Eof,
            .env = {{"POSIX_DEMOS_TIME_SCALE", "1000"}}});
    demo::Ending end = run.await_end();
    return {end, run.output(), run.errors()};
}

// The same seed gives the same run, step for step; these are the runs a learner sees.
struct Golden {
    const char* program;
    const char* seed;
    const char* steps;
    // The expected exit status: 0 for a program that ends, 4 for one stopped by --steps.
    int status;
    // The whole expected standard output, compared exactly.
    const char* run;
};
// The program's own lines come after the numbered steps because its stdio output reaches the pipe
// only when it ends. even_odd_turns never ends, so none of its lines appear.
const Golden goldens[] = {
    {"guarded_tally", "4", "100", 0,
        "    1  main       create a thread to run `functionC`\n"
        "    2  main       create a thread to run `functionC`\n"
        "    3  thread 3   start in `functionC`\n"
        "    4  thread 3   lock `mutex1`\n"
        "    5  thread 3   print \"Counter value: 1\"\n"
        "    6  thread 2   start in `functionC`\n"
        "    7  thread 3   unlock `mutex1`\n"
        "    8  thread 2   lock `mutex1`\n"
        "    9  thread 2   print \"Counter value: 2\"\n"
        "   10  thread 2   unlock `mutex1`\n"
        "   11  main       join thread 2\n"
        "   12  main       join thread 3\n"
        "Counter value: 1\n"
        "Counter value: 2\n"
        "   13  main       call exit, ending the process\n"
        "The program ended (status 0) after 13 steps.\n"},
    // The second thread created takes `lock` first: the roles swap.
    {"wait_wake_handoff", "7", "100", 0,
        "    1  main       create a thread to run `foo`\n"
        "    2  main       go on after sleeping\n"
        "    3  thread 2   start in `foo`\n"
        "    4  main       create a thread to run `foo`\n"
        "    5  thread 3   start in `foo`\n"
        "    6  thread 3   lock `lock`\n"
        "    7  thread 3   print \"Waiting on condition variable cond1\"\n"
        "    8  thread 3   wait on `cond1`, letting go of `lock`\n"
        "    9  thread 2   lock `lock`\n"
        "   10  thread 2   print \"Signaling condition variable cond1\"\n"
        "   11  thread 2   signal `cond1`\n"
        "   12  thread 2   unlock `lock`\n"
        "   13  thread 2   print \"Returning thread\"\n"
        "   14  thread 3   wake and take `lock` back\n"
        "   15  thread 3   unlock `lock`\n"
        "   16  thread 3   print \"Returning thread\"\n"
        "   17  main       join thread 3\n"
        "   18  main       lock `stdout`\n"
        "Waiting on condition variable cond1\n"
        "Signaling condition variable cond1\n"
        "Returning thread\n"
        "Returning thread\n"
        "   19  main       return from main, ending the process\n"
        "The program ended (status 0) after 19 steps.\n"},
    // Nobody can go but a handler: the chooser sends SIGINT.
    {"interrupt_release", "1", "100", 0,
        "    1  main       create a thread to run `singsong`\n"
        "    2  thread 2   start in `singsong`\n"
        "    3  main       end its thread (pthread_exit)\n"
        "    4  SIGINT sent: the handler runs\n"
        "    5  thread 2   wait on `s`\n"
        "    6  thread 2   print \"I had to wait until your signal released me!\"\n"
        "I had to wait until your signal released me!\n"
        "The program ended (status 0) after 6 steps.\n"},
    // A program that never ends is stopped after the steps asked for.
    {"even_odd_turns", "1", "8", 4,
        "    1  main       create a thread to run `evenCountThread`\n"
        "    2  thread 2   start in `evenCountThread`\n"
        "    3  main       create a thread to run `oddCountThread`\n"
        "    4  thread 2   print \"even Thr: 0\"\n"
        "    5  thread 3   start in `oddCountThread`\n"
        "    6  thread 3   print \"odd Thr: 1\"\n"
        "    7  thread 3   print \"odd Thr: 3\"\n"
        "    8  thread 3   print \"odd Thr: 5\"\n"
        "stopped after 8 steps (--steps): the program had not ended\n"},
};

// GoogleTest finds this by argument-dependent lookup and uses it to name a failing case by the
// command it stands for.
void PrintTo(const Golden& golden, std::ostream* out)
{
    *out << golden.program << " --seed " << golden.seed;
}

class Seeded : public testing::TestWithParam<Golden> { };

TEST_P(Seeded, GivesTheSameRunEveryTime)
{
    const Golden& golden = GetParam();
    // Only this one program is skipped, and only under ThreadSanitizer.
    if (std::string_view(golden.program) == "interrupt_release" && demo::thread_sanitized())
        GTEST_SKIP() << "ThreadSanitizer runs a handler only at the thread's next call into the C library, "
                        "and a thread waiting for its turn makes none";
    Ran ran = step({"--seed", golden.seed, "--steps", golden.steps, golden.program});
    EXPECT_EQ(ran.end, demo::exited(golden.status)) << ran.errors;
    // Any change to how a step is worded, or to which thread the seed picks, fails here.
    EXPECT_EQ(ran.output, golden.run);
}

// The program name becomes the case name, for example
// `Step/Seeded.GivesTheSameRunEveryTime/guarded_tally`. Each program appears once in the table, so
// the names are unique.
INSTANTIATE_TEST_SUITE_P(Step, Seeded, testing::ValuesIn(goldens),
    [](const testing::TestParamInfo<Golden>& info) { return std::string(info.param.program); });

// A saved schedule, replayed, gives the same run line for line, program output and all.
TEST(Step, ReplaysASavedScheduleLineForLine)
{
    std::string saved = temp_file("handoff.schedule");
    Ran first = step({"--seed", "3", "--save", saved, "wait_wake_handoff"});
    ASSERT_EQ(first.end, demo::exited(0)) << first.errors;
    std::string schedule = read_file(saved);
    // A schedule line is the thread, the action, then its object. Under seed 3, thread 3 is the
    // one that signals.
    EXPECT_TRUE(holds(schedule, "3 signal cond1\n"));
    // Replaying twice shows that the replay itself does not vary from run to run.
    for (int again = 0; again < 2; ++again) {
        Ran replayed = step({"--replay", saved, "wait_wake_handoff"});
        ASSERT_EQ(replayed.end, demo::exited(0)) << replayed.errors;
        // Only a run with --save ends with this line. The replays are made without --save, so the
        // line is cut from the first run's output before the outputs are compared.
        std::string told = "The schedule is in " + saved + ".\n";
        EXPECT_EQ(replayed.output, first.output.substr(0, first.output.size() - told.size()));
    }
    std::remove(saved.c_str());
}

// Two threads that take two mutexes in opposite orders, held to the order that deadlocks: step stops
// and names each blocked call, who holds what, and keeps the schedule for a replay.
TEST(Step, NamesADeadlockAndKeepsItsSchedule)
{
    std::string script = temp_file("deadlock.schedule");
    // Threads are named by number after main creates them, and a line starting with '#' is a
    // comment. Thread 2 takes `first` and thread 3 takes `second`, so each one's next lock can
    // only block.
    std::ofstream(script) << "# one takes first, two takes second\n"
                             "main create one\nmain create two\n2 start one\n2 lock first\n"
                             "3 start two\n3 lock second\n";
    std::string kept = temp_file("kept.schedule");
    // --save is given along with --replay, so the schedule that reached the deadlock is written
    // out again.
    Ran ran = step({"--replay", script, "--save", kept, POSIX_DEMOS_TWO_LOCKS});
    // Exit status 3 is what step gives when it finds a deadlock.
    EXPECT_EQ(ran.end, demo::exited(3)) << ran.errors;
    EXPECT_TRUE(holds(ran.output,
        "Deadlock after 6 steps: no thread can go, and nothing outside can change that.\n"
        "     main      blocked: joins thread 2, still running\n"
        "     thread 2  blocked: locks `second`, held by thread 3\n"
        "     thread 3  blocked: locks `first`, held by thread 2\n"));
    EXPECT_TRUE(
        holds(ran.output, "replay it:\n  posix-demos step --replay " + kept + " " + POSIX_DEMOS_TWO_LOCKS));
    // The kept schedule holds the six steps without the comment line.
    EXPECT_TRUE(holds(read_file(kept),
        "main create one\nmain create two\n2 start one\n2 lock first\n3 start two\n3 lock second\n"));
    std::remove(script.c_str());
    std::remove(kept.c_str());
}

// At a terminal the learner is the scheduler: a key per thread, Enter for the same one again.
TEST(Step, LetsThePersonAtTheTerminalChooseIntoADeadlock)
{
    std::string kept = temp_file("chosen.schedule");
    // With no `.terminal = false`, the run gets a terminal, so step asks who goes next instead of
    // refusing.
    Program run("posix-demos", {.args = {"step", "--save", kept, POSIX_DEMOS_TWO_LOCKS}, .columns = 80});
    ASSERT_TRUE(shown(run.await_text("Step 1: who goes next?")));
    ASSERT_TRUE(shown(run.await_text("  1  main      would create a thread to run `one`")));
    // "1" has main create `one`, Enter has main create `two`, "2" starts thread 2 in `one`, and
    // Enter has it lock `first`: four steps, the same as the script in the deadlock test.
    for (const char* key : {"1", "\r", "2", "\r"})
        run.type(key);
    ASSERT_TRUE(shown(run.await_text("Step 5: who goes next?")));
    ASSERT_TRUE(shown(run.await_text("     main      blocked: joins thread 2, still running")));
    ASSERT_TRUE(shown(run.await_text("  3  thread 3  would start in `two`")));
    // Thread 3 starts in `two`, then Enter has it lock `second`. After that every thread is
    // blocked, so step ends with status 3 and asks nothing more.
    run.type("3");
    run.type("\r");
    EXPECT_TRUE(shown(run.await_text("     thread 3  blocked: locks `first`, held by thread 2")));
    EXPECT_EQ(run.await_end(), demo::exited(3));
    // Only the first four steps are checked, as a substring of the saved schedule.
    EXPECT_TRUE(holds(read_file(kept), "main create one\nmain create two\n2 start one\n2 lock first\n"));
    std::remove(kept.c_str());
}

// A schedule made for another program (or an older build) says where it stopped fitting.
TEST(Step, SaysWhereAReplayNoLongerFits)
{
    std::string script = temp_file("other.schedule");
    // The first step is wrong: two_locks' main creates `one`, not `functionC`.
    std::ofstream(script) << "main create functionC\n";
    Ran ran = step({"--replay", script, POSIX_DEMOS_TWO_LOCKS});
    EXPECT_EQ(ran.end, demo::exited(1));
    EXPECT_TRUE(holds(ran.output,
        "the replay no longer fits the program at step 1: the schedule has main create "
        "functionC, the program main create one"));
    // The program ends before its schedule does.
    std::ofstream(script) << "main create\nmain create\n2 start\n2 lock\n2 print\n2 unlock\n3 start\n3 lock\n"
                             "3 print\n3 unlock\nmain join\nmain join\nmain exit\nmain yield\n";
    ran = step({"--replay", script, "guarded_tally"});
    EXPECT_EQ(ran.end, demo::exited(1));
    EXPECT_TRUE(holds(ran.output, "the program ended at step 13, and the schedule goes on to step 14"));
    // "three" is not a thread number or main, so the line cannot be read. That is reported on
    // standard error, unlike the two mismatches above, which go to standard output.
    std::ofstream(script) << "main create\nthree lock\n";
    ran = step({"--replay", script, "guarded_tally"});
    EXPECT_EQ(ran.end, demo::exited(1));
    EXPECT_TRUE(holds(ran.errors, "line 2 is not a step: \"three lock\""));
    // All three schedules were written to the same file, each one truncating the last, so one
    // removal clears them.
    std::remove(script.c_str());
}

// Every outcome, with how many schedules gave it.
struct Explored {
    const char* program;
    int status;
    // Fragments that must each appear somewhere in the output; their order is not checked.
    std::vector<const char*> said;
};
// Three programs are explored: the handoff, the deadlocking two_locks, and guarded_tally.
const Explored explorations[] = {
    {"wait_wake_handoff", 0,
        {"92 schedules run in", "6 distinct outcomes:",
            "1. 41 schedules: the program ends, status 0:\n"
            "  thread 2: Waiting on condition variable cond1\n"
            "  thread 3: Signaling condition variable cond1\n"
            "  thread 3: Returning thread\n",
            "2. 27 schedules: the program ends, status 0:\n"
            "  thread 2: Waiting on condition variable cond1\n"
            "  thread 3: Signaling condition variable cond1\n"
            "  thread 3: Returning thread\n"
            "  thread 2: Returning thread\n",
            "3. 6 schedules", "5. 4 schedules", "6. 5 schedules",
            // The roles swapped.
            "4. 9 schedules: the program ends, status 0:\n"
            "  thread 3: Waiting on condition variable cond1\n"
            "  thread 2: Signaling condition variable cond1\n"
            "  thread 2: Returning thread\n"
            "  thread 3: Returning thread\n"}},
    {POSIX_DEMOS_TWO_LOCKS, 3,
        {"77 schedules run in", "3 distinct outcomes:",
            "2. 5 schedules: deadlock:\n"
            "  main: blocked: joins thread 2, still running\n"
            "  thread 2: blocked: locks `second`, held by thread 3\n"
            "  thread 3: blocked: locks `first`, held by thread 2\n"}},
    {"guarded_tally", 0,
        {"2 distinct outcomes:", "  thread 2: Counter value: 1\n  thread 3: Counter value: 2\n",
            "  thread 3: Counter value: 1\n  thread 2: Counter value: 2\n"}},
};

void PrintTo(const Explored& explored, std::ostream* out)
{
    *out << "--explore " << explored.program;
}

class Exploring : public testing::TestWithParam<Explored> { };

TEST_P(Exploring, FindsEveryOutcome)
{
    const Explored& c = GetParam();
    std::string saved = temp_file("outcome");
    // With --explore, --save writes one schedule per outcome, to the saved path with ".1", ".2"
    // and so on appended.
    Ran ran = step({"--explore", "--save", saved, c.program});
    EXPECT_EQ(ran.end, demo::exited(c.status)) << ran.errors;
    for (const char* part : c.said)
        EXPECT_TRUE(holds(ran.output, part));
    // Each outcome's schedule replays to that outcome.
    EXPECT_TRUE(holds(ran.output, "replay: posix-demos step --replay " + saved + ".1"));
    Ran first = step({"--replay", saved + ".1", c.program});
    // For two_locks, exploring exits 3 because one outcome deadlocks, but outcome 1 is a normal
    // end, so its replay exits 0. The other programs replay with their own status.
    EXPECT_EQ(first.end, demo::exited(c.status == 3 ? 0 : c.status));
    // Files are removed from ".1" upward until the first number with no file.
    for (int n = 1; std::filesystem::exists(saved + "." + std::to_string(n)); ++n)
        std::remove((saved + "." + std::to_string(n)).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Step, Exploring, testing::ValuesIn(explorations), [](const testing::TestParamInfo<Explored>& info) {
        // POSIX_DEMOS_TWO_LOCKS is a path, and a test name may not contain slashes, so only the
        // file name is used.
        std::string name = std::filesystem::path(info.param.program).filename();
        return name;
    });

// What the program prints reaches the screen escaped; a program that can't take the scheduler is
// refused as trace refuses it.
TEST(Step, ShowsTheProgramEscapedAndRefusesWhatItCannotStep)
{
    Ran hostile = step({"--seed", "1", POSIX_DEMOS_HOSTILE_PRINT});
    EXPECT_EQ(hostile.end, demo::exited(0));
    // No raw escape byte reaches the output, so the terminal that shows it is not cleared.
    EXPECT_EQ(hostile.output.find('\033'), std::string::npos);
    EXPECT_TRUE(holds(hostile.output, "print \"\\e[2J<&>\\xff\\tend\""));
    // The line printed through the stream reaches the pipe only when the program ends.
    EXPECT_TRUE(holds(hostile.output, "\n\\x07]]>\n"));
    EXPECT_TRUE(holds(hostile.output, "\n\\e[2J<&>\\xff\\tend\n"));

    std::string setuid = temp_file("setuid");
    std::filesystem::copy_file(
        demo::program_path("guarded_tally"), setuid, std::filesystem::copy_options::overwrite_existing);
    // 04755 sets the set-user-ID bit on top of rwxr-xr-x, the mode step refuses.
    chmod(setuid.c_str(), 04755);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* why;
    };
    // Refusing a program exits 1, while a usage error (no chooser off a terminal, a seed that is
    // not a number) exits 2.
    const Case cases[] = {
        {{"--seed", "1", POSIX_DEMOS_STATIC_HELLO}, 1,
            "is statically linked: the scheduler can only be loaded"},
        {{"--seed", "1", setuid}, 1, "is set-user-ID or set-group-ID"},
        {{"guarded_tally"}, 2, "not at a terminal: let --seed N choose, or --replay FILE"},
        {{"--seed", "x", "guarded_tally"}, 2, "unknown option or missing value: --seed"},
    };
    for (const Case& c : cases) {
        Ran ran = step(c.args);
        EXPECT_EQ(ran.end, demo::exited(c.status)) << c.why;
        EXPECT_TRUE(holds(ran.errors, c.why)) << ran.errors;
    }
    std::remove(setuid.c_str());
}

}  // namespace
