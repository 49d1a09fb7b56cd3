// Running the checks: each program's scene is played in a process of its own (a worker), a few at a
// time, each within a deadline. Whatever a program started is killed and reaped when its checks end,
// whether they passed, failed or ran out of time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "results.hpp"

namespace check {

struct Job {
    std::size_t scene;  // index into tour::scenes
    std::string path;   // the executable to check
    bool real_time;     // it can't be time-scaled
};

enum class Stage { waiting, running, done };

// Plays every job, at most `at_once` at a time; calls `progress` whenever a job starts or ends, with
// the results so far (those done complete, the others with only their name). Gives back one result
// per job, in the jobs' order. Ctrl-C (or SIGTERM, SIGHUP) ends everything it started, says so and
// ends the grader by the same signal.
using Progress =
    std::function<void(const std::vector<Result>&, const std::vector<Stage>&, std::size_t just_done)>;
std::vector<Result> run_all(const std::vector<Job>& jobs, int at_once, const Progress& progress);

// Kills and reaps every process below this one that is not a worker still at work: the grader's
// last word on everything the checks started.
void sweep(const std::vector<pid_t>& spare = {});

}  // namespace check
