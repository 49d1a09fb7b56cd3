// What posix-demos check says: at the terminal, a line per program as it finishes and then the details
// of each failure; for an autograder, JSON; for a CI system, JUnit XML.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "results.hpp"
#include "run.hpp"

namespace check {

// The progress line while checks run, at a terminal: rewritten in place, erased before the next
// line.
void show_progress(std::FILE* to, const std::vector<Result>& results, const std::vector<Stage>& stages);
void erase_progress(std::FILE* to);

// "✔ enter_gate         6/6", "✘ interrupt_tally    4/6", "- renice_self        missing".
std::string summary_line(const Result& result);

// Everything after the summary lines: each failure with its step, what was expected, what was seen
// and the transcript; the advice and the notes; the totals.
std::string details(const std::vector<Result>& results, double seconds);

// The autograder's format: {"tests": [{name, score, max_score, status, output}], score, max_score,
// execution_time}.
std::string as_json(const std::vector<Result>& results, double seconds);

// JUnit XML: one test case per program; a missing one is skipped, not failed.
std::string as_junit(const std::vector<Result>& results, double seconds);

}  // namespace check
