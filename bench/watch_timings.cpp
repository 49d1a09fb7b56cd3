// watch_timings — what posix-demos step --watch costs: the time one stop takes at the watch level
// (a thread of unguarded_tally let go until just after its next load or store of `sum`, the two
// threads taking turns: 2,000 stops a run, median of 11 runs), and the free-running stretch that
// ends a watch (the watch removed, the threads run out one after the other) against the program's
// own run time untraced (median of 11 each). bench/run puts the markdown table rows it prints into
// its report.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installed.hpp"
#include "symbols.hpp"
#include "watched.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Run {
    double per_stop_us = 0;
    double finish_ms = 0;
};

Run watched_run(const std::string& path, int stops)
{
    demo::watch::Watched program(path, {});
    demo::Symbols symbols = demo::Symbols::of(program.pid(), program.pid());
    auto sum = symbols.named("sum");
    if (!sum)
        throw demo::watch::Unwatchable("no sum in " + path);
    program.watch(sum->start, sum->size);
    program.go(program.pid());
    Run run;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < stops; ++i) {
        std::vector<pid_t> held = program.held();
        program.go(held[static_cast<std::size_t>(i) % held.size()]);
    }
    run.per_stop_us = since(start) / stops;
    start = Clock::now();
    program.stop_watching();
    while (!program.ended()) {
        std::vector<pid_t> held = program.held();
        if (held.empty())
            program.wait();
        else
            program.go(held.front());
    }
    run.finish_ms = since(start) / 1000;
    return run;
}

double plain_run_ms(const std::string& path)
{
    Clock::time_point start = Clock::now();
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return since(start) / 1000;
}

}  // namespace

int main()
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    // The program's own line goes to /dev/null; the table to what was standard output.
    std::FILE* table = fdopen(dup(1), "w");
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (table == nullptr || null < 0 || dup2(null, 1) < 0)
        return 1;
    std::string path = demo::program_path("unguarded_tally");
    constexpr int stops = 2000;
    std::vector<double> per_stop, finish, plain;
    try {
        for (int i = 0; i < 11; ++i) {
            Run run = watched_run(path, stops);
            per_stop.push_back(run.per_stop_us);
            finish.push_back(run.finish_ms);
            plain.push_back(plain_run_ms(path));
        }
    } catch (const demo::watch::Unwatchable& error) {
        std::fprintf(table, "| the watch could not be set here: %s | | |\n", error.what());
        return 0;
    }
    std::fprintf(table,
        "| one stop at the watch level (a load or a store of `sum`), µs | %.1f median | %.1f worst run |\n",
        median(per_stop), *std::max_element(per_stop.begin(), per_stop.end()));
    std::fprintf(table,
        "| the stretch that ends a watch: both threads run out unwatched, one after the other, ms | "
        "%.2f median | %.2f worst |\n",
        median(finish), *std::max_element(finish.begin(), finish.end()));
    std::fprintf(table,
        "| `unguarded_tally` run untraced, both threads at once, ms | %.2f median | %.2f worst |\n",
        median(plain), *std::max_element(plain.begin(), plain.end()));
    return std::fclose(table) == 0 ? 0 : 1;
}
