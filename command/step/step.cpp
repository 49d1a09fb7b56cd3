// posix-demos step [--seed N | --replay FILE] [--save FILE] [--steps N] [--explore [LIMIT]] PROGRAM
// [ARGS...]: runs a program one thread at a time, stopping each thread before each synchronisation
// call, and lets the learner (or a seeded chooser, or a saved schedule) say who goes next.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "../commands.hpp"
#include "../preloadable.hpp"
#include "explore.hpp"
#include "installed.hpp"
#include "run.hpp"
#include "text.hpp"
#include "told.hpp"

// The watch level (--watch VARIABLE: each load and store of one variable, under the processor's
// watchpoints) is the step_watch library beside this file, which defines POSIX_DEMOS_STEP_WATCH for
// what links it; without it, --watch is refused.
#ifdef POSIX_DEMOS_STEP_WATCH
#include "watch.hpp"
#endif

namespace demo::step {

namespace {

// Prints the reason after the command's name on standard error and gives status 1, the status for
// a run that could not start or a file that could not be read.
int refuse(const std::string& why)
{
    std::fprintf(stderr, "posix-demos step: %s\n", why.c_str());
    return 1;
}

void usage(std::FILE* to)
{
    std::fputs(
        "usage: posix-demos step [--seed N | --replay FILE] [--save FILE] [--steps N] PROGRAM [ARGS...]\n"
        "       posix-demos step --explore [LIMIT] [--save FILE] PROGRAM [ARGS...]\n"
        "       posix-demos step --watch VARIABLE [--seed N | --replay FILE] [--save FILE] PROGRAM "
        "[ARGS...]\n",
        to);
}

// The program's output, line by line, escaped, as it comes; a line not finished yet waits.
class Relay {
public:
    // Prints each finished line escaped and keeps the rest: add("ab\ncd") prints "ab" and keeps
    // "cd" until a newline or flush() comes.
    void add(const std::string& bytes)
    {
        pending_ += bytes;
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::printf("%s\n", text::escaped(pending_.substr(0, end)).c_str());
            pending_.erase(0, end + 1);
        }
    }
    // Called once after the program has ended, so an unfinished last line is still printed, on a
    // line of its own.
    void flush()
    {
        if (!pending_.empty())
            std::printf("%s\n", text::escaped(pending_).c_str());
        pending_.clear();
    }

private:
    std::string pending_;
};

// person chooses by keys, seeded draws from an mt19937, replay follows a parsed schedule.
enum class Chooser { person, seeded, replay };

struct Options {
    Chooser chooser = Chooser::person;
    unsigned long seed = 0;
    std::string replay, save, watch;
    // Read whole in step_main, then parsed by stepped() or handed to the watch level.
    std::string schedule;  // the text of the file replayed
    // -1 when --steps is not given; stepped() then uses no limit for a person and 10000 otherwise.
    long most_steps = -1;
    bool explore = false;
    // Set only when a number follows --explore, and passed on to explore().
    long limit = 0;
    std::string program;
};

// The terminal's settings before step changed them, for a signal that ends step to give back.
termios terminal_before{};
// Set only while the terminal really is in raw mode, so the handler restores only what was
// changed; volatile sig_atomic_t because a signal handler reads it.
volatile std::sig_atomic_t terminal_changed = 0;

// After restoring, it puts back the default action and raises the signal again, so step ends by
// that same signal, with the status a shell expects.
void give_terminal_back(int signal_number)
{
    if (terminal_changed != 0)
        tcsetattr(0, TCSANOW, &terminal_before);  // async-signal-safe; nothing better to do if it fails
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The person at the terminal: keys one at a time, not echoed. Ctrl-C still ends step and the program
// (both in the terminal's foreground), and the terminal gets its settings back.
class Keys {
public:
    Keys()
    {
        // When standard input is not a terminal, tcgetattr fails: nothing changes and active_
        // stays false.
        if (tcgetattr(0, &saved_) == 0) {
            // Copied before the handlers go in, so a handler always has settings to restore.
            terminal_before = saved_;
            termios raw = saved_;
            // Only canonical mode and echo go off; ISIG stays on, so Ctrl-C still raises SIGINT.
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            // VMIN 1 with VTIME 0: read() returns as soon as a single byte arrives.
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            // The handlers go in before the terminal changes, so a signal that comes right after
            // the change still restores it.
            for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
                std::signal(signal_number, give_terminal_back);  // cannot fail for these
            active_ = tcsetattr(0, TCSANOW, &raw) == 0;
            terminal_changed = active_ ? 1 : 0;
        }
    }
    ~Keys()
    {
        terminal_changed = 0;
        if (active_)
            tcsetattr(0, TCSANOW, &saved_);  // nothing better to do if the terminal is gone
    }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;
    // A key, or 0 when none came within `ms`; -1 at the end of input.
    static int next(int ms)
    {
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, ms) <= 0)
            return 0;
        char key = 0;
        ssize_t got = read(0, &key, 1);
        // The unsigned char cast keeps bytes above 127 positive, so none of them can be mistaken
        // for -1.
        return got == 1 ? static_cast<unsigned char>(key) : -1;
    }

private:
    termios saved_{};
    bool active_ = false;
};

