// The story drawn as a sequence diagram for a browser or a projector: a lane per thread and child
// process with its name at the top, time running down with the times at the side, each of the chart's
// rows a mark in its lane with the chart's words beside it, what a thread is doing (waiting, holding
// a lock, sleeping, in a handler) as a bar of the lane's width, and an arrow from each cause to what
// it caused. Rows are spaced so that no two labels meet; between rows, time is to scale (half a pixel
// a millisecond) until a gap is long enough to be broken and labelled ("… 1.22 s …"). A stretch that
// repeats is drawn once with its count, as the chart folds it.
//
// Colours are from a palette that people with any common colour blindness tell apart, and each kind
// of bar also has a pattern of its own, so that the picture reads in grey.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "diagram.hpp"
#include "folds.hpp"
#include "shown.hpp"
#include "text.hpp"
#include "views.hpp"
#include "words.hpp"

namespace demo::trace {

namespace {

// The geometry, in pixels. Labels are in a monospaced font so that their width is known here.
constexpr double label_size = 15, char_width = 9.2, line_height = 19, row_pad = 7;
constexpr double time_column = 104, lane_width = 290, life_offset = 16, label_offset = 30;
constexpr double gap_height = 36, fold_height = 32, max_step = 150;
constexpr double pixels_per_ns = 0.5 / 1e6;                         // half a pixel a millisecond
constexpr std::int64_t broken_gap = 300000000;                      // a gap longer than this (ns) is broken
constexpr std::size_t copies_per_fold = 100, copies_in_all = 2000;  // the page's openable repeats

std::size_t label_columns()
{
    return static_cast<std::size_t>((lane_width - label_offset - 8) / char_width);
}

double lane_x(std::size_t lane)
{
    return time_column + lane_width * static_cast<double>(lane);
}

const char* tone_class(Tone tone)
{
    switch (tone) {
    case Tone::Wait:
        return " wait";
    case Tone::Go:
        return " go";
    case Tone::Signal:
        return " sig";
    case Tone::Print:
        return " print";
    case Tone::Process:
        return " proc";
    case Tone::Note:
        return " note";
    case Tone::Plain:
        break;
    }
    return "";
}

enum class Kind { Row, Fold, Gap, Drop };

struct Item {
    Kind kind = Kind::Row;
    std::size_t row = 0;             // Row: the model's event
    std::int64_t at = 0;             // Row: its time; Fold: the last repeat's; Gap, Drop: the end
    std::size_t fold = 0;            // Row: 0, or the fold (from 1) whose hidden repeat this is
    std::size_t loop = 0;            // Fold: which
    std::size_t copies = 0;          // Fold: how many of its repeats the page holds, hidden
    std::vector<std::string> lines;  // Row: the words, wrapped; Gap, Drop, Fold: one line
    double height = 0, y = 0;        // y of the item's top
};

double mark_y(const Item& item)
{
    return item.y + row_pad + label_size * 0.6;
}

class Diagram {
public:
    Diagram(const Model& model, bool page) : model_(model), title_(shown(model.title)), page_(page)
    {
        lay_out_items();
        place();
    }

    void draw(Out& out) const
    {
        double width = std::max(860.0, lane_x(model_.lanes.size()) + 24);  // the legend's width at least
        double height = body_bottom_ + 40;
        out << "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"run\" width=\"" << px(width) << "\" height=\""
            << px(height) << "\" viewBox=\"0 0 " << px(width) << ' ' << px(height) << "\" data-top=\""
            << px(body_top_) << "\" data-lanes=\"" << px(lane_x(0)) << "\" data-lane=\"" << px(lane_width)
            << "\" data-unshown=\"" << std::int64_t(unshown_arrows()) << "\">\n";
        out << "<title>" << text::xml(title_) << "</title>\n";
        defs(out);
        out << "<rect class=\"paper\" width=\"100%\" height=\"100%\"/>\n";
        head(out);
        spans(out);
        lifelines(out);
        arrows(out);
        items(out, width);
        out << "</svg>\n";
    }

private:
    // A coordinate to a tenth of a pixel, "12.5" or "12" (as the page's script writes it too):
    // whole numbers, not printf, since a long run's picture has millions of them.
    static std::string px(double value)
    {
        auto tenths = static_cast<std::int64_t>(std::llround(value * 10));
        std::string text = std::to_string(tenths / 10);
        if (tenths < 0 && tenths > -10)
            text.insert(0, "-");
        if (tenths % 10 != 0)
            text += "." + std::to_string(std::abs(tenths % 10));
        return text;
    }

