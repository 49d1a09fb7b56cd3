// posix-demos step --explore: every schedule with few preemptions, depth first. Each run follows a
// prefix of choices, then goes on without preempting (the thread that went last goes on while it
// can, else the lowest-numbered that can); each choice it made past the prefix is a place where a
// later run tries each other thread that could have gone, as long as the choices so far make at
// most two preemptions. Most bugs of two or three threads need no more than that.

#include "explore.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "text.hpp"
#include "told.hpp"

namespace demo::step {

namespace {

// Most preemptions per schedule. A choice counts as one when the thread that went last could have
// gone on but another was picked.
constexpr int preemption_bound = 2;
constexpr long default_limit = 2000;
// default_limit caps the number of runs when limit is not positive; default_steps caps one run
// when most_steps is negative.
constexpr long default_steps = 2000;
// Wall-clock budget for all runs together, checked only before each run starts, so the last run
// may end after it.
constexpr double most_seconds = 50;

// One scheduling point of a run: every thread that could go, the one picked, and the one that went
// before (0 at the first point).
struct Decision {
    std::vector<int> options;  // thread numbers that could go
    int chosen = 0;
    int last = 0;  // the thread that went before
};

// outcome is the key under which explore groups runs, so runs that print the same lines and end
// alike count as one outcome even if their schedules differ.
struct Result {
    std::string outcome;  // what the outcome is, in words; also its key
    bool deadlock = false;
    std::vector<Step> steps;
    std::vector<Decision> decisions;
    bool strayed = false;  // the prefix could not be followed
};

// A switch counts as a preemption only if there was a previous thread and it was still among the
// options. For example, with last 1 and options {1,2}, choosing 2 preempts; with options {2,3}, it
// does not, since thread 1 could not go on.
bool preempts(const Decision& d, int choice)
{
    return d.last != 0 && choice != d.last &&
        std::find(d.options.begin(), d.options.end(), d.last) != d.options.end();
}

// Runs the program once under the stepped scheduler. Each time no thread is running, it records a
// decision, taking choices from prefix and then the default that does not preempt. It ends with an
// outcome text: the end status or the deadlock report, followed by the lines the threads printed.
Result one_run(const Launch& launch, const std::vector<int>& prefix, long most_steps)
{
    Result result;
    Run run(launch);
    std::string prints;
    int last = 0;
    bool signalled_last = false;
    for (;;) {
        // settle returns false once the process has finished or been reaped, which is the normal
        // end of this loop.
        if (!run.settle())
            break;
        // Checked before choosing, so a run makes at most most_steps steps, a sent signal counting
        // as one; with 0 the program is cut off at its first choice.
        if (static_cast<long>(result.steps.size()) >= most_steps) {
            result.outcome =
                "the program still runs after " + std::to_string(most_steps) + " steps (cut off)\n" + prints;
            run.finish(true);
            return result;
        }
        std::vector<std::size_t> ready = run.ready_threads(true);
        if (ready.empty()) {
            // With nothing ready, one SIGINT is tried if the program handles it. signalled_last
            // keeps a second one from being sent before some thread has gone.
            if (run.handles(SIGINT) && !signalled_last) {
                run.send(SIGINT);
                result.steps.push_back(signal_step(SIGINT));
                signalled_last = true;
                continue;
            }
            // Otherwise every live thread is listed with what holds it, so deadlocks in which
            // threads wait on different things become different outcomes.
            result.deadlock = true;
            result.outcome = "deadlock:\n";
            for (std::size_t i = 0; i < run.threads().size(); ++i)
                if (run.threads()[i].state != State::ended)
                    result.outcome +=
                        "  " + thread_name(run.threads()[i].number) + ": " + standing(run, i) + "\n";
            result.outcome += prints;
            run.finish(true);
            return result;
        }
        signalled_last = false;
        Decision decision;
        for (std::size_t i : ready)
            decision.options.push_back(run.threads()[i].number);
        decision.last = last;
        std::size_t depth = result.decisions.size();
        int choice = 0;
        // The first prefix.size() decisions replay choices from an earlier run. If the choice is
        // not among the options now, the run no longer matches that schedule and is dropped.
        if (depth < prefix.size()) {
            choice = prefix[depth];
            if (std::find(decision.options.begin(), decision.options.end(), choice) ==
                decision.options.end()) {
                result.strayed = true;
                run.finish(true);
                return result;
            }
        } else {
            // Past the prefix, the last thread goes on if it can, else the first option;
            // ready_threads lists indexes in ascending order, so that is the lowest thread number.
            bool goes_on =
                std::find(decision.options.begin(), decision.options.end(), last) != decision.options.end();
            choice = goes_on ? last : decision.options.front();
        }
        decision.chosen = choice;
        result.decisions.push_back(decision);
        // Thread numbers are indexes plus one, as read_slots sets them.
        auto index = static_cast<std::size_t>(choice - 1);
        result.steps.push_back(step_of(run, index));
        const Thread& t = run.threads()[index];
        // A print's text is taken before the thread goes, so the outcome lists prints in schedule
        // order, one line each, with a trailing newline dropped.
        if (t.state == State::parked && t.op == Op::print) {
            std::string line = t.text;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            prints += "  " + thread_name(t.number) + ": " + text::escaped(line) + "\n";
        }
        last = choice;
        run.go(index);
    }
    // The program's output is discarded: only the end status and the recorded prints make up the
    // outcome.
    Outcome end = run.finish(false);
    (void)run.take_output();
    std::string status =
        end.killed ? "killed by signal " + std::to_string(end.value) : "status " + std::to_string(end.value);
    result.outcome = "the program ends, " + status + ":\n" + prints;
    return result;
}

// Writes n with thousands separators and a singular or plural noun, for example 12345 becomes
// "12,345 schedules".
std::string count_of(std::size_t n, const char* one, const char* many)
{
    std::string digits = std::to_string(n);
    // Inserts commas from the right: for "1234567", at positions 4 and then 1, giving "1,234,567".
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits + " " + (n == 1 ? one : many);
}

}  // namespace

int explore(
    const Launch& launch, const std::string& program, long limit, long most_steps, const std::string& save)
{
    // Runs get no terminal and no input pipe, so the program is given nothing typed.
    Launch quiet = launch;
    quiet.output_terminal = false;
    quiet.input_pipe = false;
    limit = limit > 0 ? limit : default_limit;
    most_steps = most_steps >= 0 ? most_steps : default_steps;
    auto started = std::chrono::steady_clock::now();

    struct Seen {
        std::size_t count = 0;
        std::size_t order = 0;
        bool deadlock = false;
        std::vector<Step> steps;
    };
    std::map<std::string, Seen> outcomes;
    // Stack of prefixes still to run, starting with the empty one, the default schedule; taking
    // from the back makes the search depth first.
    std::vector<std::vector<int>> pending{{}};
    long runs = 0;
    bool complete = true;
    while (!pending.empty()) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (runs >= limit || seconds > most_seconds) {
            complete = false;
            break;
        }
        std::vector<int> prefix = std::move(pending.back());
        pending.pop_back();
        Result result = one_run(quiet, prefix, most_steps);
        ++runs;
        if (result.strayed)
            continue;  // the program chose differently this time (time, input): not a schedule of ours
        // order records when an outcome first appeared (1 for the first), so outcomes are listed
        // in the order found rather than in the map's alphabetical order. The steps kept are those
        // of the first schedule that reached it.
        Seen& seen = outcomes[result.outcome];
        if (seen.count++ == 0) {
            seen.order = outcomes.size();
            seen.deadlock = result.deadlock;
            seen.steps = result.steps;
        }
        // Each choice past the prefix, taken otherwise.
        int preemptions = 0;
        for (std::size_t d = 0; d < result.decisions.size(); ++d) {
            const Decision& decision = result.decisions[d];
            // Only choices past the prefix branch, since those inside it were branched by the run
            // that made the prefix. Alternatives are pushed in reverse so the lowest-numbered one
            // is popped first.
            if (d >= prefix.size())
                for (auto other = decision.options.rbegin(); other != decision.options.rend(); ++other) {
                    // The bound counts preemptions in the choices before d plus this alternative's
                    // own; with two already made, only alternatives that do not preempt are
                    // queued.
                    if (*other == decision.chosen ||
                        preemptions + (preempts(decision, *other) ? 1 : 0) > preemption_bound)
                        continue;
                    // The new prefix is the choices before d followed by the alternative; the run
                    // then goes on by default from there.
                    std::vector<int> next;
                    for (std::size_t k = 0; k < d; ++k)
                        next.push_back(result.decisions[k].chosen);
                    next.push_back(*other);
                    pending.push_back(std::move(next));
                }
            // Each chosen preemption counts towards the bound for every later decision of this
            // run.
            preemptions += preempts(decision, decision.chosen) ? 1 : 0;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::vector<std::pair<std::string, Seen*>> listed;
    listed.reserve(outcomes.size());
    for (auto& [outcome, seen] : outcomes)
        listed.emplace_back(outcome, &seen);
    std::sort(listed.begin(), listed.end(),
        [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    std::size_t columns = text::terminal_width(1);
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.1f s", seconds);
    std::string head = text::escaped(program) + ": " +
        count_of(static_cast<std::size_t>(runs), "schedule", "schedules") + " run in " + timing + ", " +
        (complete ? "every one" : "not all") + " with at most " + std::to_string(preemption_bound) +
        " preemptions" + (complete ? "" : " (stopped at the limit of runs or time: give a larger LIMIT)") +
        "; " + count_of(listed.size(), "outcome", "distinct outcomes") + ":";
    for (const std::string& line : text::wrapped(head, columns))
        std::printf("%s\n", line.c_str());
    // Without --save, the schedules go to a folder of their own under the temporary one.
    std::string stem = save;
    if (stem.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string folder =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/posix-demos-step-XXXXXX";
        // If no folder can be made, stem stays empty, keep_schedule_file gets an empty name, and
        // the replay line is printed only when it returns a path.
        if (mkdtemp(folder.data()) != nullptr)
            stem = folder + "/outcome";
    }
    bool deadlocked = false;
    std::size_t n = 0;
    for (auto& [outcome, seen] : listed) {
        ++n;
        deadlocked = deadlocked || seen->deadlock;
        std::printf(
            "\n%zu. %s: %s", n, count_of(seen->count, "schedule", "schedules").c_str(), outcome.c_str());
        std::string path =
            keep_schedule_file(stem.empty() ? "" : stem + "." + std::to_string(n), seen->steps, program);
        // The command whole, to be copied.
        if (!path.empty())
            std::printf("   replay: posix-demos step --replay %s %s\n", text::escaped(path).c_str(),
                text::escaped(program).c_str());
    }
    std::printf("\n");
    for (const std::string& line :
        text::wrapped("Each thread runs alone from one synchronisation call to the next, "
                      "so the work between two calls (a loop of ten million additions) "
                      "is one step: only the order of the calls is explored.",
            columns))
        std::printf("%s\n", line.c_str());
    if (text::finish_output("posix-demos step") != 0)
        return 1;
    // The exit status is 3 when any outcome was a deadlock, 1 when the output could not be
    // finished, else 0.
    return deadlocked ? 3 : 0;
}

}  // namespace demo::step