// Numbers 1 to 9 give their digit, then letters: 10 gives 'a', 12 gives 'c'.
char key_of(int number)
{
    return number <= 9 ? static_cast<char>('0' + number) : static_cast<char>('a' + number - 10);
}

void show_threads(Run& run, std::size_t columns)
{
    for (std::size_t i = 0; i < run.threads().size(); ++i) {
        const Thread& t = run.threads()[i];
        if (t.state == State::ended || t.state == State::unused)
            continue;
        // An outside call does not count here, so a thread in one shows no key.
        bool can = run.ready(i, false);
        std::string line = std::string("  ") + (can ? key_of(t.number) : ' ') + "  " + thread_name(t.number);
        // The name column is padded to 15 characters so the standings line up.
        line.resize(std::max<std::size_t>(line.size(), 15), ' ');
        line += standing(run, i);
        std::printf("%s\n", text::fitted(line, columns).c_str());
    }
}

// The step just taken, as a line of the run: "   4  thread 3    lock `mutex1`".
void show_step(long number, Run& run, std::size_t index, std::size_t columns)
{
    // The step number is right-aligned in 5 columns, and the name is padded to 18 characters
    // before the call.
    char head[32];
    std::snprintf(head, sizeof head, "%5ld  ", number);
    std::string line = head + thread_name(run.threads()[index].number);
    line.resize(std::max<std::size_t>(line.size(), 18), ' ');
    line += next_call(run, index);
    std::printf("%s\n", text::fitted(line, columns).c_str());
}

// A killed program is named by its signal's abbreviation (9 gives "killed by SIGKILL"), or by the
// number when the signal has none.
std::string status_words(const Outcome& outcome)
{
    if (!outcome.killed)
        return "status " + std::to_string(outcome.value);
    const char* name = sigabbrev_np(outcome.value);
    return std::string("killed by SIG") + (name != nullptr ? name : std::to_string(outcome.value).c_str());
}

