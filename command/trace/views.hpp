// The three pictures of a story: the sequence chart at the terminal, the trace event JSON that
// Perfetto and Chrome's trace viewer open, and an SVG for a browser.
#pragma once

#include <cstddef>
#include <cstdio>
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

// The views that may be long, written to `to` as they are made, never held whole: the trace event
// JSON, the sequence diagram as an SVG picture, and the same diagram as one self-contained HTML page
// (no network, no other file) on which a row, an arrow or a fold can be clicked, the keyboard walks
// the rows, time can be redrawn to scale, and which prints on paper. The caller checks `to` for
// errors.
void json(const Story& story, std::FILE* to);
void svg(const Story& story, std::FILE* to);
void html(const Story& story, std::FILE* to);

}  // namespace demo::trace
