// The run's model in the trace event format that Perfetto and Chrome's trace viewer open: complete
// events ("X") for each lane's life and for what it was doing (waits, holds, sleeps, handler runs,
// stopped), instants ("i") for its events in the chart's words, flow events ("s", "f") from each cause
// to its effect, counters ("C") for each semaphore's value, and metadata ("M") naming processes and
// threads. Times in microseconds. Written an event at a time, one a line, as it is made: nothing but
// the model is held.

#include <algorithm>
#include <map>
#include <numeric>

#include "out.hpp"
#include "shown.hpp"
#include "views.hpp"
#include "words.hpp"

namespace demo::trace {

namespace {

// A JSON string. The story's words are shown-safe already (no control bytes, valid UTF-8); a stray
// control byte would still come out escaped rather than break the document.
void quoted(Out& out, std::string_view text)
{
    out << '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out << text.substr(plain, i - plain);
        if (c == '"' || c == '\\') {
            out << '\\' << static_cast<char>(c);
        } else {
            const char* hex = "0123456789abcdef";
            out << "\\u00" << hex[c >> 4] << hex[c & 15];
        }
        plain = i + 1;
    }
    out << text.substr(plain) << '"';
}

// Microseconds with the nanoseconds kept: "1234.567".
void microseconds(Out& out, std::int64_t nanoseconds)
{
    if (nanoseconds < 0) {
        out << '-';
        nanoseconds = -nanoseconds;
    }
    std::int64_t fraction = nanoseconds % 1000;
    out << nanoseconds / 1000 << '.';
    out << static_cast<char>('0' + fraction / 100) << static_cast<char>('0' + fraction / 10 % 10)
        << static_cast<char>('0' + fraction % 10);
}

class Events {
public:
    Events(const Model& model, Out& out) : model_(model), out_(out) { }

    // The start of an event on a lane: {"ph":"X","pid":1,"tid":2,"ts":3.000
    void open(const char* phase, std::size_t lane, std::int64_t at)
    {
        const Lane& l = model_.lanes[lane];
        out_ << (first_ ? "\n{\"ph\":\"" : ",\n{\"ph\":\"") << phase << "\",\"pid\":" << std::int64_t{l.pid}
             << ",\"tid\":" << std::int64_t{l.tid} << ",\"ts\":";
        microseconds(out_, at);
        first_ = false;
    }

    void metadata(const char* what, pid_t pid, pid_t tid, std::string_view name)
    {
        out_ << (first_ ? "\n{\"ph\":\"M\",\"name\":\"" : ",\n{\"ph\":\"M\",\"name\":\"") << what
             << "\",\"pid\":" << std::int64_t{pid} << ",\"tid\":" << std::int64_t{tid}
             << ",\"args\":{\"name\":";
        quoted(out_, name);
        out_ << "}}";
        first_ = false;
    }

private:
    const Model& model_;
    Out& out_;
    bool first_ = true;
};

// One slice on a lane.
void slice(
    Events& events, Out& out, std::size_t lane, Time from, Time to, const char* kind, std::string_view name)
{
    events.open("X", lane, from);
    out << ",\"dur\":";
    microseconds(out, std::max<Time>(0, to - from));
    out << ",\"cat\":\"" << kind << "\",\"name\":";
    quoted(out, name);
    out << '}';
}

// What each lane was doing, in the order a viewer stacks slices, each cut where needed so that it
// lies inside the one it starts in: a slice that overlapped its parent's end (a mutex released after
// another taken later, say) would break the stack. A lane's life holds them all.
void slices(const Model& model, Events& events, Out& out)
{
    std::vector<std::uint32_t> order(model.spans.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Span& x = model.spans[a];
        const Span& y = model.spans[b];
        if (x.lane != y.lane)
            return x.lane < y.lane;
        return x.start != y.start ? x.start < y.start : x.end > y.end;
    });
    std::vector<Time> ends;  // of the enclosing slices, innermost last
    std::size_t at = 0;
    for (std::uint32_t l = 0; l < model.lanes.size(); ++l) {
        const Lane& lane = model.lanes[l];
        Time life_end = std::max(lane.start, lane.end);
        slice(events, out, l, lane.start, life_end, "life",
            lane.pid == lane.tid ? "process's life" : "thread's life");
        ends.assign(1, life_end);
        for (; at < order.size() && model.spans[order[at]].lane == l; ++at) {
            const Span& span = model.spans[order[at]];
            while (ends.size() > 1 && ends.back() <= span.start)
                ends.pop_back();
            Time start = std::clamp(span.start, lane.start, life_end);
            Time end = std::clamp(span.end, start, ends.back());
            ends.push_back(end);
            slice(events, out, l, start, end, doing_name(span.doing), told(model, span));
        }
        // Spans of a lane out of range (none should be) are passed over.
        while (at < order.size() && model.spans[order[at]].lane == l)
            ++at;
    }
}

