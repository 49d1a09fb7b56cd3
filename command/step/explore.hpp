// posix-demos step --explore: the program run over its schedules, and its distinct outcomes.
#pragma once

#include <string>

#include "run.hpp"

namespace demo::step {

// Runs the program over every schedule with at most two preemptions (a thread made to stop while it
// could have gone on), in depth-first order, up to `limit` runs (0: 2,000) and about 50 seconds;
// prints the distinct outcomes, how many schedules gave each and a saved schedule for each (in
// `save`.1, `save`.2, ..., or in a new folder under the temporary one). Each
// run stops after `most_steps` steps (negative: 2,000). The exit status is 0, or 3 when a schedule
// deadlocked.
int explore(
    const Launch& launch, const std::string& program, long limit, long most_steps, const std::string& save);

}  // namespace demo::step
