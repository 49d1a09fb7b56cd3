// The story in the trace event format that Perfetto and Chrome's trace viewer open: complete events
// ("X") for the slices (waits, holds, sleeps, handler runs, a life), instants ("i") for the rows, flow
// events ("s", "f") for the arrows from cause to effect, and metadata ("M") naming processes and
// threads. Times in microseconds. Written an event at a time, one a line, as it is made.

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "out.hpp"
#include "views.hpp"

namespace demo::trace {

namespace {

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
    }
    return "runs";
}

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
    Events(const Story& story, Out& out) : story_(story), out_(out) { }

    // The start of an event on a lane: {"ph":"X","pid":1,"tid":2,"ts":3.000
    void open(const char* phase, std::size_t lane, std::int64_t at)
    {
        const Lane& l = story_.lanes[lane];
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
    const Story& story_;
    Out& out_;
    bool first_ = true;
};

// The slices of one lane in the order a viewer stacks them, each cut where needed so that it lies
// inside the one it starts in: a slice that overlapped its parent's end (a mutex released after
// another taken later, say) would break the stack.
void slices(const Story& story, Events& events, Out& out)
{
    std::vector<std::size_t> order(story.spans.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Span& x = story.spans[a];
        const Span& y = story.spans[b];
        if (x.lane != y.lane)
            return x.lane < y.lane;
        return x.from != y.from ? x.from < y.from : x.to > y.to;
    });
    std::vector<std::int64_t> ends;  // of the enclosing slices, innermost last
    std::size_t lane = story.lanes.size();
    for (std::size_t index : order) {
        const Span& span = story.spans[index];
        if (span.lane >= story.lanes.size())
            continue;
        if (span.lane != lane) {
            ends.clear();
            lane = span.lane;
        }
        while (!ends.empty() && ends.back() <= span.from)
            ends.pop_back();
        std::int64_t to = std::max(span.from, ends.empty() ? span.to : std::min(span.to, ends.back()));
        ends.push_back(to);
        events.open("X", span.lane, span.from);
        out << ",\"dur\":";
        microseconds(out, to - span.from);
        out << ",\"cat\":\"" << category(span.kind) << "\",\"name\":";
        quoted(out, span.label);
        out << '}';
    }
}

}  // namespace

void json(const Story& story, std::FILE* to)
{
    Out out(to);
    Events events(story, out);
    out << "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"command\":";
    quoted(out, story.title);
    out << ",\"dropped\":" << static_cast<std::int64_t>(story.dropped) << ",\"time_scale\":";
    out.fixed(story.scale, 3);
    out << "},\"traceEvents\":[";

    std::set<pid_t> named;
    for (const Lane& lane : story.lanes) {
        if (named.insert(lane.pid).second)
            events.metadata("process_name", lane.pid, lane.pid,
                lane.pid == story.lanes.front().pid ? story.title : "child " + std::to_string(lane.pid));
        events.metadata("thread_name", lane.pid, lane.tid, lane.name);
    }
    slices(story, events, out);
    for (const Row& row : story.rows) {
        if (row.lane >= story.lanes.size())
            continue;
        events.open("i", row.lane, row.at);
        out << ",\"s\":\"t\",\"cat\":\"event\",\"name\":";
        quoted(out, row.text);
        out << '}';
    }
    std::int64_t id = 0;
    for (const Link& link : story.links) {
        if (link.from >= story.rows.size() || link.to >= story.rows.size())
            continue;
        const Row& from = story.rows[link.from];
        const Row& effect = story.rows[link.to];
        ++id;
        events.open("s", from.lane, from.at);
        out << ",\"id\":" << id << ",\"cat\":\"cause\",\"name\":\"causes\"}";
        events.open("f", effect.lane, effect.at);
        out << ",\"bp\":\"e\",\"id\":" << id << ",\"cat\":\"cause\",\"name\":\"causes\"}";
    }
    for (const Drop& drop : story.drops) {
        if (story.lanes.empty())
            break;
        events.open("i", 0, drop.at);
        out << ",\"s\":\"g\",\"cat\":\"dropped\",\"name\":\"" << static_cast<std::int64_t>(drop.count)
            << " events not recorded: the buffer was full\"}";
    }
    out << "\n]}\n";
}

std::string json(const Story& story)
{
    return written([&](std::FILE* to) { json(story, to); });
}

}  // namespace demo::trace
