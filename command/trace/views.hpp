// The three pictures of a run's model: the sequence chart at the terminal, the trace event JSON that
// Perfetto and Chrome's trace viewer open, and an SVG for a browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "model.hpp"
#include "story.hpp"  // tell(), which trace and the tour call

namespace demo::trace {

struct ChartLook {
    std::size_t width = 80;         // columns
    bool colour = false;            // ANSI colours
    std::size_t rows = 120;         // at most this many event rows once folded; the rest give way
    std::int64_t fold = 500000000;  // idle gaps longer than this (ns) are folded
    // Where the rows the chart leaves out can be read ("run.json holds them all"), or empty: then
    // the chart points nowhere.
    std::string elsewhere = {};
};

// One column per thread and child process, time running down; repeats and idle gaps folded. A
// chart shortened to `rows` keeps the rows that tell who waited, who let whom go on, signals and
// processes, and gives way on prints and untroubled calls first.
std::string chart(const Model& model, const ChartLook& look = {});

std::string json(const Model& model);

std::string svg(const Model& model);

// The views that may be long, written to `to` as they are made, never held whole: the trace event
// JSON, the sequence diagram as an SVG picture, and the same diagram as one self-contained HTML page
// (no network, no other file) on which a row, an arrow or a fold can be clicked, the keyboard walks
// the rows, time can be redrawn to scale, and which prints on paper. The caller checks `to` for
// errors.
void json(const Model& model, std::FILE* to);
void svg(const Model& model, std::FILE* to);
void html(const Model& model, std::FILE* to);

}  // namespace demo::trace
