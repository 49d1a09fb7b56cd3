// Staging and checking: what a scene plays against (a Show: the tour's screen, or posix-demos
// check's grading), a program started on it, ended and reaped whatever happens, and the checks that
// turn what was seen into a scene's failure.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "program.hpp"
#include "screen.hpp"
#include "told.hpp"
#include "view_text.hpp"

namespace tour {

// What a step saw instead of what it expected, its parts apart.
struct Seen {
    std::string seen;
    std::string expected{};
    std::string transcript{};
    // As one text, for a person: what was seen, "(expected: ...)", then the transcript.
    std::string told() const;
};

// A scene's failure: what the person at the terminal saw instead of what was promised.
struct Failed {
    std::string what;  // as one text
    Seen parts;
};

// A scene that can't be played faithfully in this build, or a check that could not look.
struct Skipped {
    std::string why;
};

using demo::Check;
using demo::Ending;
using demo::Launch;
using demo::Program;

// Where a step stands in a scene's source, filled in at the call as a default argument. (Not
// std::source_location: the C++ library's header offers it only to g++ here, not to clang++.)
struct Site {
    const char* file;
    unsigned line;
};
constexpr Site here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
{
    return {file, line};
}

// What a scene plays against. The tour shows it to a person: its words, the programs' output, each
// step checked and a failure told; posix-demos check plays it quietly against a learner's program,
// counting the steps and keeping a failure's parts apart. A scene keeps no state of its own: it
// narrates, starts programs, presses keys, sends signals and needs what it promises, all through this.
class Show {
public:
    virtual ~Show() = default;
    Show() = default;
    Show(const Show&) = delete;
    Show& operator=(const Show&) = delete;

    // Words for the person watching: what to watch, and what the tour does ("[tour] ...").
    virtual void narrate(const std::string& text) = 0;
    virtual void act(const std::string& text) = 0;
    // An action followed by the lines of a view, as one block.
    virtual void act_with_view(
        const std::string& text, const std::vector<std::string>& view, const std::string& prefix) = 0;
    // How many lines of a program to show between two of the show's own.
    virtual void limit(int lines) = 0;

    // One step: it passes, or the scene ends with what was seen (Failed). Each call site is one step,
    // however often it runs.
    virtual void step(bool ok, const Seen& seen, Site at) = 0;
    // An advice check: `better` says what would be better when `ok` is false; it never fails a scene.
    virtual void advise(bool ok, const std::string& better) = 0;

    // The executable to start for the program of that name, and the launch as this show plays it
    // (the time scale, a cap on what it may print).
    virtual std::string executable(const std::string& name) const = 0;
    virtual void adapt(const std::string& name, Launch& launch) const = 0;
    // Whether each program is recorded for a chart drawn after the scene.
    virtual bool charts() const = 0;
    // Whether the show grades a learner's program (posix-demos check) rather than playing to a person:
    // what a scene only shows, never checks, is then left out.
    virtual bool grades() const = 0;
    // Where a program's output is relayed to the screen: a descriptor, or -1 for nowhere.
    virtual int open_relay(const std::string& label) = 0;
    virtual void finish_relay(int mirror) = 0;
    virtual void close_relay(int mirror) = 0;

    void need(const Check& check, Site at = here())
    {
        step(check.ok, {check.seen.empty() ? check.what : check.seen, check.expected, check.transcript}, at);
    }
    void need(bool ok, const std::string& seen, Site at = here()) { step(ok, {seen}, at); }
    void need(bool ok, const std::string& seen, const std::string& expected, Site at = here())
    {
        step(ok, {seen, expected}, at);
    }
};

// The process groups of the programs running now. If the tour itself is ended by a signal (the viewer
// presses Ctrl-C), the handler ends them, since each runs in a session of its own that the viewer's
// keys never reach.
constexpr int stage_size = 4;
extern volatile std::sig_atomic_t on_stage[stage_size];

// The tour's handler for the signals that end it (Ctrl-C and the like): ends every program on stage,
// gives the viewer's terminal its settings back, then ends the tour by the same signal.
void end_the_show(int sig);

// The tour's handler for Ctrl-Z (SIGTSTP): the programs on stage stop with the tour, the viewer's
// terminal gets its settings back for the shell, and at `fg` (SIGCONT) both go on where they were.
void pause_the_show(int sig);

// While a scene plays, the keys the viewer types at `keys` (a terminal, or -1 for none) are not
// echoed; afterwards they are discarded and the terminal is as it was.
void hush_viewer(int keys);
void unhush_viewer();

// How the screen shows a program being started: "$ name args".
std::string shown_as_command(const std::string& name, const Launch& launch);

// One program, started at a pseudo-terminal with its output on the screen, as "$ name args" shows.
// It is killed and reaped when the object goes away, whatever happened in the scene.
class Staged {
public:
    // `see_calls`: the scene checks what the program called (a print after its joins), which only
    // the recorder sees.
    Staged(Show& show, const std::string& name, Launch launch = {}, const std::string& note = "",
        const std::string& label = "", bool see_calls = false)
        : show_(show), backstage_(show, show.open_relay(label)),
          told_(title_of(name, launch), show.charts() || see_calls, show.charts()),
          program_(show.executable(name), begin(name, std::move(launch), note))
    {
        for (volatile std::sig_atomic_t& group : on_stage)
            if (group == 0) {
                backstage_.slot = &group;
                group = program_.pid();
                break;
            }
    }

