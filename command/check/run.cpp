#include "run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../tour/scenes.hpp"
#include "../tour/screen.hpp"
#include "../tour/staging.hpp"
#include "advice.hpp"
#include "escape.hpp"
#include "find.hpp"
#include "proc.hpp"

namespace check {

NLOHMANN_JSON_SERIALIZE_ENUM(Status,
    {{Status::passed, "passed"}, {Status::failed, "failed"}, {Status::skipped, "skipped"},
        {Status::missing, "missing"}})
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Result, name, path, status, passed, steps, step, after, expected, seen,
    transcript, advice, advice_checks, notes, seconds)

namespace {

using Clock = std::chrono::steady_clock;

constexpr double step_seconds = 10;     // how long one step may wait for what it expects
constexpr double program_seconds = 90;  // how long all the checks of one program may take
// A program that runs at real time sleeps as long as written: a step may wait that long beyond its
// own deadline, but a scene whose sleeps are longer than this is not played at all (interrupt_tally's
// five 100-second handler runs would take over eight minutes).
constexpr int longest_real_sleep = 10;
constexpr std::size_t longest_line = 400;  // of what a program printed, kept per line

volatile std::sig_atomic_t stop_signal = 0;

void note_stop(int sig)
{
    stop_signal = sig;
}

// POSIX_DEMOS_PATIENCE, as the harness reads it: a slow machine may ask for longer deadlines.
double patience_factor()
{
    const char* text = std::getenv("POSIX_DEMOS_PATIENCE");
    double value = text != nullptr ? std::strtod(text, nullptr) : 1.0;
    return value > 0 ? value : 1.0;
}

// The time a step of this job's scene may need beyond its deadline: the program's longest sleep, when
// it runs at real time.
double sleeps_for(const Job& job)
{
    return job.real_time ? tour::scenes[job.scene].longest_sleep : 0;
}

// How long all the checks of one program may take: the steps' deadlines are within it, and a program
// at real time may sleep a few times as long as its longest sleep besides.
double seconds_for(const Job& job)
{
    return program_seconds * patience_factor() + 3 * sleeps_for(job);
}

// What a program printed, escaped, each line kept to a bounded length with what was cut said.
std::string bounded(const std::string& raw)
{
    std::string text = escaped(raw), kept;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        if (line.size() > longest_line)
            line = line.substr(0, longest_line) + " [... " + std::to_string(line.size() - longest_line) +
                " more characters]";
        kept += line + (end < text.size() ? "\n" : "");
        start = end + 1;
    }
    return kept;
}

// The show that grades: the scene plays quietly against the learner's program (the one of the
// scene's name; any other program a scene starts, such as show_niceness watching renice_self, is
// ours). Each step's call site is one step, counted once however often it runs; a failure keeps its
// parts apart, and the last thing done before it.
class Grading : public tour::Show {
public:
    explicit Grading(const Job& job) : job_(job), name_(tour::scenes[job.scene].name) { }

    void narrate(const std::string&) override { }
    void act(const std::string& text) override { last_act_ = text; }
    void act_with_view(const std::string& text, const std::vector<std::string>&, const std::string&) override
    {
        last_act_ = text;
    }
    void limit(int) override { }
    void step(bool ok, const tour::Seen& seen, tour::Site at) override
    {
        std::string site = std::string(at.file) + ":" + std::to_string(at.line);
        if (ok) {
            passed_.insert(site);
            return;
        }
        failed_ = site;
        throw tour::Failed{seen.told(), seen};
    }
    void advise(bool ok, const std::string& better) override
    {
        ++advice_checks_;
        if (!ok)
            advice_.push_back("would be better: " + better);
    }
    std::string executable(const std::string& name) const override { return cast(name) ? job_.path : name; }
    void adapt(const std::string& name, demo::Launch& launch) const override
    {
        if (!cast(name))
            return;
        // A program that can't be sped up runs at real time; what it prints is capped at 16 MiB, five
        // times what ours print in the busiest scene (enter_gate's greetings).
        if (job_.real_time)
            launch.time_scale = 0;
        launch.output_cap = std::size_t{16} << 20;
    }
    bool charts() const override { return false; }
    bool grades() const override { return true; }
    int open_relay(const std::string&) override { return -1; }
    void finish_relay(int) override { }
    void close_relay(int) override { }

