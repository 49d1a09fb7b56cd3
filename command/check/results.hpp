// What posix-demos check found out about one program: its outcome, its steps, and for a failure
// what the scene expected, what it saw and the program's transcript. Every text in it that came from
// the learner's program is escaped already, each line bounded in length, by the worker that played it;
// `path` alone is the file's own name, raw, and is escaped where it is shown.
#pragma once

#include <string>
#include <vector>

namespace check {

// missing: no file of that name was handed in; unusable: one was, but it can't be run (not
// executable, not a program, unreadable), and `seen` says why.
enum class Status { passed, failed, skipped, missing, unusable };

struct Result {
    std::string name{};
    std::string path{};  // where it was found; empty when missing
    Status status = Status::missing;
    int passed = 0;                     // steps passed
    int steps = 0;                      // steps in its scene
    std::string step{};                 // for a failure: which step, "step 5 of 6"
    std::string after{};                // what the scene had just done then
    std::string expected{};             // what the step expected, when it says
    std::string seen{};                 // what was seen instead
    std::string transcript{};           // the program's keys, signals, lines and times
    std::vector<std::string> advice{};  // "would be better: ...", for advice checks not met
    int advice_checks = 0;
    std::vector<std::string> notes{};  // how it was run: real time, checks skipped
    double seconds = 0;
    double weight = 1;  // its points when it passes every step
};

}  // namespace check