    // The items in the order they are drawn down the page: rows, with each repeating stretch kept
    // once and followed by its fold (the page also keeps its first repeats, hidden), gaps and the
    // places where records were lost in between.
    void lay_out_items()
    {
        std::vector<Loop> found = loops(model_);
        row_item_.assign(model_.events.size(), none);
        std::size_t next_loop = 0, drop = 0, copies = 0;
        std::int64_t last = 0;
        bool started = false;
        auto before = [&](std::int64_t at) {
            while (drop < model_.drops.size() && model_.drops[drop].from <= at) {
                Item note;
                note.kind = Kind::Drop;
                note.at = model_.drops[drop].from;
                note.lines = {"… " + grouped(model_.drops[drop].count) +
                    " events not recorded from here on: the buffer was full …"};
                note.height = gap_height;
                items_.push_back(note);
                ++drop;
            }
            if (started && at - last > broken_gap) {
                Item gap;
                gap.kind = Kind::Gap;
                gap.at = at;
                gap.lines = {"… " + duration(at - last) + " …"};
                gap.height = gap_height;
                items_.push_back(gap);
            }
        };
        auto add_row = [&](std::size_t r, std::size_t fold) {
            const Event& event = model_.events[r];
            Item item;
            item.row = r;
            item.at = event.at;
            item.fold = fold;
            item.lines = text::wrapped(told(model_, event), label_columns());
            if (item.lines.empty())
                item.lines.emplace_back();
            item.height = line_height * static_cast<double>(item.lines.size()) + row_pad;
            row_item_[r] = items_.size();
            items_.push_back(std::move(item));
        };
        for (std::size_t r = 0; r < model_.events.size();) {
            const Event& row = model_.events[r];
            if (row.lane >= model_.lanes.size()) {
                ++r;
                continue;
            }
            before(row.at);
            if (next_loop < found.size() && found[next_loop].first == r) {
                const Loop& loop = found[next_loop];
                std::size_t fold = ++next_loop;
                for (std::size_t k = 0; k < loop.rows; ++k)
                    add_row(r + k, 0);
                std::size_t held = 0;
                if (page_) {
                    for (std::size_t time = 1;
                         time < loop.times && time <= copies_per_fold && copies + loop.rows <= copies_in_all;
                         ++time, copies += loop.rows, ++held)
                        for (std::size_t k = 0; k < loop.rows; ++k)
                            add_row(r + time * loop.rows + k, fold);
                }
                std::size_t end = r + loop.rows * loop.times;
                Item item;
                item.kind = Kind::Fold;
                item.copies = held;
                item.loop = fold - 1;
                item.at = model_.events[end - 1].at;
                item.lines = {"↻ × " + grouped(loop.times) + ": " +
                    (loop.rows == 1 ? std::string("this row")
                                    : "these " + std::to_string(loop.rows) + " rows") +
                    ", until " + seconds(item.at) + " s"};
                item.height = fold_height;
                last = item.at;
                items_.push_back(std::move(item));
                folds_.push_back(loop);
                r = end;
            } else {
                add_row(r, 0);
                last = row.at;
                ++r;
            }
            started = true;
        }
        before(model_.end);
    }

    // Where each item goes down the page, and the times that anchor the spans and lanes to it.
    void place()
    {
        double header_lines = 1;
        for (std::uint32_t l = 0; l < model_.lanes.size(); ++l)
            header_lines = std::max(header_lines,
                static_cast<double>(
                    std::min<std::size_t>(3, text::wrapped(lane_name(model_, l), label_columns()).size())));
        lanes_top_ = 116;
        body_top_ = lanes_top_ + header_lines * line_height + 18;
        double y = body_top_;
        const Item* previous = nullptr;
        for (Item& item : items_) {
            if (item.fold != 0)
                continue;  // hidden until its fold is opened: the page's script places it then
            if (previous != nullptr) {
                double step = previous->height;
                if (previous->kind == Kind::Row && item.kind == Kind::Row)
                    step = std::max(step,
                        std::min(max_step, static_cast<double>(item.at - previous->at) * pixels_per_ns));
                y += step;
            }
            item.y = y;
            previous = &item;
            if ((item.kind == Kind::Row || item.kind == Kind::Fold) &&
                (anchors_.empty() || item.at >= anchors_.back().first))
                anchors_.emplace_back(item.at, mark_y(item));
        }
        body_bottom_ = y + (previous != nullptr ? previous->height : 0);
    }

