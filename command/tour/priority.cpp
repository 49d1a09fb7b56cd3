// The priority scenes: a process that changes its niceness, and one that asks for any process's.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "scenes.hpp"
#include "screen.hpp"
#include "staging.hpp"

namespace tour {

// The niceness it expects after the change is 10 when it started at 10 or below, or when the tour
// runs as root. For example, a start of 0 expects 10, but a start of 15 without privilege expects
// 15 to stay, since going down to 10 would raise priority. Time runs 5x faster, so its two
// 10-second pauses last about 2 seconds each.
void renice_self(Show& show)
{
    const int scale = 5;
    int start = own_niceness();
    int expected = start <= 10 || geteuid() == 0 ? 10 : start;  // raising priority needs privilege
    show.narrate(
        "It waits 10 seconds, sets its own niceness to 10, reports it, and waits 10 seconds more. The tour "
        "looks at it from outside with show_niceness in each pause: the niceness it started with, then "
        "10. Time runs " +
        std::to_string(scale) + "x faster in this scene.");
    Staged renice(show, "renice_self", {.time_scale = scale}, "", "renice_self");
    pid_t pid = renice->pid();
    std::string pid_text = std::to_string(pid);
    // Waiting for the first sleep line puts the outside query inside the first pause, before any
    // change.
    show.need(renice->await_line("Sleeping1 ..."));
    show_view(show, pid, {demo::Part::heading}, {has_niceness(start)});
    {
        Staged query(show, "show_niceness", {.args = {pid_text}}, "in a second terminal, in the first pause",
            "show_niceness");
        query.need_end(demo::exited(0));
        need_lines(show, *query, {format("Process (%d) Priority is %d.", pid, start)});
    }
    // No report line may be waiting unread yet: if one were, the first query could have come after
    // the change, and matching the start value would prove nothing.
    show.need(renice->unread().find("Process (") == std::string::npos,
        "renice_self had already reported before the query came");
    // Waiting for the report places the second query in the second pause, so it must see the new
    // value.
    show.need(renice->await_line(format("Process (%d) Priority is %d.", pid, expected)));
    {
        Staged query(
            show, "show_niceness", {.args = {pid_text}}, "again, in the second pause", "show_niceness");
        query.need_end(demo::exited(0));
        need_lines(show, *query, {format("Process (%d) Priority is %d.", pid, expected)});
    }
    show_view(show, pid, {demo::Part::heading}, {has_niceness(expected)});
    // The second pause has to run out before the program exits with status 0.
    renice.need_end(demo::exited(0));
    show.narrate(
        format("Seen: niceness %d before the change and %d after, from inside and from outside, in one "
               "format; status 0.",
            start, expected));
    if (expected != 10)
        show.narrate("(The change to 10 was refused: from a niceness above 10 it would raise the priority.)");
}

// Four queries run in turn: its own ID 0, the tour's ID, the ID of a query that has ended, and no
// argument at all.
void show_niceness(Show& show)
{
    int mine = own_niceness();
    show.narrate(
        "It prints the niceness of the process whose ID it is given: 0 names itself. A process that does "
        "not exist is an error on standard error (status 1), not a niceness; the wrong number of "
        "arguments gives status 255 and no output.");
    pid_t gone = 0;
    {
        Staged query(show, "show_niceness", {.args = {"0"}}, "itself");
        query.need_end(demo::exited(0));
        need_lines(show, *query, {format("Process (0) Priority is %d.", mine)});
        // The first query's ID is kept after it ends: the third query asks for it as a process
        // that no longer exists.
        gone = query->pid();
        show.act(format("that query ran as process %d, and has ended", gone));
    }
    {
        Staged query(show, "show_niceness", {.args = {std::to_string(getpid())}}, "the tour itself");
        query.need_end(demo::exited(0));
        // The tour's ID is expected to show the same niceness as the value taken from
        // own_niceness.
        need_lines(show, *query, {format("Process (%d) Priority is %d.", getpid(), mine)});
    }
    {
        Staged query(show, "show_niceness", {.args = {std::to_string(gone)}}, "the query that ended above");
        query.need_end(demo::exited(1));
        std::vector<std::string> lines = query->lines();
        // The one error line must contain both the dead process's number and the system's text for
        // ESRCH, so a generic message fails.
        show.need(lines.size() == 1 && lines[0].find(std::to_string(gone)) != std::string::npos &&
                lines[0].find(std::strerror(ESRCH)) != std::string::npos,
            "it printed" + printed(*query),
            "a line that names process " + std::to_string(gone) + " and says \"" + std::strerror(ESRCH) +
                "\"");
    }
    {
        Staged query(show, "show_niceness", {}, "no argument");
        query.need_end(demo::exited(255));
        // With no argument, any output at all, even on standard error, fails the step.
        show.need(query->output().empty(), "it printed" + printed(*query));
    }
    show.narrate(
        format("Seen: niceness %d for itself and for the tour, an error for a process that is gone, and "
               "status 255 without an argument.",
            mine));
}

}  // namespace tour
