/*
 * Builds the worded story from a model, one pass over each of its collections. Each model lane
 * becomes a worded lane plus a Runs span for its whole life. Each event becomes a row, in the
 * model's order, and each span becomes a labelled slice. Drops are copied across. A cause becomes
 * a link only when both of its ends are valid event indices.
 */
#include "story.hpp"

#include "shown.hpp"

namespace demo::trace::worded {

namespace {

Slice slice_of(Doing doing)
{
    switch (doing) {
    case Doing::Waits:
        return Slice::Waits;
    case Doing::Holds:
        return Slice::Holds;
    case Doing::Sleeps:
        return Slice::Sleeps;
    case Doing::Handler:
        return Slice::Handler;
    case Doing::Stopped:
        return Slice::Stopped;
    }
    // A Doing with no case above falls through to Slice::Runs.
    return Slice::Runs;
}

}  // namespace

Story of(const Model& model)
{
    Story story;
    story.title = shown(model.title);
    story.scale = model.scale;
    story.end = model.end;
    for (std::uint32_t l = 0; l < model.lanes.size(); ++l) {
        const trace::Lane& lane = model.lanes[l];
        story.lanes.push_back({lane.pid, lane.tid, lane_name(model, l), lane_brief(model, l)});
        // std::max keeps the span's end from lying before its start when the lane's recorded end
        // is the earlier.
        story.spans.push_back({l, lane.start, std::max(lane.start, lane.end), Slice::Runs, "runs"});
    }
    story.rows.reserve(model.events.size());
    for (const Event& event : model.events)
        story.rows.push_back({event.at, event.lane, told(model, event), tone_of(event)});
    for (const trace::Span& span : model.spans)
        story.spans.push_back({span.lane, span.start, span.end, slice_of(span.doing), told(model, span)});
    for (const Cause& cause : model.causes)
        if (cause.from < model.events.size() && cause.to < model.events.size())
            story.links.push_back({cause.from, cause.to});
    for (const trace::Drop& drop : model.drops)
        story.drops.push_back({drop.from, drop.to, drop.count});
    story.dropped = model.dropped;
    return story;
}

}  // namespace demo::trace::worded