    // Where a time falls: at the mark of the first item at that time, else between its neighbours.
    double y_of(std::int64_t at) const
    {
        if (anchors_.empty())
            return body_top_;
        auto after = std::lower_bound(anchors_.begin(), anchors_.end(), at,
            [](const std::pair<std::int64_t, double>& a, std::int64_t t) { return a.first < t; });
        if (after == anchors_.end())
            return anchors_.back().second;
        if (after == anchors_.begin() || after->first == at)
            return after->second;
        auto before = std::prev(after);
        double share =
            static_cast<double>(at - before->first) / static_cast<double>(after->first - before->first);
        return before->second + share * (after->second - before->second);
    }

    static void defs(Out& out)
    {
        out << "<defs>\n"
               "<marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"12\" "
               "markerHeight=\"12\" markerUnits=\"userSpaceOnUse\" orient=\"auto\"><path d=\"M0 0L10 5L0 "
               "10z\" class=\"tip\"/></marker>\n"
               "<pattern id=\"hatch\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
               "patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\"#fdecc8\"/>"
               "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"8\" stroke=\"#e3a832\" stroke-width=\"2\"/></pattern>\n"
               "<pattern id=\"dots\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
               "<rect width=\"8\" height=\"8\" fill=\"#e2f1fa\"/><circle cx=\"4\" cy=\"4\" r=\"1.4\" "
               "fill=\"#4a9bd0\"/></pattern>\n"
               "<pattern id=\"lines\" width=\"8\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
               "<rect width=\"8\" height=\"6\" fill=\"#e6e6e6\"/><line x1=\"0\" y1=\"3\" x2=\"8\" y2=\"3\" "
               "stroke=\"#777\" stroke-width=\"1.5\"/></pattern>\n"
               "<pattern id=\"cross\" width=\"10\" height=\"10\" patternUnits=\"userSpaceOnUse\">"
               "<rect width=\"10\" height=\"10\" fill=\"#f6e1ed\"/><path d=\"M0 0L10 10M10 0L0 10\" "
               "stroke=\"#c784ab\" stroke-width=\"1\"/></pattern>\n"
               "</defs>\n"
               "<style>\n"
               "svg{font-family:'DejaVu Sans',Verdana,sans-serif;font-size:15px}\n"
               ".paper{fill:#fff}\n"
               "text{fill:#111}\n"
               ".w,.r text,.lane{font-family:'DejaVu Sans Mono',Menlo,Consolas,monospace}\n"
               ".w,.r "
               "text:last-child{paint-order:stroke;stroke:#fff;stroke-width:4px;stroke-linejoin:round}\n"
               ".tm{font-size:13px;fill:#444;text-anchor:end}\n"
               ".title{font-size:21px;font-weight:bold}\n"
               ".lane{font-weight:bold}\n"
               ".life{stroke:#222;stroke-width:2.5}\n"
               ".guide{stroke:#999;stroke-width:1.2;stroke-dasharray:2 5}\n"
               ".cap{stroke:#222;stroke-width:3}\n"
               ".s{fill-opacity:.8}\n"
               ".s.waits{fill:url(#hatch)}.s.holds{fill:#9fd8c3;stroke:#007a5a;stroke-width:1.5}\n"
               ".s.sleeps{fill:url(#dots)}.s.handler{fill:url(#cross);stroke:#a04c80;stroke-width:1.5}\n"
               ".s.waits{stroke:#c98a00;stroke-width:1}.s.stopped{fill:url(#lines);stroke:#555}\n"
               ".a{stroke:#333;stroke-width:1.8;fill:none;marker-end:url(#head)}\n"
               ".tip{fill:#333}\n"
               ".r circle{stroke:#111;stroke-width:1.5;fill:#fff}\n"
               ".r.wait circle{fill:#e69f00}.r.go circle{fill:#009e73}.r.sig circle{fill:#cc79a7}\n"
               ".r.proc circle{fill:#56b4e9}.r.print circle{fill:#111}\n"
               ".gap text,.drop text,.fold text{font-style:italic}\n"
               ".gap line{stroke:#777;stroke-dasharray:6 4}\n"
               ".fold rect{fill:#f3f3f3;stroke:#777}.drop text{fill:#a0280a}\n"
               ".hid{display:none}\n"
               "</style>\n";
    }

