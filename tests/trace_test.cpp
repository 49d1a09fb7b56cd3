// posix-demos trace: each program run under it, steered as a person would, tells in its trace the
// events that carry its lesson, in the order they happened; and what trace refuses, keeps or says
// when things go wrong.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "expect.hpp"
#include "proc.hpp"
#include "signals.hpp"
#include "waits.hpp"

namespace {

using demo::Launch;
using demo::Program;
using Json = nlohmann::json;

std::string temp_file(const std::string& name)
{
    return testing::TempDir() + "posix-demos-trace-" + std::to_string(getpid()) + "-" + name;
}

std::string contents(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The traced program: posix-demos's one child.
pid_t traced(Program& trace)
{
    pid_t child = trace.await_child();
    EXPECT_NE(child, 0) << "posix-demos trace started no program";
    return child;
}

void await_handler(Program& trace, int sig)
{
    pid_t program = traced(trace);
    ASSERT_TRUE(shown(trace.await_until("the traced program has a handler for " + demo::signal_name(sig),
        [&] { return demo::read_status(program).caught.has(sig); })));
}

// Waits until the traced program's threads other than its main one all sleep in a call (a
// sanitizer's runtime thread among them is asleep too, most of the time): a worker that is merely
// descheduled on a loaded machine would reach its wait only after the next key, and never wait.
void await_workers_asleep(Program& trace)
{
    pid_t program = traced(trace);
    auto asleep = [program] {
        std::vector<pid_t> workers = demo::threads_of(program);
        std::erase(workers, program);
        return !workers.empty() && std::ranges::all_of(workers, [program](pid_t thread) {
            return demo::read_stat(program, thread).state == demo::State::sleeping;
        });
    };
    ASSERT_TRUE(shown(trace.await_until("the traced program's workers wait", asleep)));
}

// The events of a trace in time order, each as "thread: words".
struct Trace {
    Json document;
    std::vector<std::string> events;

    explicit Trace(const std::string& path)
    {
        document = Json::parse(contents(path));
        std::map<std::pair<int, int>, std::string> names;
        for (const Json& e : document["traceEvents"])
            if (e["ph"] == "M" && e["name"] == "thread_name")
                names[{e["pid"].get<int>(), e["tid"].get<int>()}] = e["args"]["name"].get<std::string>();
        std::vector<std::pair<double, std::string>> timed;
        for (const Json& e : document["traceEvents"])
            if (e["ph"] == "i" && e["s"] == "t")
                timed.emplace_back(e["ts"].get<double>(),
                    names[{e["pid"].get<int>(), e["tid"].get<int>()}] + ": " + e["name"].get<std::string>());
        std::stable_sort(
            timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [at, text] : timed)
            events.push_back(text);
    }

    // Whether each expected part is in some event after the one matched before ("…" in a part stands
    // for any words); a failure shows them all.
    testing::AssertionResult tells(const std::vector<std::string>& parts) const
    {
        auto matches = [](const std::string& event, const std::string& part) {
            std::size_t from = 0, piece = 0;
            while (true) {
                std::size_t end = part.find("…", piece);
                std::string words =
                    part.substr(piece, end == std::string::npos ? std::string::npos : end - piece);
                from = event.find(words, from);
                if (from == std::string::npos)
                    return false;
                from += words.size();
                if (end == std::string::npos)
                    return true;
                piece = end + std::string("…").size();
            }
        };
        std::size_t at = 0;
        for (const std::string& part : parts) {
            while (at < events.size() && !matches(events[at], part))
                ++at;
            if (at == events.size()) {
                std::string all;
                for (const std::string& e : events)
                    all += "  " + e + "\n";
                return testing::AssertionFailure() << "\"" << part << "\" does not follow in:\n" << all;
            }
            ++at;
        }
        return testing::AssertionSuccess();
    }

    // Whether the slices on each thread nest, as a trace viewer stacks them.
    testing::AssertionResult nests() const
    {
        std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> slices;
        for (const Json& e : document["traceEvents"])
            if (e["ph"] == "X")
                slices[{e["pid"].get<int>(), e["tid"].get<int>()}].emplace_back(
                    e["ts"].get<double>(), e["ts"].get<double>() + e["dur"].get<double>());
        for (auto& [thread, list] : slices) {
            std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
                return a.first != b.first ? a.first < b.first : a.second > b.second;
            });
            std::vector<double> ends;
            for (auto [from, to] : list) {
                while (!ends.empty() && ends.back() <= from + 1e-3)
                    ends.pop_back();
                if (!ends.empty() && to > ends.back() + 1e-3)
                    return testing::AssertionFailure()
                        << "a slice from " << from << " to " << to << " µs on thread " << thread.second
                        << " overlaps its parent's end " << ends.back();
                ends.push_back(to);
            }
        }
        return testing::AssertionSuccess();
    }
};

