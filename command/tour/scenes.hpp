// The tour's scenes, one per program, each played by a function of the family file it belongs to
// (mutex.cpp, condition.cpp, ...). A scene says what to watch, plays the program, and throws Failed
// with what was seen instead when the program did not keep its promise. posix-demos check plays the
// same scenes, quietly, against a learner's programs.
#pragma once

#include <array>

namespace tour {

void unguarded_tally();
void guarded_tally();
void wait_wake_handoff();
void enter_gate();
void permit_drain();
void interrupt_release();
void even_odd_turns();
void replaced_alarm();
void rearmed_alarm();
void interrupt_tally();
void interrupt_child();
void child_exit_notice();
void renice_self();
void show_niceness();

struct Scene {
    const char* name;  // the program it plays
    const char* about;
    void (*play)();
    int steps;  // the steps its checks make (see Steps) when the program keeps every promise
    // The longest its program sleeps at one go, in seconds as written: what a step may have to wait
    // beyond its own deadline when the program can't be sped up.
    int longest_sleep = 0;
};

// In the order the tour plays them.
extern const std::array<Scene, 14> scenes;

}  // namespace tour