    void head(Out& out) const
    {
        out << "<g id=\"head\">\n<text class=\"title\" x=\"16\" y=\"32\">" << text::xml(title_)
            << "</text>\n";
        if (model_.scale != 1) {
            char note[96];
            std::snprintf(
                note, sizeof note, "times as the program sees them: it ran %g times faster", model_.scale);
            out << "<text x=\"16\" y=\"56\">" << note << "</text>\n";
        }
        // The legend: a swatch of each bar, the mark, an arrow.
        struct Key {
            const char* kind;
            const char* words;
        };
        double x = 16;
        for (Key key : {Key{"waits", "waits"}, Key{"holds", "holds a lock"}, Key{"sleeps", "sleeps"},
                 Key{"handler", "in a signal handler"}, Key{"stopped", "stopped"}}) {
            out << "<rect class=\"s " << key.kind << "\" x=\"" << px(x)
                << "\" y=\"68\" width=\"26\" height=\"16\"/>"
                << "<text x=\"" << px(x + 32) << "\" y=\"81\">" << key.words << "</text>\n";
            x += 50 + 8.6 * static_cast<double>(std::string_view(key.words).size());
        }
        out << "<path class=\"a\" d=\"M" << px(x) << " 76H" << px(x + 34) << "\"/><text x=\"" << px(x + 42)
            << "\" y=\"81\">causes</text>\n";
        if (model_.dropped > 0)
            out << "<text x=\"16\" y=\"104\" class=\"drop\" fill=\"#a0280a\">" << grouped(model_.dropped)
                << " events not recorded: the buffer was full</text>\n";
        out << "<text class=\"tm\" x=\"" << px(time_column - 12) << "\" y=\"" << px(lanes_top_ + 14)
            << "\">time s</text>\n";
        for (std::size_t l = 0; l < model_.lanes.size(); ++l) {
            std::vector<std::string> lines =
                text::wrapped(lane_name(model_, static_cast<std::uint32_t>(l)), label_columns());
            if (lines.size() > 3) {
                lines.resize(3);
                lines.back() = text::fitted(lines.back() + " …", label_columns());
            }
            out << "<text class=\"lane\" data-l=\"" << std::int64_t(l) << "\" x=\"" << px(lane_x(l) + 8)
                << "\" y=\"" << px(lanes_top_ + 14) << "\">";
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i == 0)
                    out << text::xml(lines[i]);
                else
                    out << "<tspan x=\"" << px(lane_x(l) + 8) << "\" dy=\"" << px(line_height) << "\">"
                        << text::xml(lines[i]) << "</tspan>";
            }
            out << "</text>\n";
        }
        out << "</g>\n";
    }

    // Each lane's line runs from its thread's or process's first event to its last: the lane starts
    // and ends with it. A dotted guide leads down to it from the name.
    void lifelines(Out& out) const
    {
        std::vector<std::int64_t> from(model_.lanes.size(), -1), to(model_.lanes.size(), -1);
        auto see = [&](std::size_t lane, std::int64_t a, std::int64_t b) {
            if (lane >= from.size())
                return;
            from[lane] = from[lane] < 0 ? a : std::min(from[lane], a);
            to[lane] = std::max(to[lane], b);
        };
        // A lane's life, and its drawn marks, in case one came after the end its model gives it.
        std::vector<double> first(model_.lanes.size(), 1e300), last(model_.lanes.size(), -1e300);
        for (std::uint32_t l = 0; l < model_.lanes.size(); ++l)
            see(l, model_.lanes[l].start, std::max(model_.lanes[l].start, model_.lanes[l].end));
        for (const Item& item : items_) {
            if (item.kind != Kind::Row || item.fold != 0)
                continue;
            const Event& event = model_.events[item.row];
            see(event.lane, event.at, event.at);
            // Events at one moment in several lanes stand one below the other: the line reaches
            // its own first and last marks whatever the times say.
            first[event.lane] = std::min(first[event.lane], mark_y(item));
            last[event.lane] = std::max(last[event.lane], mark_y(item));
        }
        out << "<g id=\"lanes\">\n";
        for (std::size_t l = 0; l < model_.lanes.size(); ++l) {
            if (from[l] < 0)
                continue;
            double x = lane_x(l) + life_offset;
            double y0 = std::min(y_of(from[l]), first[l]), y1 = std::max(y_of(to[l]), last[l]);
            out << "<line class=\"guide\" data-a=\"" << from[l] << "\" x1=\"" << px(x) << "\" x2=\"" << px(x)
                << "\" y1=\"" << px(body_top_ - 10) << "\" y2=\"" << px(y0) << "\"/>";
            out << "<line class=\"life\" data-l=\"" << std::int64_t(l) << "\" data-a=\"" << from[l]
                << "\" data-b=\"" << to[l] << "\" x1=\"" << px(x) << "\" x2=\"" << px(x) << "\" y1=\""
                << px(y0) << "\" y2=\"" << px(y1) << "\"/>";
            out << "<line class=\"cap\" data-b=\"" << to[l] << "\" x1=\"" << px(x - 9) << "\" x2=\""
                << px(x + 9) << "\" y1=\"" << px(y1) << "\" y2=\"" << px(y1) << "\"/>\n";
        }
        out << "</g>\n";
    }

