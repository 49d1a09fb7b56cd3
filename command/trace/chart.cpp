// The sequence chart at the terminal: a column per thread and child process, time running down, one
// row per event in the program's words. A stretch that repeats is shown once with its count, an idle
// gap as its length, so that a program that prints a million lines still fits a screen or two.

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <variant>

#include "folds.hpp"
#include "shown.hpp"
#include "views.hpp"
#include "words.hpp"

namespace demo::trace {

namespace {

constexpr std::size_t time_width = 9;  // " 123.456 "

struct Row {
    std::size_t event;
};
struct Repeat {
    std::size_t first, rows, times;  // the first event of the stretch, its length, how often in all
    bool varies;                     // the repeats' words differ in their numbers
    std::size_t turns;               // how many lanes took turns at it
    std::size_t last;                // the last event folded
};
struct Aside {
    std::string text;
    Tone tone;
    bool lost = false;  // where records start to be missing: never left out of a short chart
};
using Item = std::variant<Row, Repeat, Aside>;

// Events with their repeating stretches folded: each loop's first run kept, then its fold.
std::vector<Item> folded(const Model& model)
{
    std::vector<Item> items;
    std::size_t i = 0;
    for (const Loop& loop : loops(model)) {
        for (; i < loop.first + loop.rows; ++i)
            items.emplace_back(Row{i});
        i = loop.first + loop.rows * loop.times;
        items.emplace_back(Repeat{loop.first, loop.rows, loop.times, loop.varies, loop.turns, i - 1});
    }
    for (; i < model.events.size(); ++i)
        items.emplace_back(Row{i});
    return items;
}

// The time column: " 123.456 ".
std::string clock(std::int64_t nanoseconds)
{
    char text[32];
    double seconds = static_cast<double>(nanoseconds) / 1e9;
    // A time too long for the column (a broken record's) keeps the column's width.
    std::snprintf(text, sizeof text, seconds < 99999 && seconds > -9999 ? "%8.3f " : "%8.1e ", seconds);
    return text;
}

// Words broken into lines of at most `width` columns; a word longer than that is cut where it must.
std::vector<std::string> wrapped(const std::string& text, std::size_t width)
{
    width = std::max<std::size_t>(width, 1);
    std::vector<std::string> lines;
    std::string line;
    std::size_t used = 0;
    auto flush = [&] {
        lines.push_back(line);
        line.clear();
        used = 0;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        std::string word = text.substr(at, end - at);
        at = end + 1;
        std::size_t word_columns = columns(word);
        if (used > 0 && used + 1 + word_columns > width)
            flush();
        while (word_columns > width - used) {
            // Cut at a character boundary.
            std::size_t cut = 0, counted = 0;
            while (cut < word.size()) {
                std::size_t next = cut + 1;
                while (next < word.size() && (static_cast<unsigned char>(word[next]) & 0xc0) == 0x80)
                    ++next;
                std::size_t wide = columns(std::string_view(word).substr(cut, next - cut));
                if (counted + wide > width - used)
                    break;
                counted += wide;
                cut = next;
            }
            if (cut == 0 && used == 0) {  // a character wider than the whole line: it goes alone
                cut = 1;
                while (cut < word.size() && (static_cast<unsigned char>(word[cut]) & 0xc0) == 0x80)
                    ++cut;
            }
            line += word.substr(0, cut);
            flush();
            word = word.substr(cut);
            word_columns = columns(word);
        }
        if (used > 0) {
            line += ' ';
            ++used;
        }
        line += word;
        used += word_columns;
    }
    if (!line.empty() || lines.empty())
        lines.push_back(line);
    return lines;
}

std::string repeated(const char* piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

std::string padded(const std::string& text, std::size_t width)
{
    std::size_t used = columns(text);
    return text + std::string(used < width ? width - used : 0, ' ');
}

// Whether a row outside a loop carries the story (a wait, a wake, a signal, a process or thread's
// life, a lock, a print, a failure, a cause) rather than the steady work around it (a yield, a
// niceness read, an untroubled post).
bool telling(const Event& event)
{
    if (event.cause != none)
        return true;
    switch (tone_of(event)) {
    case Tone::Plain:
        return event.what == What::Takes || event.what == What::Releases;  // a lock, the lesson
    default:
        return true;  // a print outside a loop is a step of the story too
    }
}

class Drawing {
public:
    Drawing(const Model& model, const ChartLook& look) : model_(model), look_(look)
    {
        std::size_t lanes = std::max<std::size_t>(model.lanes.size(), 1);
        std::size_t room = look.width > time_width + 20 ? look.width - time_width : 20;
        narrow_ = room / lanes < 14;
        column_ = narrow_ ? room : room / lanes;
    }

    std::string draw()
    {
        for (const std::string& line : wrapped(shown(model_.title), look_.width))
            out_ += paint(line, "1") + "\n";
        if (model_.scale != 1) {
            char note[96];
            std::snprintf(
                note, sizeof note, "(times as the program sees them: it ran %g times faster)", model_.scale);
            for (const std::string& line : wrapped(note, look_.width))
                out_ += line + "\n";
        }
        heading();
        std::vector<Item> items = shortened(with_asides(folded(model_)));
        for (const Item& item : items) {
            if (const auto* row = std::get_if<Row>(&item))
                draw_row(model_.events[row->event]);
            else if (const auto* repeat = std::get_if<Repeat>(&item))
                aside(repeat_words(*repeat), Tone::Note);
            else
                aside(std::get<Aside>(item).text, std::get<Aside>(item).tone);
        }
        if (model_.dropped > 0)
            aside(grouped(model_.dropped) +
                    " events were not recorded: the buffer was full (the start and the end are kept)",
                Tone::Note);
        return out_;
    }

private:
    std::string repeat_words(const Repeat& repeat) const
    {
        std::string words = "↻ × " + grouped(repeat.times) + " in all: " +
            (repeat.rows == 1 ? std::string("the row above")
                              : "the " + std::to_string(repeat.rows) + " rows above");
        if (repeat.varies)
            words += ", each time with its own numbers";
        // Lanes in every repeat (main creating threads) are the loop's own; the others took turns.
        std::size_t turns = repeat.turns;
        if (turns > 1)
            words += ", by " + grouped(turns) + " threads in turn";
        words += ", until " + seconds(model_.events[repeat.last].at) + " s";
        if (repeat.varies && repeat.rows <= 3) {
            words += "; the last: ";
            for (std::size_t j = repeat.last + 1 - repeat.rows; j <= repeat.last; ++j) {
                const Event& last = model_.events[j];
                words += (narrow_ || turns > 1 ? lane_brief(model_, last.lane) + ": " : "") +
                    told(model_, last) + (j < repeat.last ? "; " : "");
            }
        }
        return words;
    }

    // Idle gaps and dropped records, as rows of their own between the events.
    std::vector<Item> with_asides(const std::vector<Item>& items) const
    {
        std::vector<Item> result;
        result.reserve(items.size());
        std::int64_t last = 0;
        std::size_t drop = 0;
        auto incomplete = [this](std::int64_t from, std::int64_t to) {
            return std::any_of(model_.drops.begin(), model_.drops.end(),
                [&](const Drop& d) { return d.from < to && d.to > from; });
        };
        for (const Item& item : items) {
            if (const auto* repeat = std::get_if<Repeat>(&item)) {
                result.push_back(item);
                last = std::max(last, model_.events[repeat->last].at);
                continue;
            }
            std::int64_t at = model_.events[std::get<Row>(item).event].at;
            while (drop < model_.drops.size() && model_.drops[drop].from <= at) {
                result.emplace_back(Aside{"… " + grouped(model_.drops[drop].count) +
                        " events not recorded from here on: the buffer was full …",
                    Tone::Note, true});
                ++drop;
            }
            if (at - last > look_.fold)
                result.emplace_back(
                    Aside{"… " + duration(at - last) + (incomplete(last, at) ? ", not all recorded …" : " …"),
                        Tone::Plain});
            result.push_back(item);
            last = std::max(last, at);
        }
        return result;
    }

    // At most look_.rows rows: the rows that tell the story first (a wait, a wake, a signal, a
    // thread's or process's life, what a lone step printed), then the folded loops and the steady
    // rows nearest the start and the end; a loop is kept whole with its fold or left out whole, and
    // each stretch left out is said in one line.
    std::vector<Item> shortened(std::vector<Item> items) const
    {
        struct Unit {
            std::size_t from, to;  // items
            std::size_t rows;      // rows it draws
            std::size_t events;    // events it stands for
            bool tells;
            bool lost = false;  // records start to be missing here
        };
        std::vector<Unit> units;
        std::size_t drawn = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (const auto* row = std::get_if<Row>(&items[i])) {
                units.push_back({i, i + 1, 1, 1, telling(model_.events[row->event])});
                ++drawn;
            } else if (const auto* repeat = std::get_if<Repeat>(&items[i])) {
                // The rows it folds are the units just before it: one unit with them.
                std::size_t rows = std::min(repeat->rows, units.size());
                Unit loop{units[units.size() - rows].from, i + 1, rows, repeat->rows * repeat->times, false};
                units.resize(units.size() - rows);
                units.push_back(loop);
            } else {
                units.push_back({i, i + 1, 0, 0, true, std::get<Aside>(items[i]).lost});
            }
        }
        if (drawn <= look_.rows)
            return items;
        std::vector<bool> keep(units.size(), false);
        std::size_t budget = look_.rows;
        std::vector<std::size_t> told_units, steady;
        for (std::size_t u = 0; u < units.size(); ++u)
            (units[u].tells ? told_units : steady).push_back(u);
        std::size_t told_rows = 0;
        for (std::size_t u : told_units)
            told_rows += units[u].rows;
        auto keep_ends = [&](const std::vector<std::size_t>& list, std::size_t room) {
            // From both ends inwards, a unit at a time, while it fits.
            std::size_t front = 0, back = list.size();
            bool from_front = true;
            while (front < back) {
                std::size_t u = from_front ? list[front] : list[back - 1];
                if (units[u].rows > room)
                    break;
                keep[u] = true;
                room -= units[u].rows;
                (from_front ? front : back) += from_front ? 1 : static_cast<std::size_t>(-1);
                from_front = !from_front;
            }
            return room;
        };
        if (told_rows > budget) {
            keep_ends(told_units, budget);
        } else {
            for (std::size_t u : told_units)
                keep[u] = true;
            keep_ends(steady, budget - told_rows);
        }
        // Where records go missing is said wherever it falls: without it a gap would look like calm.
        for (std::size_t u = 0; u < units.size(); ++u)
            keep[u] = keep[u] || units[u].lost;
        std::vector<Item> result;
        std::size_t left_out = 0;
        auto say_left_out = [&] {
            if (left_out == 0)
                return;
            std::string words = "… " + grouped(left_out) + (left_out == 1 ? " more event" : " more events");
            words += look_.elsewhere.empty() ? " …" : ": " + look_.elsewhere + " …";
            result.emplace_back(Aside{words, Tone::Note});
            left_out = 0;
        };
        for (std::size_t u = 0; u < units.size(); ++u) {
            const Unit& unit = units[u];
            if (!keep[u]) {
                left_out += unit.events;
                continue;
            }
            if (unit.rows == 0 && !unit.lost && left_out > 0)
                continue;  // an idle gap inside what is left out
            say_left_out();
            for (std::size_t i = unit.from; i < unit.to; ++i)
                result.push_back(std::move(items[i]));
        }
        say_left_out();
        return result;
    }

    std::string paint(const std::string& text, const char* code) const
    {
        if (!look_.colour || *code == '\0')
            return text;
        return std::string("\033[") + code + "m" + text + "\033[0m";
    }

    static const char* tone_code(Tone tone)
    {
        switch (tone) {
        case Tone::Wait:
            return "33";
        case Tone::Go:
            return "32";
        case Tone::Signal:
            return "35";
        case Tone::Process:
            return "36";
        case Tone::Note:
            return "2";
        case Tone::Print:
        case Tone::Plain:
            break;
        }
        return "";
    }

    std::string lifelines(std::size_t skip, const std::string& text) const
    {
        std::string line;
        for (std::size_t l = 0; l < model_.lanes.size(); ++l) {
            line += "│ ";
            line += l == skip ? text : std::string(column_ - 2, ' ');
        }
        return line;
    }

    // A header of up to three lines a lane: its full name, wrapped.
    void heading()
    {
        std::string rule = repeated("─", time_width);
        if (narrow_) {
            out_ += paint(padded("  time s", time_width) + "│ thread: what it does", "1") + "\n";
            return;
        }
        std::vector<std::vector<std::string>> names;
        std::size_t height = 1;
        for (std::uint32_t l = 0; l < model_.lanes.size(); ++l) {
            std::vector<std::string> lines = wrapped(lane_name(model_, l), column_ - 2);
            if (lines.size() > 3) {
                lines.resize(3);
                std::string& cut = lines.back();
                while (columns(cut) > column_ - 3) {
                    cut.pop_back();
                    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xc0) == 0x80)
                        cut.pop_back();
                    if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xc0) == 0xc0)
                        cut.pop_back();
                }
                cut += "…";
            }
            height = std::max(height, lines.size());
            names.push_back(std::move(lines));
            rule += "┼" + repeated("─", column_ - 1);
        }
        for (std::size_t h = 0; h < height; ++h) {
            std::string line = padded(h == 0 ? "  time s" : "", time_width);
            for (const auto& name : names)
                line += "│ " + padded(h < name.size() ? name[h] : "", column_ - 2);
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            out_ += paint(line, "1") + "\n";
        }
        out_ += rule + "\n";
    }

    void draw_row(const Event& event)
    {
        std::string words = told(model_, event);
        std::string text = narrow_ ? lane_name(model_, event.lane) + ": " + words : words;
        std::size_t width = narrow_ ? column_ - 2 : column_ - 3;  // a space before the next lane
        std::vector<std::string> lines = wrapped(text, width);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string time = i == 0 ? clock(event.at) : std::string(time_width, ' ');
            std::string cell = paint(lines[i], tone_code(tone_of(event)));
            std::size_t room = column_ - 2;
            cell += std::string(room - std::min(room, columns(lines[i])), ' ');
            std::string line = time;
            line += narrow_ ? "│ " + cell : lifelines(event.lane, cell);
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            out_ += line + "\n";
        }
    }

    void aside(const std::string& text, Tone tone)
    {
        std::size_t width = look_.width > time_width + 21 ? look_.width - time_width - 1 : 20;
        for (const std::string& line : wrapped(text, width))
            out_ += std::string(time_width, ' ') + " " + paint(line, tone == Tone::Note ? "2" : "") + "\n";
    }

    const Model& model_;
    ChartLook look_;
    bool narrow_ = false;
    std::size_t column_ = 20;
    std::string out_;
};

}  // namespace

std::string chart(const Model& model, const ChartLook& look)
{
    return Drawing(model, look).draw();
}

}  // namespace demo::trace