testing::AssertionResult well_formed_xml(const std::string& path)
{
    std::string command = "xmllint --noout '" + path + "' 2>&1";
    std::FILE* check = popen(command.c_str(), "r");  // NOLINT(cert-env33-c): our own command, a path we made
    std::string said;
    char buffer[256];
    while (check != nullptr && std::fgets(buffer, sizeof buffer, check) != nullptr)
        said += buffer;
    int status = check != nullptr ? pclose(check) : -1;
    if (status == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << path << " is not well-formed XML: " << said;
}

struct Scene {
    const char* program;
    std::vector<std::string> args;
    double time_scale;
    std::function<void(Program&)> steer;
    std::vector<std::string> story;  // parts of events that must come in this order
    // Another strand of the story, in its own order: threads that the scheduler may run in either
    // order (a loaded machine can hold one back for many milliseconds) are told apart.
    std::vector<std::string> alongside = {};
};

// The fourteen, each run under trace and steered as a person would. A table of its own, so that each
// program is a test of its own and `ctest -j` spreads them.
std::vector<Scene> scenes()
{
    auto interrupt_after = [](const char* line, int times) {
        return [line, times](Program& trace) {
            for (int i = 0; i < times; ++i)
                ASSERT_TRUE(shown(trace.await_line(line)));
            // The recorder notes a print once the call that wrote it returns: a key pressed while the
            // line is still on its way out, on a loaded machine, would end the program before that.
            // A person sees the program fall asleep again first.
            ASSERT_TRUE(shown(demo::await_asleep(traced(trace), "the traced program")));
            trace.interrupt();
        };
    };
    return {
        {"unguarded_tally", {}, 0, nullptr,
            {"main: creates thread 2 to run countgold", "main: creates thread 3 to run countgold",
                "main: waits to join thread 2", "main: prints: ARRRRG sum is"}},
        {"guarded_tally", {}, 0, nullptr,
            {"main: creates thread 2 to run functionC", "takes mutex1", "prints: Counter value: 1",
                "releases mutex1", "takes mutex1", "prints: Counter value: 2", "releases mutex1",
                "main: exit(0)"}},
        {"wait_wake_handoff", {}, 100, nullptr,
            // One thread waits and the other signals: the pause makes the first thread the waiter,
            // but a loaded machine may start it only after the second. Only thread 3 is joined: the
            // other's wake may come after the end.
            {"main: creates thread 2 to run foo", ": takes lock", ": waits on cond1, letting go of lock",
                ": takes lock", ": signals cond1", ": releases lock", "main: joins thread 3"},
            {"main: creates thread 2 to run foo", "main: sleeps", "main: wakes after",
                "main: creates thread 3 to run foo", "main: joins thread 3"}},
        {"enter_gate", {}, 0,
            [](Program& trace) {
                ASSERT_TRUE(shown(trace.await_line("Hello from da thread!")));
                trace.type("\n");
                ASSERT_TRUE(shown(trace.await_line("Semaphore locked.")));
                await_workers_asleep(trace);  // the worker is shut out before the gate opens again
                trace.type("\n");
                ASSERT_TRUE(shown(trace.await_line("Semaphore unlocked.")));
                ASSERT_TRUE(shown(trace.await_line("Hello from da thread!")));
                trace.type("\n");
            },
            {"main: sets up semaphore = 1", "main: creates thread 2 to run threadfunc",
                "thread 2 (threadfunc): takes semaphore", "main: reads Enter", "main: takes semaphore",
                "main: prints: Semaphore locked.", "main: reads Enter", "main: prints: Semaphore unlocked.",
                "main: posts semaphore", "thread 2 (threadfunc): takes semaphore after …, posted by main",
                "main: reads Enter", "main: the process ends: status 0"}},
        {"permit_drain", {"3"}, 0, nullptr,
            {"main: sets up s = 10", "main: takes s (now 9)", "main: takes s (now 7)",
                "main: posts s (now 8)"}},
        {"interrupt_release", {}, 0,
            [](Program& trace) {
                await_handler(trace, SIGINT);
                await_workers_asleep(trace);
                // Its main thread calls pthread_exit; until that thread is gone, a signal may still be
                // handled on it rather than on the worker, which is the lesson.
                pid_t program = traced(trace);
                ASSERT_TRUE(shown(trace.await_until("the main thread has ended",
                    [&] { return demo::state_of(program).state == demo::State::zombie; })));
                trace.interrupt();
            },
            {"main: installs handler for SIGINT (signal)", "main: creates thread 2 to run singsong",
                "thread 2 (singsong): waits on s (0)",
                "in SIGINT handler handler, from the terminal (Ctrl-C)", "posts s (now 1)", "handler returns",
                "thread 2 (singsong): takes s after …, posted by a handler on this thread",
                "thread 2 (singsong): prints: I had to wait until your signal released me!"}},
        {"even_odd_turns", {}, 0,
            [](Program& trace) {
                // Either thread may print hundreds of lines before the other first runs.
                ASSERT_TRUE(shown(trace.await_until("both threads have taken many turns", [&] {
                    std::string output = trace.output();
                    return output.find("even Thr: 1000\n") != std::string::npos &&
                        output.find("odd Thr: 1001\n") != std::string::npos;
                })));
                trace.interrupt();
            },
            // Either thread may run alone for thousands of lines first, and a full buffer keeps
            // only the start and the end: which numbers are kept is not promised, only that each
            // thread prints and yields, on and on, until Ctrl-C.
            {"main: creates thread 2 to run evenCountThread", "thread 2 (evenCountThread): starts in",
                "thread 2 (evenCountThread): prints: even Thr: ",
                "thread 2 (evenCountThread): yields the processor",
                "thread 2 (evenCountThread): prints: even Thr: ", "main: ended by SIGINT"},
            {"main: creates thread 3 to run oddCountThread", "thread 3 (oddCountThread): starts in",
                "thread 3 (oddCountThread): prints: odd Thr: ",
                "thread 3 (oddCountThread): yields the processor",
                "thread 3 (oddCountThread): prints: odd Thr: ", "main: ended by SIGINT"}},
        {"replaced_alarm", {}, 10, interrupt_after("Inside handler function", 1),
            {"main: installs sig_handler for SIGALRM (signal)", "main: sets an alarm for 4 s",
                // Time runs ten times faster: a busy machine's pause between the two calls can take
                // a second of the first alarm's.
                "main: sets an alarm for 1 s, replacing one with … s left",
                "main: prints: 1 : Inside main function",
                "main: in SIGALRM handler sig_handler, from the alarm",
                "main: prints: Inside handler function"}},
        {"rearmed_alarm", {}, 10, interrupt_after("Inside handler function", 2),
            {"main: sets an alarm for 2 s", "main: in SIGALRM handler sig_handler, from the alarm",
                "main: prints: Inside handler function", "main: sets an alarm for 2 s", "sig_handler returns",
                "main: in SIGALRM handler sig_handler, from the alarm"}},
        {"interrupt_tally", {}, 50,
            [](Program& trace) {
                await_handler(trace, SIGINT);
                trace.interrupt();
                ASSERT_TRUE(shown(trace.await_line("CTRL+C")));
                trace.interrupt();  // during the first run's 100 s (2 s here): held pending
                for (int run = 2; run <= 5; ++run) {
                    ASSERT_TRUE(shown(trace.await_line("CTRL+C")));
                    if (run < 5)
                        trace.interrupt();
                }
            },
            {"main: installs handler for SIGINT (sigaction)",
                "main: in SIGINT handler handler, from the terminal (Ctrl-C)", "main: prints: CTRL+C",
                "main: sleeps 100 s",
                "main: handler returns; SIGINT came again during this run: held pending, runs next",
                "main: in SIGINT handler handler, from the terminal (Ctrl-C)",
                "main: prints: CTRL+c was pushed 5 times."}},
        {"interrupt_child", {}, 0, nullptr,
            {"main: forks child", "main: sends SIGINT to child", "main: waits for",
                "child …: ended by SIGINT", "main: learns that child … was ended by SIGINT",
                "main: prints to stderr: Child term due to: Interrupt"}},
        {"child_exit_notice", {}, 0,
            [](Program& trace) {
                pid_t program = traced(trace);
                ASSERT_TRUE(shown(trace.await_until(
                    "the traced program has forked", [&] { return !demo::children_of(program).empty(); })));
                pid_t child = demo::children_of(program).front();
                ASSERT_TRUE(shown(demo::await_spinning(child, "the child")));
                kill(child, SIGSTOP);
                ASSERT_TRUE(shown(trace.await_line("CHILD")));
                kill(child, SIGCONT);
                ASSERT_TRUE(shown(trace.await_line("CHILD")));
                kill(child, SIGKILL);
            },
            {"main: installs handler for SIGCHLD (signal)", "main: forks child", "main: waits for child",
                "main: in SIGCHLD handler handler, child … stopped", "main: prints: CHILD",
                "main: in SIGCHLD handler handler, child … continued", "main: prints: CHILD",
                "main: in SIGCHLD handler handler, child … was ended by a signal", "main: prints: CHILD",
                "main: learns that child … was ended by SIGKILL", "main: prints: val = 25"}},
        {"renice_self", {}, 100, nullptr,
            {"main: prints: Sleeping1 ...", "main: sleeps 10.0 s (sleep)", "main: wakes after",
                "main: sets its niceness to 10", "main: reads its niceness: 10", "Priority is 10.",
                "main: sleeps 10.0 s"}},
        {"show_niceness", {"1"}, 0, nullptr,
            {"main: reads the niceness of process 1: ", "main: prints: Process (1) Priority is "}},
    };
}

// A scene is named by its program in a failing test's output.
void PrintTo(const Scene& scene, std::ostream* out)
{
    *out << scene.program;
}

class Traced : public testing::TestWithParam<Scene> { };

TEST_P(Traced, LessonIsInItsTraceInOrder)
{
    const Scene& scene = GetParam();
    SCOPED_TRACE(scene.program);
    // ThreadSanitizer's runtime never runs interrupt_tally's handler during its busy poll, its own
    // thread keeps interrupt_release alive after the worker has ended, it holds back the notices
    // of child_exit_notice's child until the wait they arrive in, passed through the recorder,
    // has ended, and it reports wait_wake_handoff's unjoined thread with a creation stack that
    // has lost the program's frame, which its suppression needs.
    const std::set<std::string> unfaithful{
        "interrupt_tally", "interrupt_release", "child_exit_notice", "wait_wake_handoff"};
    if (demo::thread_sanitized() && unfaithful.contains(scene.program))
        GTEST_SKIP() << "ThreadSanitizer's runtime changes what " << scene.program << " shows";
    std::string json = temp_file(std::string(scene.program) + ".json");
    std::string svg = temp_file(std::string(scene.program) + ".svg");
    std::vector<std::string> args{"trace", "--json", json, "--svg", svg, scene.program};
    args.insert(args.end(), scene.args.begin(), scene.args.end());
    Program trace("posix-demos", {.args = args, .time_scale = scene.time_scale});
    if (scene.steer)
        scene.steer(trace);
    if (testing::Test::HasFatalFailure())
        return;
    if (trace.await_end().kind == demo::Ending::Running) {
        ADD_FAILURE() << "posix-demos trace did not end:\n" << trace.transcript();
        return;
    }
    EXPECT_TRUE(holds(trace.output(), "  time s "));  // the chart came
    if (scene.time_scale > 0) {                       // the time-scaling library, already preloaded, was kept
        EXPECT_TRUE(holds(trace.output(), "times as the program sees them"));
    }
    Trace recorded(json);
    // What a failure needs beside the events: whether records went missing, and all that main did,
    // spans too (the other threads' prints can run to thousands).
    auto mains_rows = [&] {
        std::string rows = "dropped: " + recorded.document["otherData"]["dropped"].dump() + "\n";
        for (const Json& e : recorded.document["traceEvents"])
            if (e.contains("tid") && e["tid"] == e["pid"] && (e["ph"] == "i" || e["ph"] == "X"))
                rows += "  main: " + e["name"].get<std::string>() + " (" + e["ph"].get<std::string>() + ")\n";
        return rows;
    };
    EXPECT_TRUE(recorded.tells(scene.story)) << mains_rows();
    EXPECT_TRUE(recorded.tells(scene.alongside)) << mains_rows();
    EXPECT_TRUE(recorded.nests());
    EXPECT_TRUE(well_formed_xml(svg));
    std::remove(json.c_str());
    std::remove(svg.c_str());
}

INSTANTIATE_TEST_SUITE_P(Trace, Traced, testing::ValuesIn(scenes()),
    [](const testing::TestParamInfo<Scene>& info) { return std::string(info.param.program); });

}  // namespace

