// trace_timings — what posix-demos trace costs: the time one recorded call adds to a program (a
// sem_post/sem_wait pair, traced with the buffer drained as the command drains it, against not;
// median of 11 runs of 500,000 pairs each, alternated), how many records of such a run of 1,000,000
// calls are kept, the same loop under uftrace and ltrace when they are installed; how long the
// command takes to model and draw a run of about 10,000 events (the chart, then the JSON and the SVG;
// median of 20), what the model of 1,000,000 records costs in time and memory, and the pictures.
// bench/run puts the markdown table rows it prints into its report.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The pictures: the SVG and the HTML page of a run of about 10,000 events, each written (median of 20)
// and weighed; then the page opened in headless Chromium, and how long after the start its script
// had made it interactive (median of 5).
void picture_timings(const demo::trace::Story& story)
{
    std::vector<double> svg_ms, html_ms;
    std::size_t svg_bytes = 0, html_bytes = 0;
    std::string page =
        std::filesystem::temp_directory_path() / ("trace_timings-" + std::to_string(getpid()) + ".html");
    for (int i = 0; i < 20; ++i) {
        std::FILE* file = std::fopen("/dev/null", "w");
        auto start = Clock::now();
        demo::trace::svg(story, file);
        std::fflush(file);
        svg_ms.push_back(ms(Clock::now() - start));
        std::fclose(file);
        file = std::fopen(page.c_str(), "w");
        start = Clock::now();
        demo::trace::html(story, file);
        std::fflush(file);
        html_ms.push_back(ms(Clock::now() - start));
        std::fclose(file);
    }
    svg_bytes = demo::trace::svg(story).size();
    html_bytes = std::filesystem::file_size(page);
    std::printf("| its SVG | %.1f ms, %.2f MB | median of 20; goal: at most 100 ms and 2 MB |\n",
        median(svg_ms), static_cast<double>(svg_bytes) / 1e6);
    std::printf("| its HTML page | %.1f ms, %.2f MB | median of 20; goal: at most 100 ms and 2 MB |\n",
        median(html_ms), static_cast<double>(html_bytes) / 1e6);

    std::vector<double> ready;
    for (int i = 0; i < 5 && access("/usr/bin/chromium", X_OK) == 0; ++i) {
        std::string dom = page + ".dom";
        std::string command = "timeout 60 /usr/bin/chromium --headless --disable-gpu --no-first-run ";
        command += "--user-data-dir=" + page + ".profile --dump-dom ";
        command += geteuid() == 0 ? "--no-sandbox " : "";  // Chromium refuses root with its sandbox
        command += "file://";
        command += page;
        command += " >";
        command += dom;
        command += " 2>/dev/null";
        if (std::system(command.c_str()) != 0)  // NOLINT(cert-env33-c): our own command, paths we made
            break;
        std::ifstream file(dom);
        std::stringstream text;
        text << file.rdbuf();
        std::string html = text.str();
        std::size_t at = html.find("data-ready=\"");
        if (at != std::string::npos)
            ready.push_back(std::strtod(html.c_str() + at + 12, nullptr));
        std::filesystem::remove(dom);
    }
    std::filesystem::remove_all(page + ".profile");
    std::filesystem::remove(page);
    if (!ready.empty())
        std::printf("| the page interactive in headless Chromium | %.0f ms | from the start of the load, "
                    "median of %zu; "
                    "goal: at most 1 s |\n",
            median(ready), ready.size());
}

