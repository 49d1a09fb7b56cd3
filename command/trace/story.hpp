// The story of a traced run: its model (model.hpp), built from the records, which every view draws.
// For the views that want every fact already in words (one row per event, one label per span), the
// model worded once, here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model.hpp"
#include "trace_records.hpp"
#include "words.hpp"

namespace demo::trace {

// What `posix-demos trace` and the tour tell of a run: its model.
using Story = Model;

inline Story tell(const Recording& recording, const std::string& title, const End& end)
{
    return build(recording, title, end);
}

// The model in words, a row per event: for views that draw words and need no more facts.
namespace worded {

struct Lane {
    pid_t pid = 0, tid = 0;
    std::string name;   // "main", "thread 2 (increment)", "child 4711"
    std::string brief;  // as the other lanes' words name it: "main", "thread 2", "child 4711"
};

struct Row {
    std::int64_t at = 0;
    std::size_t lane = 0;
    std::string text;  // shown-safe
    Tone tone = Tone::Plain;
};

enum class Slice { Runs, Waits, Holds, Sleeps, Handler, Stopped };

struct Span {
    std::size_t lane = 0;
    std::int64_t from = 0, to = 0;
    Slice kind = Slice::Runs;
    std::string label;
};

// A cause (row `from`) and what it caused (row `to`).
struct Link {
    std::size_t from = 0, to = 0;
};

struct Drop {
    std::int64_t at = 0, to = 0;
    std::uint64_t count = 0;
};

struct Story {
    std::string title;  // shown-safe
    double scale = 1;
    std::int64_t end = 0;
    std::vector<Lane> lanes;
    std::vector<Row> rows;  // in time order
    std::vector<Span> spans;
    std::vector<Link> links;
    std::vector<Drop> drops;
    std::uint64_t dropped = 0;
};

Story of(const Model& model);

}  // namespace worded

}  // namespace demo::trace
