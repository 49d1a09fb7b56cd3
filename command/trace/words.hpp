// The model of a run in words: the one place that says what a lane, an event, a span or a cause is,
// so that the chart, the picture and the tour all say the same. Every text that came from the
// program (names, prints, paths) comes back escaped (shown.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "model.hpp"

namespace demo::trace {

// How a row reads at a glance (a colour in the chart, a style in the picture).
enum class Tone : std::uint8_t { Plain, Wait, Go, Signal, Print, Process, Note };

// Who a lane is, in full: "main", "thread 2 (count_even)", "child 4711 (ls)", "child 4711 thread 2".
std::string lane_name(const Model& model, std::uint32_t index);
// As other rows name it: "main", "thread 2", "child 4711".
std::string lane_brief(const Model& model, std::uint32_t index);

// What the event says in the chart: "takes sem after 1.20 s, posted by thread 2".
std::string told(const Model& model, const Event& event);
Tone tone_of(const Event& event);

// "waits on sem", "holds mutex1", "in SIGINT handler on_int", "sleeps 2.00 s".
std::string told(const Model& model, const Span& span);

// What a span's lane was doing, in one word for the picture's styles and the JSON's categories:
// "waits", "holds", "sleeps", "handler", "stopped".
const char* doing_name(Doing doing);

// "posted by thread 2", "probably posted by thread 3" (an inferred cause says so).
std::string told(const Model& model, const Cause& cause);

// "1.234": a time in seconds to the millisecond, as the chart's fold and the picture's side give it.
std::string seconds(std::int64_t nanoseconds);

// "2.21 s", "350 ms", "12 µs": a duration as a person reads it.
std::string duration(std::int64_t nanoseconds);

}  // namespace demo::trace
