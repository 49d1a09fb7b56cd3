// The stretches of a run that repeat, found once for every view: at each place, the loop of up to 16
// events that comes again most often in a row (three times at least) is one fold. Two events are the
// same step of a loop when they do the same thing to the same object in a lane of the same kind;
// their numbers may differ, and the fold says so. Facts only: the views word them.
#pragma once

#include <cstddef>
#include <vector>

#include "model.hpp"

namespace demo::trace {

struct Loop {
    std::size_t first = 0, rows = 0,
                times = 0;  // events [first, first + rows * times): `times` runs of `rows`
    bool varies = false;    // the runs differ in their numbers, whom they name or print
    std::size_t turns = 0;  // lanes that did fewer of its events than there are runs: threads taking turns
};

// The folds, in the order of the events; they never overlap.
std::vector<Loop> loops(const Model& model);

}  // namespace demo::trace
