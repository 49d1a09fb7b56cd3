// The yield scene: two threads that give up the processor after each batch.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include <unistd.h>

#include "lines.hpp"
#include "scenes.hpp"
#include "screen.hpp"
#include "staging.hpp"

namespace tour {

// Stages the even/odd program, shows its thread view, interrupts it, then checks from the captured
// output that each thread counts up by 2 with no gap, and measures how often the printing thread
// changed after whole batches of five.
void even_odd_turns(Show& show)
{
    show.narrate(
        "Two threads print even and odd numbers, five at a time, and call sched_yield after each batch.");
    show.narrate(
        format("On one processor the batches tend to alternate in fives; this machine has %ld, so they may",
            sysconf(_SC_NPROCESSORS_ONLN)));
    show.narrate("also mix freely. Either way each thread's own numbers go up by 2. It never ends: Ctrl-C.");
    show.limit(6);
    Staged turns(show, "even_odd_turns");
    // Forty lines before the view, so both threads have had time to print and switch.
    show.need(turns->await_lines(40));
    pause_for(milliseconds(800));
    show_view(show, turns->pid(), {demo::Part::threads}, {counts_switches()});
    show.act("a yield that lets another thread run counts as an involuntary switch (the yielding thread");
    show.act("stays ready to run); a wait, for the lock of standard output or for the terminal, as a");
    show.act("voluntary one. An address is a word waited on outside the program's own variables.");
    // Captured before the interrupt, so a line cut short by Ctrl-C is never checked.
    std::string before_interrupt = turns->output();  // what was there before the key: whole lines
    show.act("presses Ctrl-C");
    turns->interrupt();
    turns.need_end(demo::killed_by(SIGINT));

    // The next number due from each thread, indexed by `who`: 0 for even, starting at 0; 1 for
    // odd, starting at 1.
    std::uint32_t next[2] = {0, 1};
    long long lines = 0, turns_taken = 0, of_five = 0, run = 0;
    int previous = -1;
    for (const std::string& line : whole_lines(before_interrupt)) {
        std::optional<long long> even = demo::number_after<long long>(line, "even Thr: ");
        std::optional<long long> odd = demo::number_after<long long>(line, "odd Thr: ");
        show.need(even || odd, "a line that is neither thread's: \"" + line + "\"");
        int who = even ? 0 : 1;
        long long value = even ? *even : *odd;
        // Printed as signed, the count wraps past 2147483647: compare the 32 bits.
        show.need(static_cast<std::uint32_t>(value) == next[who],
            format("the %s thread printed %lld where %d was due", who == 0 ? "even" : "odd", value,
                static_cast<std::int32_t>(next[who])));
        next[who] += 2;
        ++lines;
        // A turn is a change of printing thread; the first line starts no turn because `previous`
        // is still -1.
        if (who != previous && previous >= 0) {
            ++turns_taken;
            // The run that just ended counts as batches of five when its length divides by 5: ten
            // evens and then an odd counts, seven does not.
            of_five += run % 5 == 0 ? 1 : 0;
        }
        run = who == previous ? run + 1 : 1;
        previous = who;
    }
    // Each entry rises above its start only after its thread printed at least once.
    show.need(next[0] > 0 && next[1] > 1, "one of the threads printed nothing");
    show.narrate(format("Seen: %s lines in about a second, each thread's numbers without a gap or a repeat;",
        grouped(lines).c_str()));
    show.narrate(
        format("the printing thread changed %s times, %lld%% of the turns a whole number of batches of five.",
            grouped(turns_taken).c_str(), turns_taken == 0 ? 0 : of_five * 100 / turns_taken));
}

}  // namespace tour
