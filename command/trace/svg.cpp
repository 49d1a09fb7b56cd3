// The story as an SVG picture for a browser: a lane per thread, time left to right with long idle
// gaps folded (and marked), slices coloured by what the thread does, labelled where there is room,
// the arrows from cause to effect, a legend, and the command line as the title. Every event is a dot
// whose tooltip says it in words.

#include <algorithm>
#include <cstdio>

#include "shown.hpp"
#include "story.hpp"
#include "text.hpp"
#include "views.hpp"

namespace demo::trace {

namespace drawn_svg {

using worded::Drop;
using worded::Lane;
using worded::Link;
using worded::Row;
using worded::Slice;
using worded::Span;
using worded::Story;

namespace {

constexpr double width = 1200, left = 190, right = 20, top = 70, lane_height = 36, fold_width = 28;

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

struct Look {
    const char* fill;
    double height;
    const char* name;
};

Look look_of(Slice kind)
{
    switch (kind) {
    case Slice::Runs:
        return {"#e4e4e4", 28, "runs"};
    case Slice::Holds:
        return {"#8fd18f", 20, "holds a lock"};
    case Slice::Waits:
        return {"#f2c55c", 14, "waits"};
    case Slice::Sleeps:
        return {"#8fb8e8", 14, "sleeps"};
    case Slice::Handler:
        return {"#d98fd9", 10, "in a signal handler"};
    case Slice::Stopped:
        return {"#d0d0d0", 12, "stopped"};
    }
    return {"#e4e4e4", 28, "runs"};
}

// Where a time goes on the page: long idle stretches are folded to a fixed width.
class TimeAxis {
public:
    TimeAxis(const Story& story, std::int64_t fold)
    {
        std::vector<std::int64_t> times{0, story.end};
        for (const Row& row : story.rows)
            times.push_back(row.at);
        for (const Span& span : story.spans) {
            times.push_back(span.from);
            times.push_back(span.to);
        }
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        std::int64_t shown = 0;
        std::int64_t start = times.front();
        for (std::size_t i = 1; i < times.size(); ++i) {
            if (times[i] - times[i - 1] > fold) {
                pieces_.push_back({start, times[i - 1], 0});
                shown += times[i - 1] - start;
                start = times[i];
            }
        }
        pieces_.push_back({start, times.back(), 0});
        shown += times.back() - start;
        double room = width - left - right - fold_width * static_cast<double>(pieces_.size() - 1);
        scale_ = shown > 0 ? room / static_cast<double>(shown) : 0;
        double x = left;
        for (Piece& piece : pieces_) {
            piece.x = x;
            x += static_cast<double>(piece.to - piece.from) * scale_ + fold_width;
        }
    }

    double x(std::int64_t t) const
    {
        auto after = std::upper_bound(
            pieces_.begin(), pieces_.end(), t, [](std::int64_t v, const Piece& p) { return v < p.from; });
        if (after == pieces_.begin())
            return left;
        const Piece& piece = *std::prev(after);
        if (t <= piece.to)
            return piece.x + static_cast<double>(t - piece.from) * scale_;
        // Inside a folded gap: somewhere across the fold.
        double end = piece.x + static_cast<double>(piece.to - piece.from) * scale_;
        return end + fold_width / 2;
    }