// The views of a run of 1,000,000 records (sem_pairs pingpong, recorded into a buffer that holds them
// all): the story told, then its chart, JSON and SVG, the last two written to /dev/null as to a file;
// the time and the peak memory they take beyond the records', in a process of its own.
void million_records()
{
    std::fflush(stdout);  // or the child would print it again
    pid_t child = fork();
    if (child == 0) {
        demo::trace::Buffer buffer(demo::trace::Buffer::default_slots, 1100000);
        demo::Drainer drainer(buffer);
        run({"pingpong", "260000"}, &buffer);
        drainer.stop();
        demo::trace::Recording recording = buffer.read();
        demo::trace::End end{false, 0, recording.records.empty() ? 0 : recording.records.back().time};
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        auto start = Clock::now();
        std::clock_t cpu = std::clock();
        demo::trace::Story story = demo::trace::tell(recording, "sem_pairs pingpong 260000", end);
        double told = ms(Clock::now() - start);
        std::size_t chart_lines = std::ranges::count(demo::trace::chart(story), '\n');
        double charted = ms(Clock::now() - start);
        std::FILE* file = std::tmpfile();
        demo::trace::json(story, file);
        double jsoned = ms(Clock::now() - start);
        long json_bytes = std::ftell(file);
        demo::trace::svg(story, file);
        double all = ms(Clock::now() - start);
        double cpu_ms = static_cast<double>(std::clock() - cpu) * 1000.0 / CLOCKS_PER_SEC;
        long svg_bytes = std::ftell(file) - json_bytes;
        std::fclose(file);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        double records_mb = static_cast<double>(recording.records.size() * sizeof(demo::trace::Record)) / 1e6;
        std::printf("| story, chart, JSON and SVG of %zu records (%zu events) | %.0f ms (the story %.0f ms) "
                    "| goal: at "
                    "most 1,500 ms |\n",
            recording.records.size(), story.events.size(), all, told);
        std::printf(
            "| of which the chart, the JSON, the SVG | %.0f ms, %.0f ms, %.0f ms | the chart %zu lines, "
            "the JSON %.0f MB, the SVG %.1f MB; processor time for all %.0f ms |\n",
            charted - told, jsoned - charted, all - jsoned, chart_lines,
            static_cast<double>(json_bytes) / 1e6, static_cast<double>(svg_bytes) / 1e6, cpu_ms);
        std::printf("| their peak memory beyond the records' own %.0f MB | %.0f MB | goal: at most twice the "
                    "records' |\n",
            records_mb, static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1e3);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

// How long the command takes to make the model of a run of about 10,000 events and draw its chart,
// then its JSON and SVG.
void views_timings()
{
    demo::trace::Buffer buffer;
    run({"pingpong", "2000"}, &buffer);
    demo::trace::Recording recording = buffer.read();
    demo::trace::End end{false, 0, recording.records.empty() ? 0 : recording.records.back().time};
    std::vector<double> model_ms, chart_ms, files_ms;
    std::size_t events = 0;
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        demo::trace::Model model = demo::trace::build(recording, "sem_pairs pingpong 2000", end);
        model_ms.push_back(ms(Clock::now() - start));
        std::string chart = demo::trace::chart(model);
        chart_ms.push_back(ms(Clock::now() - start));
        start = Clock::now();
        std::string json = demo::trace::json(model);
        std::string svg = demo::trace::svg(model);
        files_ms.push_back(ms(Clock::now() - start));
        events = model.events.size();
    }
    std::printf("| the model of a run of %zu records (%zu events) | %.2f ms | median of 20 |\n",
        recording.records.size(), events, median(model_ms));
    std::printf("| its model and chart | %.2f ms | median of 20; goal: at most 10 ms |\n", median(chart_ms));
    std::printf("| its JSON and SVG | %.1f ms | median of 20; goal: at most 200 ms |\n", median(files_ms));
}

long peak_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The model of 1,000,000 records made by hand (four threads taking turns at a mutex, posting and
// taking a semaphore, printing a numbered line): its time, its size beside the records', and what
// the command's peak memory grew by.
void model_of_a_million()
{
    using namespace demo::trace;
    Recording recording;
    recording.exe = "/nonexistent/program";
    recording.pid = 1000;
    recording.start = 1;
    recording.records.reserve(1000000);
    const Call loop[] = {Call::MutexTake, Call::Print, Call::MutexRelease, Call::SemPost, Call::SemTake};
    for (std::size_t i = 0; recording.records.size() < 1000000; ++i) {
        Record record{};
        record.seq = i + 1;
        record.time = static_cast<std::int64_t>(i) * 100 + 1;
        record.pid = 1000;
        record.tid = 1000 + static_cast<pid_t>(i / 5 % 4);
        record.call = loop[i % 5];
        record.object = record.call == Call::MutexTake || record.call == Call::MutexRelease ? 0x1000 : 0x2000;
        record.value = 1;
        if (record.call == Call::Print) {
            record.number = 1;
            int length = std::snprintf(record.text, sizeof record.text, "line %zu\n", i);
            record.length = static_cast<std::uint32_t>(length);
        }
        recording.records.push_back(record);
    }
    End end{false, 0, recording.records.back().time};
    long before = peak_kib();
    auto start = Clock::now();
    Model model = build(recording, "a million records", end);
    double took = ms(Clock::now() - start);
    long grew = peak_kib() - before;
    std::size_t bytes = model.events.capacity() * sizeof(Event) + model.spans.capacity() * sizeof(Span) +
        model.causes.capacity() * sizeof(Cause) + model.text.capacity() +
        model.lanes.capacity() * sizeof(Lane);
    std::size_t records = recording.records.size() * sizeof(Record);
    std::printf("| the model of 1,000,000 records (%zu events) | %.0f ms | goal: well under 1 s |\n",
        model.events.size(), took);
    std::printf("| its size | %.0f MB, the records %.0f MB; peak memory grew %.0f MB | goal: about the "
                "records' size |\n",
        static_cast<double>(bytes) / 1e6, static_cast<double>(records) / 1e6,
        static_cast<double>(grew) / 1e3);
    start = Clock::now();
    std::string chart = demo::trace::chart(model);
    std::printf("| its chart | %.0f ms | |\n", ms(Clock::now() - start));
}

// A run of 10,000 events that nothing folds, made by hand: the worst case for the pictures, every
// event a row. Four threads take turns at a mutex, each printing a line whose words (not only its
// numbers) differ every time, and hand a semaphore on.
demo::trace::Recording unfolding_run()
{
    using namespace demo::trace;
    Recording recording;
    recording.exe = "/nonexistent/program";
    recording.pid = 1000;
    recording.start = 1;
    const Call loop[] = {Call::MutexTake, Call::Print, Call::MutexRelease, Call::SemPost, Call::SemTake};
    for (std::size_t i = 0; recording.records.size() < 10000; ++i) {
        Record record{};
        record.seq = i + 1;
        record.time = static_cast<std::int64_t>(i) * 20000 + 1;
        record.pid = 1000;
        record.tid = 1000 + static_cast<pid_t>(i / 5 % 4);
        record.call = loop[i % 5];
        record.object = record.call == Call::MutexTake || record.call == Call::MutexRelease ? 0x1000 : 0x2000;
        record.value = 1;
        if (record.call == Call::Print) {
            std::string word;
            for (std::size_t n = i / 5 + 1; n > 0; n /= 26)
                word += static_cast<char>('a' + n % 26);
            record.number = 1;
            int length = std::snprintf(record.text, sizeof record.text, "line %s\n", word.c_str());
            record.length = static_cast<std::uint32_t>(length);
        }
        recording.records.push_back(record);
    }
    return recording;
}

// The pictures' figures, for a run of 10,000 events that nothing folds and one of 1,000,000 records.
void picture_figures()
{
    demo::trace::Recording recording = unfolding_run();
    demo::trace::End end{false, 0, recording.records.back().time};
    demo::trace::Model model = demo::trace::build(recording, "10,000 events, none alike", end);
    std::printf("| a run of %zu events that nothing folds: | | made by hand |\n", model.events.size());
    picture_timings(model);
    million_records();
}

}  // namespace

// `trace_timings views` times the views only.
int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "views") {
        views_timings();
        model_of_a_million();
        picture_figures();
        return 0;
    }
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

    views_timings();
    model_of_a_million();
    picture_figures();
    return 0;
}
