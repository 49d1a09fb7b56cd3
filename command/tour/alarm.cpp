// The alarm scenes: one alarm replaced by another, and an alarm re-armed by its handler.

#include <csignal>
#include <string>
#include <vector>

#include "scenes.hpp"
#include "screen.hpp"
#include "staging.hpp"

namespace tour {

void replaced_alarm(Show& show)
{
    // The same number goes to Staged as time_scale and into the narration, so what the learner is
    // told matches the speed the scene runs at.
    const int scale = 4;
    show.narrate(
        "It sets a 4-second alarm and at once a 1-second one, then counts seconds for ever. A process "
        "has one alarm: the second call replaced the first. Watch \"Inside handler function\" come once, "
        "after main line 1, and nothing at the 4-second mark. Time runs " +
        std::to_string(scale) + "x faster in this scene.");
    Staged alarmed(show, "replaced_alarm", {.time_scale = scale});
    show.need(alarmed->await_line("1 : Inside main function"));
    show.need(alarmed->await_line("Inside handler function"));
    show.need(alarmed->await_line("2 : Inside main function"));
    show.need(alarmed->await_line("7 : Inside main function"));
    show.act("presses Ctrl-C");
    alarmed->interrupt();
    alarmed.need_end(demo::killed_by(SIGINT));
    int handled = count_lines(alarmed->output(), "Inside handler function");
    show.need(handled == 1, format("the handler's line came %d times", handled));
    show.narrate(
        "Seen: the handler once, between main lines 1 and 2; at 4 seconds, nothing. Ctrl-C ended it.");
}

void rearmed_alarm(Show& show)
{
    const int scale = 4;
    show.narrate(
        "The SIGALRM handler prints its line and sets the next 2-second alarm itself: a periodic timer "
        "built from the one-shot alarm. Watch its line come every two seconds, about two main lines "
        "apart, for as long as it runs. Time runs " +
        std::to_string(scale) + "x faster in this scene.");
    Staged alarmed(show, "rearmed_alarm", {.time_scale = scale});
    // Four handler lines mean the handler has re-armed the alarm at least three times before the
    // scene checks that the program is still running.
    for (int k = 0; k < 4; ++k)
        show.need(alarmed->await_line("Inside handler function"));
    // The output is taken before Ctrl-C, so the lines checked below are only those printed while
    // the program ran by itself.
    std::string seen = alarmed->output();
    bool running = alarmed->running();
    show.need(running, running ? "" : "it ended by itself: it " + demo::describe(alarmed->await_end()),
        "it runs on until Ctrl-C");
    show.act("presses Ctrl-C");
    alarmed->interrupt();
    alarmed.need_end(demo::killed_by(SIGINT));

    // between gets one entry per handler line: the main lines seen since the previous handler
    // line, or since the start for the first one.
    std::vector<int> between;
    int main_lines = 0, since_handler = 0;
    for (const std::string& line : whole_lines(seen)) {
        if (line == "Inside handler function") {
            between.push_back(since_handler);
            since_handler = 0;
            continue;
        }
        // Main lines must come numbered 1, 2, 3 … in order; any other line fails the scene.
        show.need(line == std::to_string(main_lines + 1) + " : Inside main function",
            "an unexpected line: " + line);
        ++main_lines;
        ++since_handler;
    }
    std::string gaps;
    // This starts at k = 1 because the first entry counts from the program's start, not from one
    // alarm to the next; 1 to 3 allows for timing around the expected 2.
    for (std::size_t k = 1; k < between.size(); ++k) {
        show.need(between[k] >= 1 && between[k] <= 3,
            format("%d main lines stood between two handler lines", between[k]));
        // This builds, for example, "2, 2, 2" for three gaps.
        gaps += (k > 1 ? ", " : "") + std::to_string(between[k]);
    }
    show.narrate(format("Seen: the handler line %zu times, with %s main lines between; never ended by its "
                        "own alarm. Ctrl-C ended it.",
        between.size(), gaps.c_str()));
}

}  // namespace tour
