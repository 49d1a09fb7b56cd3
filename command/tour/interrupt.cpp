// The interrupt scene: presses that come during a handler run merge.

#include <csignal>
#include <string>

#include "proc.hpp"
#include "scenes.hpp"
#include "screen.hpp"
#include "staging.hpp"

namespace tour {

// Stages seven presses and expects five handler runs: three presses during one run merge into a
// single pending SIGINT.
void interrupt_tally(Show& show)
{
    // It runs a handler only when the program next enters the C library, and the poll never does.
    if (demo::thread_sanitized())
        throw Skipped{"ThreadSanitizer holds signals back from a loop that makes no calls"};
    // At 100x, the handler's 100-second sleep takes about one second of real time.
    const int scale = 100;  // a handler run of 100 seconds takes one
    show.narrate(
        "Each Ctrl-C runs a handler that writes \"CTRL+C\" and sleeps 100 seconds before it counts. SIGINT "
        "is blocked while it runs, and a blocked signal is held only once: presses during a run make one "
        "more run. After five runs the main loop prints the tally. Time runs " +
        std::to_string(scale) + "x faster in this scene.");
    Staged tally(show, "interrupt_tally", {.time_scale = scale});
    pid_t pid = tally->pid();
    // Each call reads the process's status afresh. A run is over once SIGINT is no longer in the
    // blocked mask.
    auto blocked = [&] { return demo::read_status(pid).blocked.has(SIGINT); };
    auto run_over = [&] { return !blocked(); };
    // The first press waits until the program catches SIGINT, so it is not met by the default
    // action, which would end the program.
    show.need(tally->await_caught(SIGINT));

    show.act("presses Ctrl-C");
    tally->interrupt();
    show.need(tally->await_line("CTRL+C"));
    // "CTRL+C" comes at the start of the handler, so the scene then waits for the mask to show
    // SIGINT blocked before the three presses.
    show.need(tally->await_until("ran its handler with SIGINT blocked", blocked));
    show_view(show, pid, {demo::Part::threads, demo::Part::blocked, demo::Part::caught},
        {sleeps(), blocks(SIGINT), catches(SIGINT)});
    show.act("the handler sleeps, and SIGINT, caught by the program, is blocked while it runs");
    show.act("presses Ctrl-C three times while the handler sleeps");
    for (int k = 0; k < 3; ++k)
        tally->interrupt();
    // shared_pending is the process-wide pending set. SIGINT shows there once, however many of the
    // three presses arrived.
    show.need(tally->await_until("held SIGINT pending during the run",
        [&] { return blocked() && demo::read_status(pid).shared_pending.has(SIGINT); }));
    show_view(show, pid, {demo::Part::pending, demo::Part::blocked}, {holds_pending(SIGINT), blocks(SIGINT)});
    show.act("SIGINT blocked, and pending: once, however many presses came");
    show.need(tally->await_line("CTRL+C"));
    show.need(tally->await_until("ended the second run", run_over));
    // No further "CTRL+C" in the unread output means the three presses made only one more run.
    show.need(tally->unread().find("CTRL+C") == std::string::npos, "a third run started");
    show.narrate("Seen so far: four presses, two runs.");

    // Each of these presses comes after the previous run has ended, so each makes its own run: the
    // third and the fourth.
    for (int k = 0; k < 2; ++k) {
        show.act("presses Ctrl-C, after the previous run has ended");
        tally->interrupt();
        show.need(tally->await_line("CTRL+C"));
        show.need(tally->await_until("ended the run", run_over));
    }
    show.act("presses Ctrl-C, for the fifth run");
    tally->interrupt();
    show.need(tally->await_line("CTRL+C"));
    // The expected line keeps its trailing blank and must match exactly.
    show.need(tally->await_line("CTRL+c was pushed 5 times. "));
    tally.need_end(demo::exited(0));
    // The count is taken over the whole output: seven presses, with two merged away, leave 5.
    int runs = count_lines(tally->output(), "CTRL+C");
    show.need(runs == 5, format("\"CTRL+C\" came %d times", runs));
    show.narrate(
        "Seen: seven presses, five runs, and the tally counted the runs: \"CTRL+c was pushed 5 times.\"");
}

}  // namespace tour