    ~Staged()
    {
        // How it ended, for its chart; still running, the tour is about to end it.
        told_.ended(program_.await_end(milliseconds(0)));
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    Program* operator->() { return &program_; }
    Program& operator*() { return program_; }

    // What it called, once it has ended; a scene that needs it and gets none says that it could
    // not look (Skipped), never that the program passed.
    demo::trace::Recording calls(const std::string& what_for) const
    {
        std::optional<demo::trace::Recording> seen = told_.calls();
        if (!seen)
            throw Skipped{"could not see " + what_for +
                ": the recorder could not reach the program (one linked statically is started without "
                "the dynamic loader)"};
        return *seen;
    }

    // Waits for the end and checks it, and that the program left no process running behind it; the
    // screen then shows all the program printed.
    void need_end(const Ending& expected, Site at = here())
    {
        Ending ending = program_.await_end();
        show_.finish_relay(backstage_.mirror);
        show_.step(ending == expected,
            {program_.name() + " " + demo::describe(ending), demo::describe(expected), program_.transcript()},
            at);
        show_.need(nothing_left_behind(program_.name()), at);
    }

private:
    static Check nothing_left_behind(const std::string& name);

    Launch begin(const std::string& name, Launch launch, const std::string& note) const
    {
        launch.terminal = true;
        launch.mirror = backstage_.mirror;
        show_.adapt(name, launch);
        show_.narrate(shown_as_command(name, launch) + (note.empty() ? "" : "      # " + note));
        told_.record(launch);
        return launch;
    }

    static std::string title_of(const std::string& name, const Launch& launch)
    {
        std::string title = name;
        for (const std::string& arg : launch.args)
            title += " " + arg;
        return title;
    }

    // Declared before the program, so that it is let go of after the program has been ended.
    Show& show_;
    struct Backstage {
        Show& show;
        int mirror;
        volatile std::sig_atomic_t* slot = nullptr;
        Backstage(Show& on, int fd) : show(on), mirror(fd) { }
        ~Backstage()
        {
            if (slot != nullptr)
                *slot = 0;
            show.close_relay(mirror);
        }
        Backstage(const Backstage&) = delete;
        Backstage& operator=(const Backstage&) = delete;
    } backstage_;
    Told told_;  // its chart is drawn once the program has been ended
    Program program_;
};

// How many lines of `text` are exactly `line`.
int count_lines(const std::string& text, const std::string& line);
// The lines of `text` that ended with a newline.
std::vector<std::string> whole_lines(const std::string& text);
// What a program printed, indented as on the screen, for a failure to quote.
std::string printed(const Program& program);
// Text that another of our commands printed, shown as a program's lines are (escaped, indented).
void relay(Show& show, const std::string& text);
// The program's whole output must be these lines.
void need_lines(
    Show& show, const Program& program, const std::vector<std::string>& expected, Site at = here());
// What a scene expects the kernel to know of a process, tested on what it knows (the snapshot), not
// on the view's words; `what` names it for a failure.
struct Shows {
    std::string what;
    std::function<bool(const demo::ProcessView&)> holds;
};
Shows is_in(demo::State state);
Shows has_niceness(int niceness);
Shows waits_on(const std::string& object);  // a thread, in a futex wait on such an object, by any name
Shows sleeps();                             // a thread, in a sleep
Shows a_thread_has_ended();
Shows counts_switches();
Shows blocks(int sig);
Shows catches(int sig);
Shows holds_pending(int sig);

// Shows a few lines of what `posix-demos peek PID` shows of `pid`, those of the parts given, once
// what the kernel knows of it holds every one of `wanted`: a viewer can see the same from a second
// terminal. When the kernel hides what the threads wait in (ptrace restrictions), the scene shows
// the view as it is and goes on.
void show_view(Show& show, pid_t pid, std::initializer_list<demo::Part> parts,
    std::initializer_list<Shows> wanted, Site at = here());

void pause_for(milliseconds span);
int own_niceness();

}  // namespace tour
