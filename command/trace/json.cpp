// The story in the trace event format that Perfetto and Chrome's trace viewer open: complete events
// ("X") for the slices, instants ("i") for the rows, flow events ("s", "f") for the arrows, and
// metadata ("M") naming processes and threads. Times in microseconds.

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "story.hpp"
#include "views.hpp"

namespace demo::trace {

namespace drawn_json {

using worded::Drop;
using worded::Lane;
using worded::Link;
using worded::Row;
using worded::Slice;
using worded::Span;
using worded::Story;

namespace {

using Json = nlohmann::json;

double microseconds(std::int64_t nanoseconds)
{
    return static_cast<double>(nanoseconds) / 1000.0;
}

const char* category(Slice kind)
{
    switch (kind) {
    case Slice::Runs:
        return "runs";
    case Slice::Waits:
        return "waits";
    case Slice::Holds:
        return "holds";
    case Slice::Sleeps:
        return "sleeps";
    case Slice::Handler:
        return "handler";
    case Slice::Stopped:
        return "stopped";
    }
    return "runs";
}

// The slices of one lane, cut where needed so that each lies inside the one it starts in: a viewer
// draws slices on a thread as a stack, and one that overlapped its parent's end would break it (a
// mutex released after another taken later, say).
std::vector<Span> nested(std::vector<Span> spans)
{
    std::stable_sort(spans.begin(), spans.end(),
        [](const Span& a, const Span& b) { return a.from != b.from ? a.from < b.from : a.to > b.to; });
    std::vector<Span> result;
    std::vector<std::int64_t> ends;  // of the enclosing slices, innermost last
    for (Span span : spans) {
        while (!ends.empty() && ends.back() <= span.from)
            ends.pop_back();
        if (!ends.empty())
            span.to = std::min(span.to, ends.back());
        ends.push_back(span.to);
        result.push_back(span);
    }
    return result;
}

}  // namespace

std::string json_of(const Story& story)
{
    Json events = Json::array();
    std::map<pid_t, bool> named;
    for (const Lane& lane : story.lanes) {
        if (!named[lane.pid]) {
            named[lane.pid] = true;
            std::string process =
                lane.pid == story.lanes.front().pid ? story.title : "child " + std::to_string(lane.pid);
            events.push_back({{"ph", "M"}, {"name", "process_name"}, {"pid", lane.pid}, {"tid", lane.pid},
                {"args", {{"name", process}}}});
        }
        events.push_back({{"ph", "M"}, {"name", "thread_name"}, {"pid", lane.pid}, {"tid", lane.tid},
            {"args", {{"name", lane.name}}}});
    }
    std::map<std::size_t, std::vector<Span>> by_lane;
    for (const Span& span : story.spans)
        by_lane[span.lane].push_back(span);
    for (auto& [index, spans] : by_lane) {
        const Lane& lane = story.lanes[index];
        for (const Span& span : nested(spans))
            events.push_back({{"ph", "X"}, {"name", span.label}, {"cat", category(span.kind)},
                {"pid", lane.pid}, {"tid", lane.tid}, {"ts", microseconds(span.from)},
                {"dur", microseconds(span.to - span.from)}});
    }
    for (const Row& row : story.rows) {
        const Lane& lane = story.lanes[row.lane];
        events.push_back({{"ph", "i"}, {"s", "t"}, {"name", row.text}, {"cat", "event"}, {"pid", lane.pid},
            {"tid", lane.tid}, {"ts", microseconds(row.at)}});
    }
    int id = 0;
    for (const Link& link : story.links) {
        const Row& from = story.rows[link.from];
        const Row& to = story.rows[link.to];
        ++id;
        events.push_back({{"ph", "s"}, {"name", "causes"}, {"cat", "link"}, {"id", id},
            {"pid", story.lanes[from.lane].pid}, {"tid", story.lanes[from.lane].tid},
            {"ts", microseconds(from.at)}});
        events.push_back({{"ph", "f"}, {"bp", "e"}, {"name", "causes"}, {"cat", "link"}, {"id", id},
            {"pid", story.lanes[to.lane].pid}, {"tid", story.lanes[to.lane].tid},
            {"ts", microseconds(to.at)}});
    }
    for (const Drop& drop : story.drops)
        events.push_back({{"ph", "i"}, {"s", "g"},
            {"name", std::to_string(drop.count) + " events not recorded: the buffer was full"},
            {"cat", "dropped"}, {"pid", story.lanes.empty() ? 0 : story.lanes.front().pid}, {"tid", 0},
            {"ts", microseconds(drop.at)}});
    Json document = {{"traceEvents", events}, {"displayTimeUnit", "ms"},
        {"otherData", {{"command", story.title}, {"dropped", story.dropped}, {"time_scale", story.scale}}}};
    // Everything in the story was made shown-safe, so this never meets bad UTF-8; if it did, it
    // would replace it rather than fail.
    return document.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace drawn_json

std::string json(const Model& model)
{
    return drawn_json::json_of(worded::of(model));
}

}  // namespace demo::trace