    // Steps passed, not counting the one that failed (a step in a loop may pass before it fails).
    int passed() const { return static_cast<int>(passed_.size() - passed_.count(failed_)); }
    const std::string& last_act() const { return last_act_; }
    const std::vector<std::string>& advice() const { return advice_; }
    int advice_checks() const { return advice_checks_; }

private:
    bool cast(const std::string& name) const { return name == name_; }

    const Job& job_;
    std::string name_;
    std::set<std::string> passed_;
    std::string failed_;
    std::string last_act_;
    std::vector<std::string> advice_;
    int advice_checks_ = 0;
};

// A text from the scene, with the program called by its name (its path is on the report's first line),
// escaped and bounded.
std::string reported(const std::string& text, const Result& result)
{
    std::string named = text;
    for (std::size_t at = named.find(result.path); !result.path.empty() && at != std::string::npos;
         at = named.find(result.path, at))
        named.replace(at, result.path.size(), result.name);
    return bounded(named);
}

// In the worker: the scene played quietly against the learner's program, and the advice checks when
// it passed.
Result play(const Job& job)
{
    const tour::Scene& scene = tour::scenes[job.scene];
    Result result{.name = scene.name, .path = job.path, .status = Status::passed, .steps = scene.steps};
    if (job.real_time && scene.longest_sleep > longest_real_sleep) {
        result.status = Status::skipped;
        result.notes.push_back("not checked: it is linked statically, so its sleeps can't be sped up, and "
                               "the scene's " +
            std::to_string(scene.longest_sleep) + "-second sleeps would take minutes at real time");
        return result;
    }
    if (job.real_time)
        result.notes.emplace_back("ran at real time, so it took longer: it is linked statically, and "
                                  "time runs faster only for programs that the dynamic loader starts");
    Grading show(job);
    auto begun = Clock::now();
    try {
        scene.play(show);
    } catch (const tour::Skipped& skipped) {
        result.status = Status::skipped;
        result.notes.push_back("skipped: " + skipped.why);
    } catch (const tour::Failed& failed) {
        result.status = Status::failed;
        result.expected = reported(failed.parts.expected, result);
        result.seen = reported(failed.parts.seen, result);
        result.transcript =
            reported(failed.parts.transcript.starts_with("\n") ? failed.parts.transcript.substr(1)
                                                               : failed.parts.transcript,
                result);
    } catch (const std::exception& error) {
        result.status = Status::failed;
        result.seen = bounded(error.what());
    }
    result.passed = show.passed();
    result.steps = std::max(result.steps, result.passed + (result.status == Status::failed ? 1 : 0));
    if (result.status == Status::failed) {
        result.step = "step " + std::to_string(result.passed + 1) + " of " + std::to_string(result.steps);
        result.after = bounded(show.last_act());
    }
    if (result.status == Status::passed) {
        try {
            advise_on(show, scene.name);
        } catch (const std::exception& error) {
            result.notes.push_back("an advice check could not be made: " + bounded(error.what()));
        }
        for (const std::string& advice : show.advice())
            result.advice.push_back(bounded(advice));
        result.advice_checks = show.advice_checks();
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    return result;
}

void write_all(int fd, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The worker, just forked: it ends with its parent, says nothing on the screen, plays, reports on
// `out`, and leaves nothing behind.
[[noreturn]] void work(const Job& job, int out, pid_t grader)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // cannot fail for a valid signal
    if (getppid() != grader)
        _exit(1);
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // as in run_all
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        std::signal(sig, SIG_DFL);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {0, 1, 2})
        dup2(null, fd);
    // Read once, at the first wait of the harness: each step's deadline, and no more than a sleep of
    // the program's beyond it.
    double factor = (patience_factor() * step_seconds + sleeps_for(job)) / 30;
    setenv("POSIX_DEMOS_PATIENCE", std::to_string(factor).c_str(), 1);
    std::string report;
    try {
        report = nlohmann::json(play(job)).dump();
    } catch (const std::exception& error) {
        report = nlohmann::json(Result{.name = tour::scenes[job.scene].name,
                                    .path = job.path,
                                    .status = Status::failed,
                                    .seen = bounded(error.what())})
                     .dump();
    }
    sweep();
    write_all(out, report);
    _exit(0);
}

