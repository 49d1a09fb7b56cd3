// The story of a traced run, told from its records in the program's own words: who waited on what
// and who let it go on, who held which lock, which handler ran for which signal and who sent it,
// which process forked which. The three views (the chart at the terminal, the JSON for trace
// viewers, the SVG) draw this one story.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "trace_records.hpp"

namespace demo::trace {

// How the traced program ended, as its parent saw it.
struct End {
    bool killed = false;
    int value = 0;          // exit status or signal
    std::int64_t time = 0;  // CLOCK_MONOTONIC, nanoseconds
};

struct Lane {
    pid_t pid = 0, tid = 0;
    std::string name;   // "main", "thread 2 (increment)", "child 4711"
    std::string brief;  // as the other lanes' words name it: "main", "thread 2", "child 4711"
};

enum class Tone { Plain, Wait, Go, Signal, Print, Process, Note };

// One event, in words; `text` is already shown-safe.
struct Row {
    std::int64_t at = 0;  // nanoseconds since the start, as the program perceived them
    std::size_t lane = 0;
    std::string text;
    Tone tone = Tone::Plain;
};

enum class Slice { Runs, Waits, Holds, Sleeps, Handler };

struct Span {
    std::size_t lane = 0;
    std::int64_t from = 0, to = 0;
    Slice kind = Slice::Runs;
    std::string label;  // "waits on semaphore", "holds mutex1", "in SIGINT handler handler"
};

// A cause and what it caused: a post and the wake, a kill or a key and the handler run, a fork and
// the child's start, a thread's creation and its start.
struct Link {
    std::size_t from = 0, to = 0;  // rows
};

// Where records were lost because the buffer was full.
struct Drop {
    std::int64_t at = 0, to = 0;  // the records between these times are incomplete
    std::uint64_t count = 0;
};

struct Story {
    std::string title;  // the command line, shown-safe
    double scale = 1;   // times are the program's: real ones multiplied by this
    std::int64_t end = 0;
    std::vector<Lane> lanes;
    std::vector<Row> rows;  // in time order
    std::vector<Span> spans;
    std::vector<Link> links;
    std::vector<Drop> drops;
    std::uint64_t dropped = 0;
};

Story tell(const Recording& recording, const std::string& title, const End& end);

// "2.21 s", "350 ms", "12 µs": a duration as a person reads it.
std::string duration(std::int64_t nanoseconds);

}  // namespace demo::trace
