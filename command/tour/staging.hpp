// Staging and checking: a program started on the tour's screen, ended and reaped whatever happens,
// and the checks that turn what was seen into a scene's failure.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "program.hpp"
#include "screen.hpp"
#include "told.hpp"
#include "view_text.hpp"

namespace tour {

// A scene's failure: what the person at the terminal saw instead of what was promised.
struct Failed {
    std::string what;
};

// A scene that can't be played faithfully in this build, or a check that could not look.
struct Skipped {
    std::string why;
};

using demo::Check;
using demo::Ending;
using demo::Launch;
using demo::Program;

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

// A scene's steps, as posix-demos check counts them: each need() is one step, counted once however
// often its line runs (a check inside a loop over the lines is one step). Advice is kept apart: it
// tells where a program could do better than it must, and never fails a scene.
struct Steps {
    std::set<std::string> passed;  // where each step that passed stands in the scene's source
    std::string failed;            // where the step that failed stands, if one did
    int advice_checks = 0;
    std::vector<std::string> advice;  // "would be better: ..." for each advice check not met
};
Steps& steps();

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

void need(const Check& check, Site at = here());
void need(bool ok, const std::string& what_was_seen, Site at = here());
// An advice check: `better` says what would be better when `ok` is false.
void advise(bool ok, const std::string& better);

// Where the program a scene plays comes from. The tour plays ours, found beside posix-demos;
// posix-demos check plays a learner's, found in a folder of theirs, and one that cannot be
// time-scaled (linked statically, so no preload reaches it) at real time.
struct Casting {
    std::string name;  // the program the scene is about
    std::string path;  // its executable
    bool real_time = false;
};
void recast(Casting casting);
// The executable to start for a program of that name: the one cast, or ours.
std::string cast_as(const std::string& name);

// The time scale a scene's program runs at: as the scene asks, or real time for one that can't be scaled.
double playing_at(const std::string& name, double asked);

// How much a scene's program may print before it is stopped: no limit for ours; for a learner's,
// 16 MiB, five times what ours print in the busiest scene (enter_gate's greetings).
std::size_t output_cap(const std::string& name);

// How the screen shows a program being started: "$ name args".
std::string shown_as_command(const std::string& name, const Launch& launch);

// One program, started at a pseudo-terminal with its output on the screen, as "$ name args" shows.
// It is killed and reaped when the object goes away, whatever happened in the scene.
class Staged {
public:
    // `see_calls`: the scene checks what the program called (a print after its joins), which only
    // the recorder sees.
    Staged(const std::string& name, Launch launch = {}, const std::string& note = "",
        const std::string& label = "", bool see_calls = false)
        : backstage_(open_relay(label)), told_(title_of(name, launch), see_calls),
          program_(cast_as(name), begin(name, std::move(launch), note))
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
        finish_relay(backstage_.mirror);
        need(ending == expected,
            program_.name() + " " + demo::describe(ending) + " (expected: " + demo::describe(expected) + ")" +
                program_.transcript(),
            at);
        need(nothing_left_behind(program_.name()), at);
    }

private:
    static Check nothing_left_behind(const std::string& name);

    Launch begin(const std::string& name, Launch launch, const std::string& note) const
    {
        launch.terminal = true;
        launch.mirror = backstage_.mirror;
        launch.time_scale = playing_at(name, launch.time_scale);
        launch.output_cap = output_cap(name);
        say(shown_as_command(name, launch) + (note.empty() ? "" : "      # " + note));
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
    struct Backstage {
        int mirror;
        volatile std::sig_atomic_t* slot = nullptr;
        explicit Backstage(int fd) : mirror(fd) { }
        ~Backstage()
        {
            if (slot != nullptr)
                *slot = 0;
            close_relay(mirror);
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
// The program's whole output must be these lines.
void need_lines(const Program& program, const std::vector<std::string>& expected, Site at = here());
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
void show_view(pid_t pid, std::initializer_list<demo::Part> parts, std::initializer_list<Shows> wanted,
    Site at = here());

void pause_for(milliseconds span);
int own_niceness();

}  // namespace tour