namespace {

TEST(Trace, RefusesWhatItCannotTraceWithoutRunningIt)
{
    std::string plain = temp_file("not-executable");
    std::ofstream(plain) << "#!/bin/sh\necho ran untraced\n";
    std::string setuid = temp_file("setuid");
    std::filesystem::copy_file(
        demo::program_path("show_niceness"), setuid, std::filesystem::copy_options::overwrite_existing);
    chmod(setuid.c_str(), 04755);
    std::string script = temp_file("script");
    std::ofstream(script) << "#!/bin/sh\necho ran untraced\n";
    chmod(script.c_str(), 0755);
    struct Case {
        std::string program;
        const char* why;
    };
    const Case cases[] = {
        {POSIX_DEMOS_STATIC_HELLO, "is statically linked"},
        {setuid, "is set-user-ID"},
        {plain, "is not an executable program"},
        {script, "is not an ELF program"},
        {temp_file("missing"), "No such file or directory"},
        {"no_such_program", "no program named no_such_program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        Program trace(
            "posix-demos", {.args = {"trace", c.program, "1"}, .terminal = false, .input = demo::Stdin::Eof});
        ASSERT_EQ(trace.await_end(), demo::exited(1));
        EXPECT_EQ(trace.output(), "");
        std::string said = trace.errors();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_TRUE(holds(said, c.why));
    }
    for (const std::string& file : {plain, setuid, script})
        std::remove(file.c_str());
}

// A file that can't be written costs the status, not the chart.
TEST(Trace, SaysWhenItCannotWriteAFileAfterTheChart)
{
    Program trace("posix-demos",
        {.args = {"trace", "--svg", "/nonexistent/run.svg", "show_niceness", "1"},
            .terminal = false,
            .input = demo::Stdin::Eof});
    ASSERT_EQ(trace.await_end(), demo::exited(1));
    EXPECT_TRUE(holds(trace.output(), "reads the niceness of process 1"));
    EXPECT_TRUE(holds(trace.errors(), "posix-demos trace: /nonexistent/run.svg: No such file or directory"));
}

// Killed with no chance to tidy up, the program still has its chart, and trace says how it ended.
TEST(Trace, ChartsAProgramKilledBySigkill)
{
    Program trace("posix-demos", {.args = {"trace", "permit_drain", "11"}, .env = {{"NO_COLOR", "1"}}});
    pid_t program = traced(trace);
    ASSERT_TRUE(shown(demo::await_asleep(program, "permit_drain")));
    kill(program, SIGKILL);
    ASSERT_EQ(trace.await_end(), demo::exited(128 + SIGKILL));
    std::string chart = trace.output();
    EXPECT_TRUE(holds(chart, "takes s (now 9)"));
    EXPECT_TRUE(holds(chart, "× 10 in all"));
    EXPECT_TRUE(holds(chart, "waits on s (0)"));
    EXPECT_TRUE(holds(chart, "ended by SIGKILL"));
}

// A flood fills the buffer: the program goes on at full speed, and the chart keeps the start and
// the end and says how much it lost.
TEST(Trace, AFullBufferDropsTheMiddleAndSaysHowMuch)
{
    std::string json = temp_file("flood.json");
    Program trace("posix-demos",
        {.args = {"trace", "--json", json, "even_odd_turns"},
            .env = {{"POSIX_DEMOS_TRACE_RECORDS", "1024"}}});
    ASSERT_TRUE(shown(trace.await_line("even Thr: 20000")));
    trace.interrupt();
    ASSERT_EQ(trace.await_end(), demo::exited(128 + SIGINT));
    std::string chart = trace.output();
    EXPECT_TRUE(holds(chart, "starts even_odd_turns"));
    EXPECT_TRUE(holds(chart, "ended by SIGINT"));
    EXPECT_TRUE(holds(chart, "events not recorded from here on: the buffer was full"));
    EXPECT_TRUE(holds(chart, "events were not recorded: the buffer was full"));
    Trace recorded(json);
    EXPECT_GT(recorded.document["otherData"]["dropped"].get<long>(), 10000);
    std::remove(json.c_str());
}

// Tracing changes the timing, not the lesson: the two counters still lose updates to each other.
// Whether a run loses any depends on the two workers meeting on two processors, which a loaded
// machine may not allow for a while; so the traced runs are set against untraced ones, and only a
// machine that plainly interleaves the workers untraced, yet never traced, fails the test.
TEST(Trace, UnguardedCountersStillLoseUpdatesWhenTraced)
{
    constexpr int full = 20000000;
    auto losses = [](std::vector<std::string> args, int runs, int enough) {
        int lost = 0;
        for (int run = 0; run < runs && lost < enough; ++run) {
            Program program(args.front(),
                {.args = {args.begin() + 1, args.end()}, .terminal = false, .input = demo::Stdin::Eof});
            EXPECT_EQ(program.await_end(), demo::exited(0));
            for (const std::string& line : program.lines())
                if (auto sum = number_after(line, "ARRRRG sum is "); sum && *sum < full)
                    ++lost;
        }
        return lost;
    };
    if (losses({"posix-demos", "trace", "unguarded_tally"}, 40, 1) > 0)
        return;
    int untraced = losses({"unguarded_tally"}, 20, 3);
    if (untraced < 3)
        GTEST_SKIP() << "the workers seldom met on this machine just now, traced or not";
    ADD_FAILURE() << "untraced, 3 of at most 20 runs lost updates; traced, none of 40 did";
}

// What the program prints is data: the chart, the JSON and the SVG show it escaped.
TEST(Trace, ShowsWhatTheProgramPrintsEscapedInEveryView)
{
    std::string json = temp_file("escape.json");
    std::string svg = temp_file("escape.svg");
    Program trace("posix-demos",
        {.args = {"trace", "--json", json, "--svg", svg, POSIX_DEMOS_HOSTILE_PRINT},
            .env = {{"NO_COLOR", "1"}}});
    ASSERT_EQ(trace.await_end(), demo::exited(0));
    std::string out = trace.output();
    std::string chart = out.substr(out.find("  time s "));
    EXPECT_EQ(chart.find_first_of("\033\a\377"), std::string::npos) << chart;
    EXPECT_TRUE(holds(chart, "prints: \\e[2J<&>\\xff\\tend"));
    EXPECT_TRUE(holds(chart, "prints: \\x07]]>"));
    Trace recorded(json);
    EXPECT_TRUE(recorded.tells({"main: prints: \\e[2J<&>\\xff\\tend", "main: prints: \\x07]]>"}));
    EXPECT_TRUE(well_formed_xml(svg));
    std::remove(json.c_str());
    std::remove(svg.c_str());
}

}  // namespace
