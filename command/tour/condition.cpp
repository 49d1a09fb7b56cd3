// The condition-variable scene: one thread waits, the other signals.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "scenes.hpp"
#include "screen.hpp"
#include "staging.hpp"

namespace tour {

namespace {

// The roles swapped: posix-demos step lets one thread run at a time, and seed 7 lets the second
// thread created take `lock` first, so it is the one that waits. Its lines are relayed as a
// program's are; shown at the screen only, never checked.
void replay_swapped_roles(Show& show)
{
    // The replay goes to the screen only and is never graded.
    show.narrate("The roles can swap: if the second thread takes the lock first, it is the one that waits. "
                 "posix-demos step runs one thread at a time and lets you choose who goes; replayed here, "
                 "posix-demos step --seed 7 wait_wake_handoff:");
    // step runs without a terminal and with standard input at its end, so it reads no keys and the
    // seed alone picks the order.
    Program step("posix-demos",
        {.args = {"step", "--seed", "7", "wait_wake_handoff"},
            .terminal = false,
            .input = demo::Stdin::Eof,
            .env = {{"POSIX_DEMOS_TIME_SCALE", "1000"}}});
    // The replay counts as ended only when step exits with status 0.
    bool ended = step.await_end() == demo::exited(0);
    std::string told = step.output();
    // The output is relayed whatever the outcome, so when the replay fails, the learner sees
    // step's own lines saying why.
    relay(show, told);
    // The replay counts as shown only if step's output has thread 3 printing the waiting line;
    // otherwise the fallback narration points to the lines relayed above.
    if (ended && told.find("thread 3   print \"Waiting on condition variable cond1\"") != std::string::npos)
        show.narrate(
            "Seen: thread 3, created second, waited on cond1 and thread 2 signalled it. Try other orders "
            "yourself with posix-demos step wait_wake_handoff, or see them all with --explore.");
    else
        show.narrate("(posix-demos step could not replay that order here; the lines above say why.)");
}

}  // namespace

void wait_wake_handoff(Show& show)
{
    show.narrate(
        "Two threads run foo, one second apart. The first takes the lock, marks done and waits on the "
        "condition variable cond1; the second finds done changed and signals cond1, which wakes the "
        "first. Watch the one-second gap between \"Waiting\" and \"Signaling\".");
    Staged handoff(show, "wait_wake_handoff");
    show.need(handoff->await_line("Waiting on condition variable cond1"));
    // The clock starts just after the wait line, and the gap is measured to the signal line. The
    // narration shows it to one decimal, so 1.02 seconds becomes "1.0".
    auto waiting = Clock::now();
    show_view(show, handoff->pid(), {demo::Part::threads}, {waits_on("condition variable")});
    show.act("the first thread sleeps inside cond1 until the second signals it");
    show.need(handoff->await_line("Signaling condition variable cond1"));
    double gap = std::chrono::duration<double>(Clock::now() - waiting).count();
    handoff.need_end(demo::exited(0));
    std::vector<std::string> lines = handoff->lines();
    // Three or four lines: the wait, the signal, then one or two "Returning thread". The size
    // check comes first, so back() is only reached on output that is not empty, and the final
    // newline shows that no line was cut off.
    show.need(lines.size() >= 3 && lines.size() <= 4 && lines[0] == "Waiting on condition variable cond1" &&
            lines[1] == "Signaling condition variable cond1" &&
            std::all_of(lines.begin() + 2, lines.end(),
                [](const std::string& l) { return l == "Returning thread"; }) &&
            handoff->output().back() == '\n',
        "it printed" + printed(*handoff), "the wait, the signal and \"Returning thread\" once or twice");
    show.narrate(
        format("Seen: the wait, %.1f seconds later the signal, then \"Returning thread\" %s (the thread "
               "that was not joined may not get to say it before the process ends).",
            gap, lines.size() == 3 ? "once" : "twice"));
    // The swapped-roles replay runs only when the show is not graded, since its output is never
    // checked.
    if (!show.grades())
        replay_swapped_roles(show);
}

}  // namespace tour