    void spans(Out& out) const
    {
        out << "<g id=\"spans\">\n";
        auto drawn = [this](std::uint32_t event) {
            return event >= row_item_.size() || row_item_[event] != none;
        };
        for (const Span& span : model_.spans) {
            // A span that opens and closes inside a folded repeat is folded with it.
            if (span.lane >= model_.lanes.size() || !(drawn(span.from) || drawn(span.to)))
                continue;
            double y0 = y_of(span.start), y1 = std::max(y_of(span.end), y0 + 3);
            out << "<rect class=\"s " << doing_name(span.doing) << "\" data-a=\"" << span.start
                << "\" data-b=\"" << span.end << "\" x=\"" << px(lane_x(span.lane) + 5) << "\" y=\"" << px(y0)
                << "\" width=\"" << px(lane_width - 10) << "\" height=\"" << px(y1 - y0) << "\"><title>"
                << text::xml(told(model_, span)) << " (" << duration(span.end - span.start)
                << ")</title></rect>\n";
        }
        out << "</g>\n";
    }

    // The arrows whose cause or effect is folded away (the fold's one drawn stretch has its own).
    std::size_t unshown_arrows() const
    {
        return static_cast<std::size_t>(
            std::count_if(model_.causes.begin(), model_.causes.end(), [&](const Cause& link) {
                return link.from < row_item_.size() && link.to < row_item_.size() &&
                    (row_item_[link.from] == none || row_item_[link.to] == none);
            }));
    }

    // An arrow from the cause's mark to the effect's, ending at the edge of its circle; one within a
    // lane bows out to the right.
    void arrows(Out& out) const
    {
        out << "<g id=\"arrows\">\n";
        for (const Cause& link : model_.causes) {
            if (link.from >= row_item_.size() || link.to >= row_item_.size())
                continue;
            std::size_t a = row_item_[link.from], b = row_item_[link.to];
            if (a == none || b == none)
                continue;  // folded away: the fold's one drawn stretch has its own
            const Item& cause = items_[a];
            const Item& effect = items_[b];
            std::size_t fold = std::max(cause.fold, effect.fold);
            out << "<path class=\"a" << (fold != 0 ? " hid f" + std::to_string(fold) : std::string())
                << "\" data-a=\"" << std::int64_t(a) << "\" data-b=\"" << std::int64_t(b) << "\" d=\""
                << arrow_path(model_.events[cause.row].lane, mark_y(cause), model_.events[effect.row].lane,
                       mark_y(effect))
                << "\"/>\n";
        }
        out << "</g>\n";
    }

    static std::string arrow_path(std::size_t from_lane, double y0, std::size_t to_lane, double y1)
    {
        double x0 = lane_x(from_lane) + life_offset, x1 = lane_x(to_lane) + life_offset;
        if (from_lane == to_lane) {
            double bow = x0 + 22;
            return "M" + px(x0 + 6) + " " + px(y0) + "C" + px(bow) + " " + px(y0) + " " + px(bow) + " " +
                px(y1) + " " + px(x1 + 7) + " " + px(y1);
        }
        double dx = x1 - x0, dy = y1 - y0;
        double length = std::max(1.0, std::sqrt(dx * dx + dy * dy));
        return "M" + px(x0 + dx / length * 6) + " " + px(y0 + dy / length * 6) + "L" +
            px(x1 - dx / length * 8) + " " + px(y1 - dy / length * 8);
    }

