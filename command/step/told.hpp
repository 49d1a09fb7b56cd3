// The words of `posix-demos step`: what a thread would do, why it can't, and a schedule's lines, in
// the program's own names (escaped: they come from its file).
#pragma once

#include <string>
#include <vector>

#include "run.hpp"

namespace demo::step {

// "main", "thread 2".
std::string thread_name(int number);
// What thread `index` does next, as "lock `mutex1`".
std::string next_call(Run& run, std::size_t index);
// "blocked: locks `lock`, held by thread 3", "would print ...", "reads input", "ended".
std::string standing(Run& run, std::size_t index);

// One line of a schedule: who went, and what it did, as a replay checks it.
struct Step {
    int thread = 0;      // 0: a signal sent
    std::string verb;    // the call ("lock"), or the signal's name ("SIGINT")
    std::string object;  // the object's name, or "-"
};
Step step_of(Run& run, std::size_t index);
Step signal_step(int signal);
std::string schedule_line(const Step& step);
// A schedule file's text, and back: false with `why` when a line can't be read.
std::string schedule_text(const std::vector<Step>& steps, const std::string& program);
bool parse_schedule(const std::string& text, std::vector<Step>& steps, std::string& why);
// Writes a schedule to `asked`, or to a new file in the temporary folder when that is empty; gives
// the file's path, or "" (with a line on standard error) when it can't be written.
std::string keep_schedule_file(
    const std::string& asked, const std::vector<Step>& steps, const std::string& program);

}  // namespace demo::step
