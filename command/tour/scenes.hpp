// The tour's scenes, one per program, each played by a function of the family file it belongs to
// (mutex.cpp, condition.cpp, ...). A scene is a sequence of steps written against a Show (staging.hpp):
// it says what to watch, plays the program, and needs what it promises; the tour's show plays it to
// a person, and posix-demos check's grades a learner's program with the same steps.
#pragma once

#include <array>
#include <string_view>

#include "programs.hpp"
#include "scene_steps.hpp"

namespace tour {

class Show;

void unguarded_tally(Show& show);
void guarded_tally(Show& show);
void wait_wake_handoff(Show& show);
void enter_gate(Show& show);
void permit_drain(Show& show);
void interrupt_release(Show& show);
void even_odd_turns(Show& show);
void replaced_alarm(Show& show);
void rearmed_alarm(Show& show);
void interrupt_tally(Show& show);
void interrupt_child(Show& show);
void child_exit_notice(Show& show);
void renice_self(Show& show);
void show_niceness(Show& show);

struct Scene {
    const char* name;  // the program it plays
    const char* about;
    void (*play)(Show& show);
    int steps;  // the steps it needs when the program keeps every promise: counted from its source
    // The longest its program sleeps at one go, in seconds as written: what a step may have to wait
    // beyond its own deadline when the program can't be sped up.
    int longest_sleep = 0;
};

// In the order the tour plays them: the table's.
inline constexpr std::array<Scene, demo::listed.size()> scenes = {{
    {"unguarded_tally", "two threads lose updates of one unlocked counter", unguarded_tally,
        steps_of("unguarded_tally")},
    {"guarded_tally", "the same counting under a mutex: 1, then 2", guarded_tally, steps_of("guarded_tally")},
    {"wait_wake_handoff", "a thread waits on a condition variable until another signals", wait_wake_handoff,
        steps_of("wait_wake_handoff"), 1},
    {"enter_gate", "Enter takes a semaphore and gives it back: greetings pause", enter_gate,
        steps_of("enter_gate")},
    {"permit_drain", "ten permits: ten takes pass, the eleventh blocks until Ctrl-C", permit_drain,
        steps_of("permit_drain")},
    {"interrupt_release", "Ctrl-C's handler posts a semaphore and frees a waiting thread", interrupt_release,
        steps_of("interrupt_release")},
    {"even_odd_turns", "two threads print in batches of five and yield; Ctrl-C", even_odd_turns,
        steps_of("even_odd_turns")},
    {"replaced_alarm", "a second alarm replaces the first: the handler runs once", replaced_alarm,
        steps_of("replaced_alarm"), 5},
    {"rearmed_alarm", "the handler re-arms the alarm: a line every two seconds", rearmed_alarm,
        steps_of("rearmed_alarm"), 2},
    {"interrupt_tally", "presses during a handler run merge into one more run", interrupt_tally,
        steps_of("interrupt_tally"), 100},
    {"interrupt_child", "a parent interrupts its child and reports the cause", interrupt_child,
        steps_of("interrupt_child")},
    {"child_exit_notice", "SIGCHLD on the child's stop, continue and end; copied memory", child_exit_notice,
        steps_of("child_exit_notice")},
    {"renice_self", "lowers its own priority to niceness 10; show_niceness watches", renice_self,
        steps_of("renice_self"), 10},
    {"show_niceness", "prints a process's niceness; an error for one that is gone", show_niceness,
        steps_of("show_niceness")},
}};

// Every program of the table has its scene, in the table's order.
constexpr bool one_scene_each()
{
    for (std::size_t k = 0; k < scenes.size(); ++k)
        if (std::string_view(scenes[k].name) != demo::listed[k].name || scenes[k].steps == 0)
            return false;
    return true;
}
static_assert(one_scene_each(), "the scenes are not the table's programs in its order, each with its steps");

}  // namespace tour