// Each turn settles the program, relays its output, then lets the chooser pick a thread or a
// SIGINT. Returns 1 when a replay no longer fits, 3 on deadlock and 4 when stopped early;
// otherwise it returns the program's own status.
int stepped(const Options& options, const Launch& launch)
{
    std::vector<Step> script;
    // Parsed before the program starts, so a bad schedule is refused without running it.
    if (options.chooser == Chooser::replay) {
        std::string why;
        if (!parse_schedule(options.schedule, script, why))
            return refuse(text::escaped(options.replay) + ": " + why);
    }
    bool person = options.chooser == Chooser::person;
    std::size_t columns = text::terminal_width(1);
    Launch how = launch;
    // A terminal for output only when step's own output is one, so the program buffers as it would
    // there.
    how.output_terminal = isatty(1) != 0;
    // Only a person can press e, which feeds this pipe through type_enter().
    how.input_pipe = person;
    std::unique_ptr<Keys> keys;
    // Only the person chooser reads keys; the others never touch standard input.
    if (person)
        keys = std::make_unique<Keys>();
    Run run(how);
    // Same seed, same program, same choices; the other choosers never draw.
    std::mt19937 chooser(static_cast<std::mt19937::result_type>(options.seed));
    Relay relay;
    std::vector<Step> taken;
    // --steps 5 gives 5; a person without --steps has no limit; seeded and replay stop at 10000,
    // so a program that never ends still stops, with result 4.
    long most = options.most_steps >= 0 ? options.most_steps : person ? -1 : 10000;
    int last = 0;  // the number of the thread chosen last
    bool signalled_last = false;
    int result = 0;
    std::string ending;
    for (;;) {
        // False once the program has ended or main has returned; the output is taken first, so its
        // last lines are still shown.
        bool going = run.settle();
        relay.add(run.take_output());
        if (!going)
            break;
        // Checked before choosing: with a limit of 5, step stops once 5 steps are taken, before a
        // sixth.
        if (most >= 0 && static_cast<long>(taken.size()) >= most) {
            ending = "stopped after " + std::to_string(most) + " steps (--steps): the program had not ended";
            result = 4;
            break;
        }
        // For seeded and replay, a thread in an outside call counts as ready and go() waits for
        // it; a person instead keeps reading keys meanwhile.
        std::vector<std::size_t> ready = run.ready_threads(!person);
        std::fflush(stdout);
        // A schedule that ends where nobody can go led to a deadlock: told below, as any.
        if (options.chooser == Chooser::replay && (taken.size() < script.size() || !ready.empty())) {
            if (taken.size() >= script.size()) {
                ending = "the schedule ended at step " + std::to_string(taken.size()) +
                    ", and the program had not: it no longer fits the program";
                result = 1;
                break;
            }
            const Step& want = script[taken.size()];
            // Thread 0 marks a signal line, as parse_schedule and signal_step write it.
            if (want.thread == 0) {
                run.send(SIGINT);
                taken.push_back(want);
                std::printf("%5zu  SIGINT sent\n", taken.size());
                continue;
            }
            auto index = static_cast<std::size_t>(want.thread - 1);
            // Outside calls count as ready here, as they did when seeded runs recorded them.
            bool fits = index < run.threads().size() && run.ready(index, true);
            if (fits) {
                Step here = step_of(run, index);
                // The verb must match; the objects match when equal or when either is "-": the
                // schedule's "2 lock m" fits the program's "2 lock -".
                fits = here.verb == want.verb &&
                    (here.object == want.object || here.object == "-" || want.object == "-");
                if (!fits) {
                    ending = "the replay no longer fits the program at step " +
                        std::to_string(taken.size() + 1) + ": the schedule has " + schedule_line(want) +
                        ", the program " + schedule_line(here);
                }
            } else {
                ending = "the replay no longer fits the program at step " + std::to_string(taken.size() + 1) +
                    ": the schedule has " + schedule_line(want) + ", but " + thread_name(want.thread) +
                    (index < run.threads().size() ? " can't go: " + standing(run, index) : " does not exist");
            }
            if (!fits) {
                result = 1;
                break;
            }
            // The program's own step is recorded, so a schedule saved now carries the names seen
            // in this run.
            taken.push_back(step_of(run, index));
            show_step(static_cast<long>(taken.size()), run, index, columns);
            std::fflush(stdout);
            run.go(index);
            last = want.thread;
            continue;
        }
        if (ready.empty()) {
            bool outside = std::any_of(run.threads().begin(), run.threads().end(),
                [](const Thread& t) { return t.state == State::outside; });
            // Polls keys for 50 ms, then loops to settle again, so an outside call that comes back
            // is noticed.
            if (person && outside) {
                // Someone reads input or sleeps: keys still work meanwhile.
                int key = Keys::next(50);
                if (key == 'q' || key == -1) {
                    ending = "stopped: you quit";
                    result = 4;
                    break;
                }
                if (key == 'e')
                    run.type_enter();
                continue;
            }
            // signalled_last allows one SIGINT per stretch where nobody can go; it is cleared only
            // when a thread goes, so a handler that releases no one leads to the deadlock report
            // instead of a loop.
            if (run.handles(SIGINT) && !signalled_last) {
                if (person) {
                    std::printf("No thread can go; SIGINT would run the program's handler.\n");
                    show_threads(run, columns);
                    std::printf("  i: send SIGINT · q: quit\n");
                    std::fflush(stdout);
                    int key = 0;
                    // Waits only for i, q or the end of input; any other key is ignored.
                    while (key != 'i' && key != 'q' && key != -1)
                        key = Keys::next(-1);
                    if (key != 'i') {
                        ending = "stopped: you quit";
                        result = 4;
                        break;
                    }
                }
                run.send(SIGINT);
                // Recorded as a thread-0 step, so a replay sends it at the same point.
                taken.push_back(signal_step(SIGINT));
                std::printf("%5zu  SIGINT sent: the handler runs\n", taken.size());
                signalled_last = true;
                continue;
            }
            // Deadlock: nobody can go, and nothing outside can change it.
            std::printf("Deadlock after %zu steps: no thread can go, and nothing outside can change that.\n",
                taken.size());
            show_threads(run, columns);
            if (run.handles(SIGINT))
                std::printf("  SIGINT's handler ran and released no one.\n");
            // Another signal's handler might: named, since step sends only SIGINT.
            for (int other = 1; other < 64; ++other)
                if (other != SIGINT && run.handles(other)) {
                    const char* name = sigabbrev_np(other);
                    std::printf("  A handler could still release them: the program handles SIG%s.\n",
                        name != nullptr ? name : "?");
                }
            // Written to --save, or else to a new temporary file; an empty path means writing
            // failed and no replay command is shown.
            std::string kept = keep_schedule_file(options.save, taken, options.program);
            // The command on a line of its own, whole, to be copied.
            if (!kept.empty())
                std::printf(
                    "The schedule that led here is kept; replay it:\n  posix-demos step --replay %s %s\n",
                    text::escaped(kept).c_str(), text::escaped(options.program).c_str());
            std::fflush(stdout);
            // The deadlocked program is killed, and returning 3 here skips the final report below.
            run.finish(true);
            return 3;
        }
        signalled_last = false;
        std::size_t chosen = ready.front();
        if (options.chooser == Chooser::seeded) {
            // The draw picks by remainder: with three threads ready, a draw of 7 picks ready[1].
            chosen = ready[chooser() % ready.size()];
        } else {
            std::printf("Step %zu: who goes next?\n", taken.size() + 1);
            show_threads(run, columns);
            // Enter repeats the last thread only when it can go now; last holds a thread number,
            // so its index is last - 1.
            bool again = last > 0 && run.ready(static_cast<std::size_t>(last - 1), false);
            std::string help = "  keys: the thread's number";
            if (again)
                help += " · Enter: " + thread_name(last) + " again";
            // i is offered only when SIGINT is not ignored, with words that depend on whether a
            // handler runs or the program ends.
            if (!run.ignores(SIGINT))
                help += run.handles(SIGINT) ? " · i: SIGINT (handler)" : " · i: SIGINT (ends it)";
            // e is offered only while some thread is outside in a read.
            bool reads = std::any_of(run.threads().begin(), run.threads().end(),
                [](const Thread& t) { return t.state == State::outside && t.op == Op::read; });
            if (reads)
                help += " · e: Enter for the program";
            help += " · q: quit";
            for (const std::string& line : text::wrapped(help, columns, "    "))
                std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            bool picked = false;
            // The loop leaves without a pick on quit or after a SIGINT; a key that names no ready
            // thread is ignored.
            while (!picked) {
                int key = Keys::next(-1);
                if (key == 'q' || key == -1) {
                    ending = "stopped: you quit";
                    result = 4;
                    break;
                }
                if (key == 'e') {
                    run.type_enter();
                } else if (key == 'i' && !run.ignores(SIGINT)) {
                    run.send(SIGINT);
                    taken.push_back(signal_step(SIGINT));
                    std::printf("%5zu  SIGINT sent\n", taken.size());
                    // A SIGINT counts as a step but moves no thread; the outer loop settles again.
                    break;
                } else if ((key == '\n' || key == '\r') && again) {
                    chosen = static_cast<std::size_t>(last - 1);
                    picked = true;
                } else {
                    for (std::size_t i : ready)
                        if (key == key_of(run.threads()[i].number)) {
                            chosen = i;
                            picked = true;
                        }
                }
            }
            // Here result is nonzero only when the person quit.
            if (!picked) {
                if (result != 0)
                    break;
                continue;
            }
        }
        // Recorded before go(), because step_of reads the call the thread stands at, which changes
        // once it goes.
        taken.push_back(step_of(run, chosen));
        show_step(static_cast<long>(taken.size()), run, chosen, columns);
        std::fflush(stdout);
        last = run.threads()[chosen].number;
        run.go(chosen);
    }
    // The program is killed only when step stopped it early.
    Outcome outcome = run.finish(result != 0);
    // Output written while finishing is relayed too, and then the unfinished tail.
    relay.add(run.take_output());
    relay.flush();
    // The program ended before the schedule's last step, so the replay counts as a mismatch.
    if (options.chooser == Chooser::replay && result == 0 && taken.size() < script.size()) {
        ending = "the program ended at step " + std::to_string(taken.size()) +
            ", and the schedule goes on to step " + std::to_string(script.size()) +
            ": it no longer fits the program";
        result = 1;
    }
    if (!outcome.attached && result == 0)
        std::printf("The program ran without the scheduler (it never reached its main under it): nothing was "
                    "stepped.\n");
    if (!ending.empty())
        std::printf("%s\n", ending.c_str());
    else
        std::printf("The program ended (%s) after %zu steps.\n", status_words(outcome).c_str(), taken.size());
    // Saved at the end only when --save is given; without it, a schedule is kept only on deadlock.
    if (!options.save.empty() && !keep_schedule_file(options.save, taken, options.program).empty())
        std::printf("The schedule is in %s.\n", text::escaped(options.save).c_str());
    if (text::finish_output("posix-demos step") != 0)
        return 1;
    if (result != 0)
        return result;
    // Mirrors the program's end the shell way: killed by SIGTERM (15) gives 143.
    return outcome.killed ? 128 + outcome.value : outcome.value;
}

}  // namespace

}  // namespace demo::step