struct Worker {
    std::size_t job;
    pid_t pid;
    int out;
    std::string report;
    Clock::time_point deadline;
};

void end_worker(Worker& worker, std::vector<Result>& results, const Job& job, bool timed_out, double limit)
{
    if (timed_out)
        kill(worker.pid, SIGKILL);
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) { }
    close(worker.out);
    Result& result = results[worker.job];
    try {
        if (timed_out)
            throw std::runtime_error("timed out");
        result = nlohmann::json::parse(worker.report).get<Result>();
    } catch (const std::exception&) {
        result.status = Status::failed;
        result.path = job.path;
        result.seen = timed_out ? "its checks did not end within " + std::to_string(static_cast<int>(limit)) +
                " seconds: it was stopped"
                                : "its checks ended without a result";
    }
}

}  // namespace

std::vector<Result> run_all(const std::vector<Job>& jobs, int at_once, const Progress& progress)
{
    // Orphans of a program come to the grader, not to init, so that nothing escapes the sweep.
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // cannot fail on a kernel that has it (3.4 and later)
    struct sigaction stop { };
    stop.sa_handler = note_stop;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &stop, nullptr);

    std::vector<Result> results(jobs.size());
    std::vector<Stage> stages(jobs.size(), Stage::waiting);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        results[k].name = tour::scenes[jobs[k].scene].name;
        results[k].path = jobs[k].path;
    }
    std::vector<Worker> workers;
    std::size_t next = 0;
    pid_t grader = getpid();
    while ((next < jobs.size() || !workers.empty()) && stop_signal == 0) {
        while (next < jobs.size() && static_cast<int>(workers.size()) < at_once) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe");
            double limit = seconds_for(jobs[next]);
            pid_t pid = fork();
            if (pid < 0)
                throw std::runtime_error("fork");
            if (pid == 0) {
                close(ends[0]);
                work(jobs[next], ends[1], grader);
            }
            close(ends[1]);
            auto deadline = Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
            workers.push_back({next, pid, ends[0], {}, deadline});
            stages[next] = Stage::running;
            progress(results, stages, jobs.size());
            ++next;
        }
        std::vector<pollfd> fds;
        fds.reserve(workers.size());
        for (const Worker& worker : workers)
            fds.push_back({worker.out, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            throw std::runtime_error("poll");
        for (std::size_t k = workers.size(); k-- > 0;) {
            Worker& worker = workers[k];
            bool ended = false;
            if (fds[k].revents != 0) {
                char buffer[65536];
                ssize_t got = read(worker.out, buffer, sizeof buffer);
                if (got > 0)
                    worker.report.append(buffer, static_cast<std::size_t>(got));
                ended = got == 0 || (got < 0 && errno != EINTR);
            }
            bool late = !ended && Clock::now() > worker.deadline;
            if (!ended && !late)
                continue;
            end_worker(worker, results, jobs[worker.job], late, seconds_for(jobs[worker.job]));
            stages[worker.job] = Stage::done;
            std::size_t just_done = worker.job;
            workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(k));
            std::vector<pid_t> busy;
            busy.reserve(workers.size());
            for (const Worker& other : workers)
                busy.push_back(other.pid);
            sweep(busy);
            progress(results, stages, just_done);
        }
    }
    if (stop_signal != 0) {
        for (Worker& worker : workers)
            kill(worker.pid, SIGKILL);
        sweep();
        static const char note[] = "\n[check] stopped; every program it started has been ended.\n";
        (void)!write(2, note, sizeof note - 1);
        std::signal(stop_signal, SIG_DFL);
        std::raise(stop_signal);
    }
    return results;
}

void sweep(const std::vector<pid_t>& spare)
{
    auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::vector<pid_t> strays;
        for (pid_t child : demo::children_of(getpid()))
            if (std::find(spare.begin(), spare.end(), child) == spare.end())
                strays.push_back(child);
        if (strays.empty() || Clock::now() > until)
            return;
        for (pid_t child : strays) {
            for (pid_t below : demo::descendants_of(child))
                kill(below, SIGKILL);
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, WNOHANG);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace check
