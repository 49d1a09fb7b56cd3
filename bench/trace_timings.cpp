// trace_timings — what posix-demos trace costs: the time one recorded call adds to a program (a
// sem_post/sem_wait pair, traced with the buffer drained as the command drains it, against not;
// median of 11 runs of 500,000 pairs each, alternated), how many records of such a run of 1,000,000
// calls are kept, the same loop under uftrace and ltrace when they are installed, and how long the
// command takes to draw a run of about 10,000 events (the chart, then the JSON and the SVG; median of
// 20). bench/run puts the markdown table rows it prints into its report.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drainer.hpp"
#include "installed.hpp"
#include "trace_records.hpp"
#include "views.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double last_cpu = 0;  // nanoseconds of processor time the last run took, its own and its children's

// Runs sem_pairs with these arguments, traced into `buffer` if one is given, or under the tool that
// `before` starts; gives back its output.
std::string run(const std::vector<std::string>& words, const demo::trace::Buffer* buffer,
    const std::vector<std::string>& before = {})
{
    std::string program = demo::executable_dir() + "/sem_pairs";
    std::vector<std::string> args = before;
    args.push_back(program);
    args.insert(args.end(), words.begin(), words.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    if (buffer != nullptr) {
        env.push_back("LD_PRELOAD=" + demo::recorder_path());
        env.push_back("POSIX_DEMOS_TRACE=" + buffer->where());
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "trace_timings: cannot start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char chunk[256];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    rusage used{};
    wait4(child, &status, 0, &used);
    last_cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e9 +
        static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) * 1e3;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "trace_timings: sem_pairs failed\n");
        std::exit(1);
    }
    return text;
}

// Whether `tool` is on PATH.
bool installed(const std::string& tool)
{
    const char* list = std::getenv("PATH");
    std::string rest = list != nullptr ? list : "/bin:/usr/bin";
    for (std::size_t at = 0; at <= rest.size();) {
        std::size_t end = std::min(rest.find(':', at), rest.size());
        if (access((rest.substr(at, end - at) + "/" + tool).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

double ms(Clock::duration span)
{
    return std::chrono::duration<double, std::milli>(span).count();
}

}  // namespace

int main()
{
    // Alternated, so that a machine busier for a while weighs on each alike.
    bool with_uftrace = installed("uftrace");
    std::vector<double> plain, traced, uftraced, plain_cpu, traced_cpu;
    std::size_t kept = 0, dropped = 0;
    for (int i = 0; i < 11; ++i) {
        plain.push_back(std::strtod(run({"pairs", "500000"}, nullptr).c_str(), nullptr));
        plain_cpu.push_back(last_cpu / 500000);
        demo::trace::Buffer buffer;
        demo::Drainer drainer(buffer);
        traced.push_back(std::strtod(run({"pairs", "500000"}, &buffer).c_str(), nullptr));
        traced_cpu.push_back(last_cpu / 500000);
        drainer.stop();
        demo::trace::Recording whole = buffer.read();
        kept = static_cast<std::size_t>(
            std::count_if(whole.records.begin(), whole.records.end(), [](const demo::trace::Record& r) {
                return r.call == demo::trace::Call::SemPost || r.call == demo::trace::Call::SemTake;
            }));
        dropped = whole.dropped();
        // uftrace records the library calls through the PLT.
        if (with_uftrace)
            uftraced.push_back(
                std::strtod(run({"pairs", "500000"}, nullptr,
                                {"uftrace", "record", "--force", "-d", "/tmp/trace_timings.uftrace"})
                                .c_str(),
                    nullptr));
    }
    double added = (median(traced) - median(plain)) / 2;
    std::printf("| a `sem_post`/`sem_wait` pair, not traced | %.1f ns | median of 11 runs of 500,000 |\n",
        median(plain));
    std::printf("| the same pair, traced, drained as it runs | %.1f ns | |\n", median(traced));
    std::printf("| added per recorded call | %.1f ns | goal: at most 50 ns |\n", added);
    // Processor time is what a busy machine changes least: the program's own, start to end.
    std::printf("| processor time per pair, whole program: not traced, traced | %.1f ns, %.1f ns | "
                "%.1f ns added per call |\n",
        median(plain_cpu), median(traced_cpu), (median(traced_cpu) - median(plain_cpu)) / 2);
    std::printf("| calls of the last traced run of 1,000,000 kept | %zu (%zu dropped) | goal: all |\n", kept,
        dropped);
    if (with_uftrace) {
        std::filesystem::remove_all("/tmp/trace_timings.uftrace");
        double uftrace = (median(uftraced) - median(plain)) / 2;
        std::printf("| added per call by `uftrace record` | %.1f ns | median of 11; %.1fx ours |\n", uftrace,
            uftrace / added);
    }
    // ltrace stops the program at each call, so it gets a loop 250 times shorter.
    if (installed("ltrace")) {
        std::vector<double> times;
        times.reserve(3);
        for (int i = 0; i < 3; ++i)
            times.push_back(
                std::strtod(run({"pairs", "2000"}, nullptr, {"ltrace", "-o", "/dev/null"}).c_str(), nullptr));
        double ltrace = (median(times) - median(plain)) / 2;
        std::printf("| added per call by ltrace | %.1f µs | median of 3 runs of 2,000 pairs; %.0fx ours |\n",
            ltrace / 1000, ltrace / added);
    }

    demo::trace::Buffer buffer;
    run({"pingpong", "2000"}, &buffer);
    demo::trace::Recording recording = buffer.read();
    demo::trace::End end{false, 0, recording.records.empty() ? 0 : recording.records.back().time};
    std::vector<double> chart_ms, files_ms;
    std::size_t rows = 0;
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        demo::trace::Story story = demo::trace::tell(recording, "sem_pairs pingpong 2000", end);
        std::string chart = demo::trace::chart(story);
        chart_ms.push_back(ms(Clock::now() - start));
        start = Clock::now();
        story = demo::trace::tell(recording, "sem_pairs pingpong 2000", end);
        std::string json = demo::trace::json(story);
        std::string svg = demo::trace::svg(story);
        files_ms.push_back(ms(Clock::now() - start));
        rows = story.rows.size();
    }
    std::printf(
        "| the chart of a run of %zu records (%zu events) | %.1f ms | median of 20; goal: at most 100 ms |\n",
        recording.records.size(), rows, median(chart_ms));
    std::printf("| its JSON and SVG | %.1f ms | median of 20; goal: at most 200 ms |\n", median(files_ms));
    return 0;
}