int step_main(int argc, char* argv[])
{
    using namespace demo::step;
    Options options;
    int at = 1;
    // Accepts only a whole, non-negative decimal number that fits a long: "5x", "" and "-1" are
    // refused.
    auto number = [](const char* given, long& value) {
        char* end = nullptr;
        errno = 0;
        value = std::strtol(given, &end, 10);
        return errno == 0 && end != given && *end == '\0' && value >= 0;
    };
    for (; at < argc; ++at) {
        std::string_view word = argv[at];
        long value = 0;
        // --seed with no valid number falls to the unknown-option branch below and exits with
        // status 2.
        if (word == "--seed" && at + 1 < argc && number(argv[at + 1], value)) {
            options.chooser = Chooser::seeded;
            options.seed = static_cast<unsigned long>(value);
            ++at;
        } else if (word == "--replay" && at + 1 < argc) {
            options.chooser = Chooser::replay;
            options.replay = argv[++at];
        } else if (word == "--watch" && at + 1 < argc) {
            options.watch = argv[++at];
        } else if (word == "--save" && at + 1 < argc) {
            options.save = argv[++at];
        } else if (word == "--steps" && at + 1 < argc && number(argv[at + 1], value)) {
            options.most_steps = value;
            ++at;
        } else if (word == "--explore") {
            options.explore = true;
            // LIMIT is optional: the next word is taken only when it is a number, so the program's
            // name can follow --explore directly.
            if (at + 1 < argc && number(argv[at + 1], value)) {
                options.limit = value;
                ++at;
            }
        } else if (word == "--help" || word == "-h") {
            usage(stdout);
            return 0;
        } else if (word == "--") {
            ++at;
            break;
        } else if (word.starts_with("-")) {
            std::fprintf(stderr, "posix-demos step: unknown option or missing value: %s\n",
                text::escaped(word).c_str());
            usage(stderr);
            return 2;
        } else {
            // The first word that is not an option is the program; every word after it goes to the
            // program.
            break;
        }
    }
    if (at >= argc) {
        usage(stderr);
        return 2;
    }
    options.program = argv[at];
    if (options.chooser == Chooser::replay) {
        std::ifstream in(options.replay);
        if (!in)
            return refuse(text::escaped(options.replay) + ": " + std::strerror(errno));
        std::stringstream whole;
        whole << in.rdbuf();
        options.schedule = whole.str();
    }
#ifdef POSIX_DEMOS_STEP_WATCH
    // A lost update is a matter of loads and stores, which the watch level steps: unguarded_tally is
    // watched unless a schedule of synchronisation calls is asked for. A schedule the watch saved
    // names its variable, and is replayed under the watch.
    std::string variable = options.watch;
    if (variable.empty() && options.chooser == Chooser::replay)
        variable = watched_in(options.schedule);
    // The watch level runs when a variable is named or found in the schedule; without one, only
    // outside exploring and replaying, when watched_by_default says so.
    if (!variable.empty() ||
        (!options.explore && options.chooser != Chooser::replay &&
            watched_by_default(options.program, variable))) {
        WatchOptions watch;
        watch.program = options.program;
        for (int i = at + 1; i < argc; ++i)
            watch.args.emplace_back(argv[i]);
        watch.variable = variable;
        if (options.chooser == Chooser::seeded)
            watch.seed = options.seed;
        if (options.chooser == Chooser::replay) {
            watch.replay = options.schedule;
            watch.replay_name = options.replay;
        }
        watch.save = options.save;
        return run_watch(watch);
    }
#else
    if (!options.watch.empty()) {
        std::fprintf(stderr, "posix-demos step: --watch is not built into this posix-demos\n");
        return 2;
    }
#endif
    // The person chooser needs a terminal on both standard input and standard output; explore
    // needs neither.
    if (options.chooser == Chooser::person && !options.explore && (isatty(0) == 0 || isatty(1) == 0)) {
        std::fprintf(stderr, "posix-demos step: not at a terminal: let --seed N choose, or --replay FILE\n");
        return 2;
    }
    std::string why;
    std::string path = preloadable(argv[at], "scheduler", why);
    if (path.empty())
        return refuse(why);
    Launch launch;
    launch.path = path;
    for (int i = at + 1; i < argc; ++i)
        launch.args.emplace_back(argv[i]);
    try {
        std::string timescale = demo::timescale_path();
        // The scheduler is sought in the same folder as the timescale library: the path up to its
        // last '/' is kept, so "a/b/lib.so" gives "a/b/libscheduler.so".
        launch.scheduler = timescale.substr(0, timescale.rfind('/') + 1) + "libscheduler.so";
        if (access(launch.scheduler.c_str(), R_OK) != 0)
            return refuse("the scheduler library not found: looked for " + launch.scheduler);
        // Sleeps run faster where asked (the tests), and always while exploring: there the schedule,
        // not the clock, decides the order.
        const char* scale = std::getenv("POSIX_DEMOS_TIME_SCALE");
        // The value is not checked: a variable that is unset, unreadable or not positive gives 0,
        // and the clock is not scaled then.
        double value = scale != nullptr ? std::strtod(scale, nullptr) : 0;
        if (value > 0 || options.explore) {
            launch.timescale = timescale;
            // Exploring without the variable runs sleeps 1000 times faster.
            launch.time_scale = value > 0 ? value : 1000;
        }
    } catch (const std::exception& error) {
        return refuse(error.what());
    }
    try {
        if (options.explore)
            return explore(launch, options.program, options.limit, options.most_steps, options.save);
        return stepped(options, launch);
    } catch (const std::exception& error) {
        return refuse(error.what());
    }
}