    struct Piece {
        std::int64_t from, to;
        double x;
    };
    const std::vector<Piece>& pieces() const { return pieces_; }
    double scale() const { return scale_; }

private:
    std::vector<Piece> pieces_;
    double scale_ = 0;
};

}  // namespace

std::string svg_of(const Story& story)
{
    TimeAxis axis(story, 500000000);
    double height = top + lane_height * static_cast<double>(story.lanes.size()) + 60;
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
        number(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    out += "<title>" + text::xml(story.title) + "</title>\n";
    out +=
        "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"6\" "
        "markerHeight=\"6\" "
        "orient=\"auto-start-reverse\"><path d=\"M 0 0 L 10 5 L 0 10 z\" fill=\"#444\"/></marker></defs>\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" + text::xml(story.title) +
        "</text>\n";
    // The legend.
    double x = 10;
    for (Slice kind :
        {Slice::Runs, Slice::Holds, Slice::Waits, Slice::Sleeps, Slice::Handler, Slice::Stopped}) {
        Look look = look_of(kind);
        out +=
            "<rect x=\"" + number(x) + "\" y=\"34\" width=\"14\" height=\"10\" fill=\"" + look.fill + "\"/>";
        out += "<text x=\"" + number(x + 18) + "\" y=\"43\">" + look.name + "</text>\n";
        x += 30 + 6.5 * static_cast<double>(std::string(look.name).size());
    }
    out += "<text x=\"" + number(x) + "\" y=\"43\">→ causes</text>\n";
    if (story.dropped > 0)
        out += "<text x=\"" + number(x + 70) + "\" y=\"43\" fill=\"#a00\">" + grouped(story.dropped) +
            " events not recorded: the buffer was full</text>\n";

    auto lane_top = [](std::size_t lane) { return top + lane_height * static_cast<double>(lane); };
    for (std::size_t l = 0; l < story.lanes.size(); ++l) {
        out += "<text x=\"10\" y=\"" + number(lane_top(l) + lane_height / 2 + 4) + "\">" +
            text::xml(story.lanes[l].name) + "</text>\n";
        out += "<line x1=\"" + number(left) + "\" x2=\"" + number(width - right) + "\" y1=\"" +
            number(lane_top(l) + lane_height / 2) + "\" y2=\"" + number(lane_top(l) + lane_height / 2) +
            "\" stroke=\"#ccc\"/>\n";
    }
    // Slices, the widest kinds first so that the narrower ones sit on top.
    for (Slice kind :
        {Slice::Runs, Slice::Holds, Slice::Waits, Slice::Sleeps, Slice::Handler, Slice::Stopped}) {
        Look look = look_of(kind);
        for (const Span& span : story.spans) {
            if (span.kind != kind)
                continue;
            double x0 = axis.x(span.from);
            double w = std::max(1.0, axis.x(span.to) - x0);
            double y = lane_top(span.lane) + (lane_height - look.height) / 2;
            out += "<rect x=\"" + number(x0) + "\" y=\"" + number(y) + "\" width=\"" + number(w) +
                "\" height=\"" + number(look.height) + "\" fill=\"" + look.fill + "\"><title>" +
                text::xml(span.label) + " (" + duration(span.to - span.from) + ")</title></rect>\n";
            if (kind != Slice::Runs && w > 6.0 * static_cast<double>(columns(span.label)) + 6)
                out += "<text x=\"" + number(x0 + 3) + "\" y=\"" + number(y + look.height / 2 + 4) +
                    "\" font-size=\"10\">" + text::xml(span.label) + "</text>\n";
        }
    }
    // Arrows, then the events as dots with their words.
    for (const Link& link : story.links) {
        const Row& from = story.rows[link.from];
        const Row& to = story.rows[link.to];
        out += "<line x1=\"" + number(axis.x(from.at)) + "\" y1=\"" +
            number(lane_top(from.lane) + lane_height / 2) + "\" x2=\"" + number(axis.x(to.at)) + "\" y2=\"" +
            number(lane_top(to.lane) + lane_height / 2) + "\" stroke=\"#444\" marker-end=\"url(#arrow)\"/>\n";
    }
    for (const Row& row : story.rows)
        out += "<circle cx=\"" + number(axis.x(row.at)) + "\" cy=\"" +
            number(lane_top(row.lane) + lane_height / 2) + "\" r=\"2.5\" fill=\"#333\"><title>" +
            text::xml(row.text) + "</title></circle>\n";
    // The time axis: where each shown stretch starts, and the folds between them.
    double axis_y = lane_top(story.lanes.size()) + 16;
    const auto& pieces = axis.pieces();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        char label[32];
        std::snprintf(label, sizeof label, "%.3f s", static_cast<double>(pieces[i].from) / 1e9);
        out += "<text x=\"" + number(pieces[i].x) + "\" y=\"" + number(axis_y) + "\">" + label + "</text>\n";
        if (i + 1 < pieces.size()) {
            double fold_x = pieces[i].x + static_cast<double>(pieces[i].to - pieces[i].from) * axis.scale();
            out += "<rect x=\"" + number(fold_x + 4) + "\" y=\"" + number(top) + "\" width=\"" +
                number(fold_width - 8) + "\" height=\"" + number(axis_y - top - 12) +
                "\" fill=\"#f6f6f6\" stroke=\"#bbb\" stroke-dasharray=\"3 3\"/>\n";
            out += "<text x=\"" + number(fold_x + 2) + "\" y=\"" + number(axis_y + 16) +
                "\" font-size=\"10\">… " + text::xml(duration(pieces[i + 1].from - pieces[i].to)) +
                " …</text>\n";
        }
    }
    out += "</svg>\n";
    return out;
}

}  // namespace drawn_svg

std::string svg(const Model& model)
{
    return drawn_svg::svg_of(worded::of(model));
}

}  // namespace demo::trace
