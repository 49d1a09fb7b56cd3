// The three pictures of a story: the sequence chart at the terminal, the trace event JSON that
// Perfetto and Chrome's trace viewer open, and an SVG for a browser.
#pragma once

#include <cstddef>
#include <string>

#include "story.hpp"

namespace demo::trace {

struct ChartLook {
    std::size_t width = 80;         // columns
    bool colour = false;            // ANSI colours
    std::size_t rows = 120;         // at most this many event rows once folded; the middle gives way
    std::int64_t fold = 500000000;  // idle gaps longer than this (ns) are folded
};

// One column per thread and child process, time running down; repeats and idle gaps folded.
std::string chart(const Story& story, const ChartLook& look = {});

std::string json(const Story& story);

std::string svg(const Story& story);

}  // namespace demo::trace
