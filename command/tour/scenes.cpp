/*
 * The tour's fourteen scenes in the order it plays them, each giving the program it plays, a
 * one-line description for --list, the function that plays it, the step count it needs when the
 * program keeps every promise, and the longest single sleep of that program in seconds. Where the
 * sleep is omitted it stays at the field's default of 0. For example, replaced_alarm needs 6 steps
 * and may sleep 5 seconds at once, while interrupt_tally needs 15 steps and may sleep 100.
 */
#include "scenes.hpp"

namespace tour {

const std::array<Scene, 14> scenes = {{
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

}  // namespace tour
