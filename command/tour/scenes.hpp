// The tour's scenes, one per program, each played by a function of the family file it belongs to
// (mutex.cpp, condition.cpp, ...). A scene is a sequence of steps written against a Show (staging.hpp):
// it says what to watch, plays the program, and needs what it promises; the tour's show plays it to
// a person, and posix-demos check's grades a learner's program with the same steps.
#pragma once

#include <array>
#include <string_view>

#include "programs.hpp"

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
    int steps;  // the steps its checks make (see Steps) when the program keeps every promise
    // The longest its program sleeps at one go, in seconds as written: what a step may have to wait
    // beyond its own deadline when the program can't be sped up.
    int longest_sleep = 0;
};

// In the order the tour plays them: the table's.
inline constexpr std::array<Scene, demo::listed.size()> scenes = {{
    {"unguarded_tally", "two threads lose updates of one unlocked counter", unguarded_tally, 4},
    {"guarded_tally", "the same counting under a mutex: 1, then 2", guarded_tally, 2},
    {"wait_wake_handoff", "a thread waits on a condition variable until another signals", wait_wake_handoff,
        5, 1},
    {"enter_gate", "Enter takes a semaphore and gives it back: greetings pause", enter_gate, 9},
    {"permit_drain", "ten permits: ten takes pass, the eleventh blocks until Ctrl-C", permit_drain, 7},
    {"interrupt_release", "Ctrl-C's handler posts a semaphore and frees a waiting thread", interrupt_release,
        7},
    {"even_odd_turns", "two threads print in batches of five and yield; Ctrl-C", even_odd_turns, 6},
    {"replaced_alarm", "a second alarm replaces the first: the handler runs once", replaced_alarm, 6, 5},
    {"rearmed_alarm", "the handler re-arms the alarm: a line every two seconds", rearmed_alarm, 4, 2},
    {"interrupt_tally", "presses during a handler run merge into one more run", interrupt_tally, 15, 100},
    {"interrupt_child", "a parent interrupts its child and reports the cause", interrupt_child, 7},
    {"child_exit_notice", "SIGCHLD on the child's stop, continue and end; copied memory", child_exit_notice,
        7},
    {"renice_self", "lowers its own priority to niceness 10; show_niceness watches", renice_self, 10, 10},
    {"show_niceness", "prints a process's niceness; an error for one that is gone", show_niceness, 8},
}};

// Every program of the table has its scene, in the table's order.
constexpr bool one_scene_each()
{
    for (std::size_t k = 0; k < scenes.size(); ++k)
        if (std::string_view(scenes[k].name) != demo::listed[k].name)
            return false;
    return true;
}
static_assert(one_scene_each(), "the scenes are not the table's programs, in its order");

}  // namespace tour
