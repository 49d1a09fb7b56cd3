// The semaphore scenes: a binary gate, a counting semaphore drained, a post from a handler.

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "proc.hpp"
#include "scenes.hpp"
#include "screen.hpp"
#include "staging.hpp"

namespace tour {

// Three scenes play semaphore programs against a Show. Each narrates what to watch, starts its
// program through Staged, drives it with Enter or Ctrl-C, and turns every promised line, silence,
// kernel view and ending into a step through need. Staged kills and reaps the program when it
// leaves scope, so a step that throws still leaves nothing running. show_view waits until the
// kernel's snapshot of the process holds the listed Shows before it prints the excerpt and checks
// them.
void enter_gate(Show& show)
{
    const std::string hello = "Hello from da thread!";
    show.narrate(
        "A worker prints \"Hello from da thread!\" over and over, taking a binary semaphore around each "
        "line. The first Enter takes the semaphore away from it: watch the greetings stop. The second "
        "Enter gives it back and they resume; the third ends the program.");
    // The worker prints as fast as it can, so only six of its lines are shown between two of the
    // tour's; the rest are counted by the relay.
    show.limit(6);
    Staged gate(show, "enter_gate");
    show.need(gate->await_line("Starting thread, semaphore is unlocked."));
    show.need(gate->await_line(hello));
    pause_for(milliseconds(400));  // long enough to see the greetings pour
    show.act("presses Enter");
    gate->type("\n");
    show.need(gate->await_line("Semaphore locked."));
    show.act("waits a second, watching for greetings");
    // Any greeting within this second fails the step, which is what proves the worker is stuck in
    // sem_wait rather than merely slow.
    show.need(gate->silent_for(milliseconds(1000)));
    show.act("none came: the worker is blocked in sem_wait");
    show_view(show, gate->pid(), {demo::Part::threads}, {waits_on("semaphore")});
    show.act(
        "the worker waits on the program's variable semaphore; the main thread waits for the next Enter");
    show.act("presses Enter");
    gate->type("\n");
    show.need(gate->await_line("Semaphore unlocked."));
    show.need(gate->await_line(hello));
    pause_for(milliseconds(300));
    show.act("presses Enter");
    gate->type("\n");
    gate.need_end(demo::exited(0));

    std::vector<std::string> lines = gate->lines();
    auto locked = std::find(lines.begin(), lines.end(), "Semaphore locked.");
    auto unlocked = std::find(lines.begin(), lines.end(), "Semaphore unlocked.");
    // unlocked == locked + 1 demands no line at all between the two messages; if "Semaphore
    // locked." sat at index 40 and "Semaphore unlocked." at 43, the failure would report 2 lines.
    show.need(!lines.empty() && lines[0] == "Starting thread, semaphore is unlocked." &&
            locked != lines.end() && unlocked == locked + 1,
        "between \"Semaphore locked.\" and \"Semaphore unlocked.\" it printed " +
            std::to_string(unlocked - locked - 1) + " lines");
    // Counts only exact greetings, so the opening line and the two lock messages never add to
    // either count.
    long long before = std::count(lines.begin(), locked, hello);
    long long after = std::count(unlocked, lines.end(), hello);
    show.narrate(format("Seen: %s greetings before the lock, none while it was held, %s after; status 0.",
        grouped(before).c_str(), grouped(after).c_str()));
}

void permit_drain(Show& show)
{
    show.narrate(
        "A counting semaphore starts with ten permits, and the program takes one as many times as its "
        "argument says. Ten takes succeed at once. The eleventh blocks for good: no other thread is "
        "there to give a permit back. It never prints anything.");
    {
        // In a block of its own, so this run is ended, reaped and its on_stage slot freed before
        // the eleven-take run is staged.
        Staged drain(show, "permit_drain", {.args = {"10"}});
        drain.need_end(demo::exited(0));
        show.need(drain->output().empty(), "it printed" + printed(*drain));
    }
    show.narrate("Seen: ten takes, ended at once, silently, with status 0.");
    Staged drain(show, "permit_drain", {.args = {"11"}});
    // Blocked first, then a further 700 ms of silence, so the view below is taken while the
    // eleventh take is truly stuck.
    show.need(drain->await_blocked());
    show.need(drain->silent_for(milliseconds(700)));
    show_view(show, drain->pid(), {demo::Part::heading, demo::Part::threads},
        {is_in(demo::State::sleeping), waits_on("semaphore")});
    show.act("asleep in its eleventh sem_wait, on the program's semaphore s, using no processor");
    show.act("presses Ctrl-C");
    drain->interrupt();
    // With no handler for SIGINT, the program is ended by the signal itself rather than by exit.
    drain.need_end(demo::killed_by(SIGINT));
    show.need(drain->output().empty(), "it printed" + printed(*drain));
    show.narrate("Seen: eleven takes blocked, silently, until Ctrl-C ended the program with SIGINT.");
}

void interrupt_release(Show& show)
{
    show.narrate(
        "A worker waits on a semaphore that starts empty, and the main thread ends itself with "
        "pthread_exit: the process lives on, silent. Ctrl-C runs a handler that posts the semaphore; "
        "watch the worker print its one line and the process end with status 0.");
    Staged release(show, "interrupt_release");
    pid_t pid = release->pid();
    // The main thread, once it has ended, shows as a zombie while the worker lives on.
    show.need(release->await_caught(SIGINT));
    show.need(release->await_until(
        "ended its main thread", [&] { return demo::state_of(pid).state == demo::State::zombie; }));
    show.need(release->silent_for(milliseconds(700)));
    show_view(show, pid, {demo::Part::threads}, {a_thread_has_ended(), waits_on("semaphore")});
    show.act("the main thread has ended; the worker lives on, waiting on the semaphore s");
    show.act("presses Ctrl-C");
    release->interrupt();
    show.need(release->await_line("I had to wait until your signal released me!"));
    // Thrown after the line has been checked; leaving scope still kills the process, which would
    // otherwise wait forever.
    if (demo::thread_sanitized())
        throw Skipped{
            "the line came, but the end can't come: ThreadSanitizer's runtime keeps a thread of its "
            "own, so the process never loses its last thread"};
    release.need_end(demo::exited(0));
    // After the ending, the whole output must be exactly this one line, nothing printed before the
    // interrupt.
    need_lines(show, *release, {"I had to wait until your signal released me!"});
    show.narrate("Seen: silence until the interrupt, then the one line and status 0.");
}

}  // namespace tour
