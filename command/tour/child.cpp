// The child scenes: a parent that interrupts its child, and one notified of its child's changes.

#include <csignal>
#include <utility>

#include "scenes.hpp"
#include "screen.hpp"
#include "staging.hpp"
#include "waits.hpp"

namespace tour {

void interrupt_child(Show& show)
{
    show.narrate(
        "The parent forks a child that spins, sends it SIGINT and waits; the wait status tells the "
        "parent what ended the child, and it says so on standard error. Then the same program started "
        "with SIGINT ignored, as a shell does for a background job: the child shrugs the signal off.");
    {
        Staged parent(show, "interrupt_child");
        parent.need_end(demo::exited(0));
        need_lines(show, *parent, {"Child term due to: Interrupt"});
    }
    Staged parent(show, "interrupt_child", {.ignored = {SIGINT}}, "started with SIGINT ignored");
    // One step, whichever comes first: a parent that ends without waiting may be gone before its
    // child is seen, or just after.
    pid_t child = parent->await_child();
    Check waiting = parent->await_blocked();
    show.need(child != 0 && waiting.ok,
        waiting.ok ? "it started no child"
                   : "it never waited: it " + demo::describe(parent->await_end(milliseconds(0))) +
                parent->transcript(),
        "it waits while its child runs");
    show.need(parent->silent_for(milliseconds(700)));
    show.need(demo::await_spinning(child, "the child"));
    show.act(format("the child %d spins on, the interrupt ignored; kill -TERM %d", child, child));
    kill(child, SIGTERM);
    show.need(parent->await_line("Child term due to: Terminated"));
    parent.need_end(demo::exited(0));
    show.narrate(
        "Seen: \"Interrupt\" the first time; with SIGINT ignored the child lived until SIGTERM, and the "
        "report named that signal. Both ended with status 0.");
}

void child_exit_notice(Show& show)
{
    show.narrate(
        "The parent's SIGCHLD handler writes \"CHILD\" and adds 5 to val (10 at the start); the child takes "
        "3 from its own copy and spins. A stop and a continue of the child notify the parent too. Watch: "
        "three notices, then \"val = 25\": the handler's changes show, the child's copy (7) never does.");
    Staged parent(show, "child_exit_notice");
    pid_t child = parent->await_child();
    show.need(child != 0, "it started no child");
    for (auto [sig, name] : {std::pair{SIGSTOP, "STOP"}, {SIGCONT, "CONT"}, {SIGTERM, "TERM"}}) {
        // A notice that comes while the last one is still being handled merges into it: each signal
        // waits until the parent is back asleep in its wait.
        show.need(demo::await_asleep(parent->pid(), "the parent"));
        show.act(format("kill -%s %d", name, child));
        kill(child, sig);
        show.need(parent->await_line("CHILD"));
        if (sig == SIGSTOP) {
            show_view(show, child, {demo::Part::heading}, {is_in(demo::State::stopped)});
            show.act("the child is stopped: it spins no more until SIGCONT");
        }
    }
    show.need(parent->await_line("val = 25"));
    parent.need_end(demo::exited(0));
    need_lines(show, *parent, {"CHILD", "CHILD", "CHILD", "val = 25"});
    show.narrate(
        "Seen: a notice for the stop, the continue and the end, and val = 10 + 3 x 5 = 25; status 0.");
}

}  // namespace tour
