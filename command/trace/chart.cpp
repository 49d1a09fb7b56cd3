// The sequence chart at the terminal: a column per thread and child process, time running down, one
// row per event in the program's words. A stretch that repeats is shown once with its count, an idle
// gap as its length, so that a program that prints a million lines still fits a screen or two.

#include <algorithm>
#include <cstdio>
#include <variant>

#include "shown.hpp"
#include "views.hpp"

namespace demo::trace {

namespace {

constexpr std::size_t time_width = 9;  // " 123.456 "

struct Event {
    std::size_t row;
};
struct Repeat {
    std::size_t rows, times;
    std::int64_t until;
};
struct Aside {
    std::string text;
    Tone tone;
};
using Item = std::variant<Event, Repeat, Aside>;

// What makes two rows the same step of a loop: the lane and the words, numbers aside.
std::string key(const Row& row)
{
    std::string text = std::to_string(row.lane) + ":" + row.text;
    for (char& c : text)
        if (c >= '0' && c <= '9')
            c = '#';
    return text;
}

// Rows with their repeating stretches folded: at each place, the loop of up to 16 rows that repeats
// most often in a row (three times at least) is kept once.
std::vector<Item> folded(const Story& story, std::size_t from, std::size_t to)
{
    std::vector<std::string> keys;
    keys.reserve(to - from);
    for (std::size_t i = from; i < to; ++i)
        keys.push_back(key(story.rows[i]));
    std::vector<Item> items;
    std::size_t n = keys.size();
    for (std::size_t i = 0; i < n;) {
        std::size_t best_length = 0, best_times = 1;
        for (std::size_t length = 1; length <= 16 && i + 2 * length <= n; ++length) {
            std::size_t times = 1;
            while (i + (times + 1) * length <= n &&
                std::equal(keys.begin() + static_cast<long>(i), keys.begin() + static_cast<long>(i + length),
                    keys.begin() + static_cast<long>(i + times * length)))
                ++times;
            if (times >= 3 && times * length > best_times * best_length) {
                best_length = length;
                best_times = times;
            }
        }
        if (best_length == 0) {
            items.emplace_back(Event{from + i});
            ++i;
            continue;
        }
        for (std::size_t j = 0; j < best_length; ++j)
            items.emplace_back(Event{from + i + j});
        std::size_t last = from + i + best_times * best_length - 1;
        items.emplace_back(Repeat{best_length, best_times, story.rows[last].at});
        i += best_times * best_length;
    }
    return items;
}

// The time column: " 123.456 ".
std::string clock(std::int64_t nanoseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%8.3f ", static_cast<double>(nanoseconds) / 1e9);
    return text;
}

std::string seconds(std::int64_t nanoseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(nanoseconds) / 1e9);
    return text;
}

// Words broken into lines of at most `width` columns; a word longer than that is cut where it must.
std::vector<std::string> wrapped(const std::string& text, std::size_t width)
{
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
        while (word_columns > width) {
            // Cut at a character boundary.
            std::size_t cut = 0, counted = 0;
            while (cut < word.size() && counted < width - used) {
                ++cut;
                while (cut < word.size() && (static_cast<unsigned char>(word[cut]) & 0xc0) == 0x80)
                    ++cut;
                ++counted;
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

class Drawing {
public:
    Drawing(const Story& story, const ChartLook& look) : story_(story), look_(look)
    {
        std::size_t lanes = std::max<std::size_t>(story.lanes.size(), 1);
        std::size_t room = look.width > time_width + 2 ? look.width - time_width : 20;
        narrow_ = room / lanes < 14;
        column_ = narrow_ ? room : room / lanes;
    }

    std::string draw()
    {
        out_ += paint(story_.title, "1") + "\n";
        if (story_.scale != 1) {
            char note[96];
            std::snprintf(
                note, sizeof note, "(times as the program sees them: it ran %g times faster)", story_.scale);
            out_ += std::string(note) + "\n";
        }
        heading();
        std::vector<Item> items = with_asides(folded(story_, 0, story_.rows.size()));
        std::size_t events = 0;
        for (const Item& item : items)
            events += std::holds_alternative<Event>(item) ? 1 : 0;
        if (events > look_.rows) {
            // Keep the start and the end; say what the middle held.
            std::size_t keep = look_.rows / 2, seen = 0, first_cut = 0, last_cut = items.size();
            for (std::size_t i = 0; i < items.size(); ++i)
                if (std::holds_alternative<Event>(items[i]) && ++seen == keep)
                    first_cut = i + 1;
            seen = 0;
            for (std::size_t i = items.size(); i-- > 0;)
                if (std::holds_alternative<Event>(items[i]) && ++seen == keep) {
                    last_cut = i;
                    break;
                }
            std::vector<Item> kept(items.begin(), items.begin() + static_cast<long>(first_cut));
            kept.emplace_back(Aside{"… " + grouped(events - 2 * keep) +
                    " more events here: the JSON and SVG views hold them all …",
                Tone::Note});
            kept.insert(kept.end(), items.begin() + static_cast<long>(last_cut), items.end());
            items = std::move(kept);
        }
        for (const Item& item : items) {
            if (const auto* event = std::get_if<Event>(&item))
                draw_row(story_.rows[event->row]);
            else if (const auto* repeat = std::get_if<Repeat>(&item))
                aside("↻ × " + grouped(repeat->times) + " in all: " +
                        (repeat->rows == 1 ? std::string("the row above")
                                           : "the " + std::to_string(repeat->rows) + " rows above") +
                        ", until " + seconds(repeat->until) + " s",
                    Tone::Note);
            else
                aside(std::get<Aside>(item).text, std::get<Aside>(item).tone);
        }
        if (story_.dropped > 0)
            out_ += paint(grouped(story_.dropped) +
                            " events were not recorded: the buffer was full (the start and the end are kept)",
                        "2") +
                "\n";
        return out_;
    }

private:
    // Idle gaps and dropped records, as rows of their own between the events.
    std::vector<Item> with_asides(const std::vector<Item>& items) const
    {
        std::vector<Item> result;
        std::int64_t last = 0;
        std::size_t drop = 0;
        auto incomplete = [this](std::int64_t from, std::int64_t to) {
            return std::any_of(story_.drops.begin(), story_.drops.end(),
                [&](const Drop& d) { return d.at < to && d.to > from; });
        };
        for (const Item& item : items) {
            if (const auto* repeat = std::get_if<Repeat>(&item)) {
                result.push_back(item);
                last = std::max(last, repeat->until);
                continue;
            }
            std::int64_t at = 0;
            if (const auto* event = std::get_if<Event>(&item))
                at = story_.rows[event->row].at;
            while (drop < story_.drops.size() && story_.drops[drop].at <= at) {
                result.emplace_back(Aside{"… " + grouped(story_.drops[drop].count) +
                        " events not recorded from here on: the buffer was full …",
                    Tone::Note});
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
        for (std::size_t l = 0; l < story_.lanes.size(); ++l) {
            line += "│ ";
            line += l == skip ? text : std::string(column_ - 2, ' ');
        }
        return line;
    }

    void heading()
    {
        std::string line = padded("  time s", time_width);
        std::string rule = repeated("─", time_width);
        if (narrow_) {
            line += "│ thread: what it does";
            out_ += paint(line, "1") + "\n";
            return;
        }
        for (const Lane& lane : story_.lanes) {
            std::string name = lane.name;
            if (columns(name) > column_ - 2)
                name = wrapped(name, column_ - 3).front() + "…";
            line += "│ " + padded(name, column_ - 2);
            rule += "┼" + repeated("─", column_ - 1);
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out_ += paint(line, "1") + "\n";
        out_ += rule + "\n";
    }

    void draw_row(const Row& row)
    {
        std::string text = narrow_ ? story_.lanes[row.lane].name + ": " + row.text : row.text;
        std::size_t width = column_ - 2;
        std::vector<std::string> lines = wrapped(text, width);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string time = i == 0 ? clock(row.at) : std::string(time_width, ' ');
            std::string cell = paint(lines[i], tone_code(row.tone));
            cell += std::string(width - std::min(width, columns(lines[i])), ' ');
            std::string line = time;
            line += narrow_ ? "│ " + cell : lifelines(row.lane, cell);
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            out_ += line + "\n";
        }
    }

    void aside(const std::string& text, Tone tone)
    {
        std::size_t width = look_.width > time_width + 1 ? look_.width - time_width - 1 : 20;
        for (const std::string& line : wrapped(text, width))
            out_ += std::string(time_width, ' ') + " " + paint(line, tone == Tone::Note ? "2" : "") + "\n";
    }

    const Story& story_;
    ChartLook look_;
    bool narrow_ = false;
    std::size_t column_ = 20;
    std::string out_;
};

}  // namespace

std::string chart(const Story& story, const ChartLook& look)
{
    return Drawing(story, look).draw();
}

}  // namespace demo::trace