// A semaphore's value after each call that set it or reported it, as a counter on its process.
void counters(const Model& model, Events& events, Out& out)
{
    for (const Event& event : model.events) {
        if (event.what != What::SemInit && event.what != What::SemTakes && event.what != What::SemPosts)
            continue;
        if ((event.flags & Fails) != 0 || event.object >= model.objects.size())
            continue;
        events.open("C", model.lanes[event.lane].process, event.at);
        out << ",\"name\":";
        quoted(out, "semaphore " + shown(model.objects[event.object]));
        out << ",\"args\":{\"value\":" << event.value << "}}";
    }
}

}  // namespace

void json(const Model& model, std::FILE* to)
{
    Out out(to);
    Events events(model, out);
    out << "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"command\":";
    quoted(out, shown(model.title));
    out << ",\"dropped\":" << static_cast<std::int64_t>(model.dropped) << ",\"time_scale\":";
    out.fixed(model.scale, 3);
    out << "},\"traceEvents\":[";

    for (std::uint32_t l = 0; l < model.lanes.size(); ++l) {
        const Lane& lane = model.lanes[l];
        if (lane.process == l)
            events.metadata(
                "process_name", lane.pid, lane.pid, l == 0 ? shown(model.title) : lane_name(model, l));
        events.metadata("thread_name", lane.pid, lane.tid, lane_name(model, l));
    }
    slices(model, events, out);
    counters(model, events, out);
    for (const Event& event : model.events) {
        if (event.lane >= model.lanes.size())
            continue;
        events.open("i", event.lane, event.at);
        out << ",\"s\":\"t\",\"cat\":\"event\",\"name\":";
        quoted(out, told(model, event));
        out << '}';
    }
    std::int64_t id = 0;
    for (const Cause& cause : model.causes) {
        if (cause.from >= model.events.size() || cause.to >= model.events.size())
            continue;
        const Event& from = model.events[cause.from];
        const Event& effect = model.events[cause.to];
        ++id;
        events.open("s", from.lane, from.at);
        out << ",\"id\":" << id << ",\"cat\":\"cause\",\"name\":";
        quoted(out, told(model, cause));
        out << '}';
        events.open("f", effect.lane, effect.at);
        out << ",\"bp\":\"e\",\"id\":" << id << ",\"cat\":\"cause\",\"name\":";
        quoted(out, told(model, cause));
        out << '}';
    }
    for (const Drop& drop : model.drops) {
        if (model.lanes.empty())
            break;
        events.open("i", 0, drop.from);
        out << ",\"s\":\"g\",\"cat\":\"dropped\",\"name\":\"" << static_cast<std::int64_t>(drop.count)
            << " events not recorded: the buffer was full\"}";
    }
    out << "\n]}\n";
}

std::string json(const Model& model)
{
    return written([&](std::FILE* to) { json(model, to); });
}

}  // namespace demo::trace
