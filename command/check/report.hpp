// What posix-demos check says: at the terminal, a line per program as it finishes and then the details
// of each failure and the score; for an autograder, JSON; for a CI system, JUnit XML. One learner's
// folder is reported alone; several (a class) each in turn, then a line per learner.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "results.hpp"
#include "run.hpp"

namespace check {

// One learner's folder and what was found and checked in it.
struct Learner {
    std::string folder;           // as given, raw
    std::vector<Result> results;  // one per program looked for, in the tour's order
    bool cut_short = false;       // the search stopped at its bound of entries
    double seconds = 0;           // the checks of its programs, added up
};

// The grading rule, in one place. A program's points are its weight times the share of its scene's
// steps that it passed; a program not handed in (missing) earns none but is no failure; one handed
// in that can't be run earns none; one skipped (its scene can't be shown in this build) counts for
// nothing either way. `score` of `max_score` is of the whole set looked for; `handed_in` of what was
// handed in.
struct Score {
    double score = 0, max_score = 0;
    double handed_in_score = 0, handed_in_max = 0;
    int handed_in = 0, missing = 0;
};
double points(const Result& result);
double most_points(const Result& result);
Score scored(const std::vector<Result>& results);

// The progress line while checks run, at a terminal: rewritten in place, erased before the next
// line.
void show_progress(std::FILE* to, const std::vector<Result>& results, const std::vector<Stage>& stages);
void erase_progress(std::FILE* to);

// "✔ enter_gate         9/9", "✘ interrupt_tally    4/15", "- renice_self        missing",
// "! rearmed_alarm      not executable".
std::string summary_line(const Result& result);

// Everything after the summary lines of one folder: each failure with its step, what was expected,
// what was seen and the transcript; what could not be checked and why; the advice and the notes; the
// totals and the score.
std::string details(const Learner& learner, double seconds);

// For a class: a line per learner, its score and what was handed in.
std::string class_table(const std::vector<Learner>& learners);

// The autograder's format: {"tests": [{name, score, max_score, status, output}], score, max_score,
// execution_time, handed_in, not_handed_in}; for several folders, {"learners": [{"folder", ...that}],
// execution_time}.
std::string as_json(const std::vector<Learner>& learners, double seconds);

// JUnit XML: a test suite per folder, a test case per program; a missing one is skipped, not failed.
std::string as_junit(const std::vector<Learner>& learners, double seconds);

}  // namespace check