    void items(Out& out, double width) const
    {
        out << "<g id=\"items\">\n";
        std::string time_above;
        for (const Item& item : items_) {
            switch (item.kind) {
            case Kind::Row:
                row(out, item, time_above);
                break;
            case Kind::Fold: {
                time_above.clear();
                const Loop& loop = folds_[item.loop];
                out << "<g class=\"fold\" id=\"f" << std::int64_t(item.loop + 1) << "\" data-t=\"" << item.at
                    << "\" data-h=\"" << px(item.height) << "\" data-n=\"" << std::int64_t(loop.times)
                    << "\" data-k=\"" << std::int64_t(loop.rows) << "\" transform=\"translate(0,"
                    << px(item.y) << ")\"><rect x=\"" << px(time_column) << "\" y=\"3\" rx=\"4\" width=\""
                    << px(width - time_column - 20) << "\" height=\"" << px(item.height - 6)
                    << "\"/><text x=\"" << px(time_column + 10) << "\" y=\"21\">"
                    << text::xml(item.lines.front());
                if (page_ && item.copies > 0)
                    out << "<tspan class=\"more\" data-c=\"" << std::int64_t(item.copies)
                        << "\"> ▸ open</tspan>";
                out << "</text></g>\n";
                break;
            }
            case Kind::Gap:
            case Kind::Drop:
                time_above.clear();
                out << "<g class=\"" << (item.kind == Kind::Gap ? "gap" : "drop") << "\" data-t=\"" << item.at
                    << "\" data-h=\"" << px(item.height) << "\" transform=\"translate(0," << px(item.y)
                    << ")\"><line x1=\"" << px(time_column) << "\" x2=\"" << px(width - 20)
                    << "\" y1=\"18\" y2=\"18\"/><text class=\"w\" x=\"" << px(time_column + 10)
                    << "\" y=\"23\">" << text::xml(item.lines.front()) << "</text></g>\n";
                break;
            }
        }
        out << "</g>\n";
    }

    // A row: its time at the side (where it differs from the row above's), its mark on the lane's
    // line, its words beside it. A one-line row's height is the page script's default, left out.
    void row(Out& out, const Item& item, std::string& time_above) const
    {
        const Event& row = model_.events[item.row];
        double x = lane_x(row.lane);
        double mark = mark_y(item) - item.y;
        out << "<g class=\"r" << tone_class(tone_of(row))
            << (item.fold != 0 ? " hid f" + std::to_string(item.fold) : std::string()) << "\" data-t=\""
            << row.at;
        if (item.lines.size() != 1)
            out << "\" data-h=\"" << px(item.height);
        out << "\" transform=\"translate(0," << px(item.y) << ")\">";
        std::string time = seconds(row.at);
        if (time != time_above)
            out << "<text class=\"tm\" x=\"" << px(time_column - 12) << "\" y=\"" << px(mark + 5) << "\">"
                << time << "</text>";
        time_above = std::move(time);
        out << "<circle cx=\"" << px(x + life_offset) << "\" cy=\"" << px(mark) << "\" r=\"6\"/><text x=\""
            << px(x + label_offset) << "\" y=\"" << px(mark + 5) << "\">";
        for (std::size_t i = 0; i < item.lines.size(); ++i) {
            if (i == 0)
                out << text::xml(item.lines[i]);
            else
                out << "<tspan x=\"" << px(x + label_offset) << "\" dy=\"" << px(line_height) << "\">"
                    << text::xml(item.lines[i]) << "</tspan>";
        }
        out << "</text></g>\n";
    }

    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    const Model& model_;
    std::string title_;  // shown-safe
    bool page_;
    std::vector<Item> items_;
    std::vector<Loop> folds_;
    std::vector<std::size_t> row_item_;  // each event's item, or none where it is folded away
    std::vector<std::pair<std::int64_t, double>> anchors_;  // (time, y) of the shown rows and folds
    double lanes_top_ = 0, body_top_ = 0, body_bottom_ = 0;
};

}  // namespace

void diagram(const Model& model, Out& out, bool page)
{
    Diagram(model, page).draw(out);
}

void svg(const Model& model, std::FILE* to)
{
    Out out(to);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    diagram(model, out, false);
}

std::string svg(const Model& model)
{
    return written([&](std::FILE* to) { svg(model, to); });
}

}  // namespace demo::trace
