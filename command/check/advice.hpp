// Advice: where our own programs do better than the exercise asks, checked on a learner's program that
// has passed its scene. What is not met is reported as "would be better: ...", never as a failure.
#pragma once

#include <string>

#include "../tour/staging.hpp"

namespace check {

// Runs the advice checks for the program of that name on `show` (which starts the learner's program
// for it), if it has any.
void advise_on(tour::Show& show, const std::string& name);

}  // namespace check
