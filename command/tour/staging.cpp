#include "staging.hpp"

#include "signals.hpp"
#include "words.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <thread>
#include <utility>

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "proc.hpp"

namespace tour {

volatile std::sig_atomic_t on_stage[stage_size] = {};

namespace {

// The viewer's terminal while a scene plays: its settings from before, to put back, and the quiet
// ones of the scene. -1: not hushed.
termios viewer_mode{};
termios quiet_mode{};
volatile std::sig_atomic_t hushed = -1;

}  // namespace

std::string Seen::told() const
{
    // Expected lines come each on a line of their own.
    std::string space = expected.starts_with("\n") ? "" : " ";
    return seen + (expected.empty() ? "" : " (expected:" + space + expected + ")") + transcript;
}

Check Staged::nothing_left_behind(const std::string& name)
{
    // An ended program's children come to us, the subreaper: any child of ours that is not a program
    // on stage was left behind. One on its way out (ended with its parent) gets a moment to go.
    auto strays = [] {
        std::vector<pid_t> found;
        for (pid_t child : demo::children_of(getpid()))
            if (std::find(std::begin(on_stage), std::end(on_stage), child) == std::end(on_stage) &&
                !demo::ended(demo::state_of(child).state))
                found.push_back(child);
        return found;
    };
    auto until = Clock::now() + milliseconds(500);
    std::vector<pid_t> left = strays();
    for (; !left.empty() && Clock::now() < until; left = strays())
        pause_for(milliseconds(10));
    if (left.empty())
        return {true, {}};
    std::string which;
    for (pid_t pid : left)
        which += " " + std::to_string(pid) + " (" + demo::read_stat(pid).comm + ")";
    std::string seen = name + " ended, but left " + std::to_string(left.size()) +
        (left.size() == 1 ? " process" : " processes") + " running behind it:" + which;
    std::string expected = "nothing of it running once it has ended";
    return {false, seen + " (expected: " + expected + ")", expected, seen};
}

void hush_viewer(int keys)
{
    // Only a tour in the foreground may change the terminal; one in the background would be stopped.
    if (keys < 0 || tcgetpgrp(keys) != getpgrp() || tcgetattr(keys, &viewer_mode) != 0)
        return;
    quiet_mode = viewer_mode;
    // No echo, so that a key typed in a scene never lands among the program's lines; the interrupt
    // key still ends the tour.
    quiet_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (tcsetattr(keys, TCSANOW, &quiet_mode) == 0)
        hushed = keys;
}

void unhush_viewer()
{
    int keys = hushed;
    if (keys < 0)
        return;
    tcflush(keys, TCIFLUSH);  // what was typed during the scene is not an answer to the next prompt
    tcsetattr(keys, TCSANOW, &viewer_mode);  // as it was; nothing more to do if that fails
    hushed = -1;
}

void end_the_show(int sig)
{
    for (volatile std::sig_atomic_t& group : on_stage)
        if (group > 0)
            kill(-group, SIGKILL);
    if (hushed >= 0)
        tcsetattr(hushed, TCSANOW, &viewer_mode);  // the viewer's shell gets its echo back
    static const char note[] = "\n[tour] stopped; every program it started has been ended.\n";
    if (write(2, note, sizeof note - 1) < 0) {
        // Nothing more to do on the way out.
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void pause_the_show(int)
{
    int saved_errno = errno;
    // Each program runs in a session of its own, out of reach of the viewer's Ctrl-Z: it is stopped
    // here, or it would go on running, unwatched, while the tour waits.
    for (volatile std::sig_atomic_t& group : on_stage)
        if (group > 0)
            kill(-group, SIGSTOP);
    if (hushed >= 0)
        tcsetattr(hushed, TCSANOW, &viewer_mode);  // the shell gets its echo back while we are stopped
    // SIGSTOP, not SIGTSTP again: it stops the tour even where nobody could continue a stopped
    // job (a terminal of its own, as in a test), and SIGCONT brings it back here.
    raise(SIGSTOP);
    if (hushed >= 0)
        tcsetattr(hushed, TCSANOW, &quiet_mode);
    for (volatile std::sig_atomic_t& group : on_stage)
        if (group > 0)
            kill(-group, SIGCONT);
    errno = saved_errno;
}

std::string shown_as_command(const std::string& name, const Launch& launch)
{
    std::string command = "$ " + name;
    for (const std::string& arg : launch.args)
        command += " " + arg;
    return command;
}

int count_lines(const std::string& text, const std::string& line)
{
    int count = 0;
    std::istringstream lines(text);
    for (std::string each; std::getline(lines, each);)
        if (each == line)
            ++count;
    return count;
}

std::vector<std::string> whole_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void relay(Show& show, const std::string& text)
{
    int mirror = show.open_relay("");
    if (mirror < 0)
        return;
    ssize_t ignored = write(mirror, text.data(), text.size());  // a short relay shows as such
    (void)ignored;
    show.finish_relay(mirror);
    show.close_relay(mirror);
}

std::string printed(const Program& program)
{
    std::string text = program.output();
    if (text.empty())
        return " nothing";
    std::string quoted = ":";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        quoted += "\n  | " + line;
    return quoted;
}

void need_lines(Show& show, const Program& program, const std::vector<std::string>& expected, Site at)
{
    std::string wanted;
    for (const std::string& line : expected)
        wanted += "\n  | " + line;
    if (program.lines() == expected)
        return show.step(true, {}, at);
    show.step(false, {program.name() + " printed" + printed(program), wanted}, at);
}

Shows is_in(demo::State state)
{
    return {"the process " + demo::state_word(state),
        [state](const demo::ProcessView& p) { return p.state == state; }};
}

Shows has_niceness(int niceness)
{
    return {format("niceness %d", niceness),
        [niceness](const demo::ProcessView& p) { return p.niceness == niceness; }};
}

namespace {

Shows a_thread(const std::string& what, std::function<bool(const demo::ThreadView&)> test)
{
    return {"a thread that " + what, [test = std::move(test)](const demo::ProcessView& p) {
                return std::any_of(p.threads.begin(), p.threads.end(), test);
            }};
}

}  // namespace

Shows waits_on(const std::string& object)
{
    // What the kernel shows: a thread asleep in a futex wait that is not a join. The variable's
    // name is the program's own business (a learner's semaphore may be called gate, live on the
    // stack, or have no name left in a stripped binary), so it decides nothing.
    return a_thread("waits on a " + object, [](const demo::ThreadView& t) {
        return t.doing == demo::Syscall::call && t.waits == demo::Waits::futex && t.joins == 0;
    });
}

Shows sleeps()
{
    return a_thread("sleeps", [](const demo::ThreadView& t) {
        return t.doing == demo::Syscall::call && t.waits == demo::Waits::sleep;
    });
}

Shows a_thread_has_ended()
{
    return a_thread("has ended", [](const demo::ThreadView& t) { return demo::ended(t.state); });
}

Shows counts_switches()
{
    return a_thread("counts its switches", [](const demo::ThreadView& t) { return t.involuntary >= 0; });
}

Shows blocks(int sig)
{
    return {demo::signal_name(sig) + " blocked",
        [sig](const demo::ProcessView& p) { return p.blocked.has(sig); }};
}

Shows catches(int sig)
{
    return {
        demo::signal_name(sig) + " caught", [sig](const demo::ProcessView& p) { return p.caught.has(sig); }};
}

Shows holds_pending(int sig)
{
    return {demo::signal_name(sig) + " pending",
        [sig](const demo::ProcessView& p) { return p.pending.has(sig); }};
}

void show_view(Show& show, pid_t pid, std::initializer_list<demo::Part> parts,
    std::initializer_list<Shows> wanted, Site at)
{
    demo::KernelView kernel;
    demo::Snapshot snapshot;
    auto shows = [&](const Shows& expected) {
        return !snapshot.processes.empty() && expected.holds(snapshot.processes.front());
    };
    auto hidden = [&] {
        return !snapshot.processes.empty() && snapshot.processes.front().hidden != demo::Hidden::nothing;
    };
    auto complete = [&] { return std::all_of(wanted.begin(), wanted.end(), shows); };
    // A thread may still be on its way into the call the scene is about: look again for a while,
    // and only briefly when the kernel hides the calls, since those may then never show. Only the
    // process itself is read, and its lines are made once, for the screen.
    auto start = Clock::now(), until = start + demo::patience(demo::seconds(5));
    for (snapshot = kernel.take(pid, false);
         !complete() && Clock::now() < until && !(hidden() && Clock::now() > start + milliseconds(300));
         snapshot = kernel.take(pid, false))
        pause_for(milliseconds(10));
    // Always with the heading, so that every excerpt says whose view it is.
    std::vector<demo::Part> shown{demo::Part::heading};
    for (demo::Part part : parts)
        if (part != demo::Part::heading)
            shown.push_back(part);
    std::string seen;
    std::vector<std::string> view;
    for (const demo::ViewLine& line : demo::glimpse(snapshot, shown)) {
        seen += "\n  peek | " + line.text;
        view.push_back(line.text);
    }
    show.act_with_view(
        format("posix-demos peek %d shows (try it from a second terminal):", pid), view, "  peek | ");
    for (const Shows& expected : wanted)
        show.step(shows(expected) || hidden(),
            {"posix-demos peek never showed " + expected.what +
                    "; it showed:" + (seen.empty() ? " nothing" : seen),
                expected.what},
            at);
}

void pause_for(milliseconds span)
{
    std::this_thread::sleep_for(span);
}

int own_niceness()
{
    return getpriority(PRIO_PROCESS, 0);
}

}  // namespace tour
