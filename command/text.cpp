#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

namespace text {
namespace {

// One UTF-8 character at the start of `s`: its code point and length in bytes, or length 0 when the
// bytes there are not valid UTF-8 (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, a code point above U+10FFFF).
struct Decoded {
    char32_t point = 0;
    std::size_t length = 0;
};

Decoded decode(std::string_view s)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (length == 0 || lead > 0xf4 || s.size() < length)
        return {};
    char32_t point = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return {};
        point = (point << 6) | (byte(i) & 0x3f);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return {};
    return {point, length};
}

// Code points that a terminal obeys rather than shows (C1 controls: U+009B starts a control sequence
// on many terminals) or that reorder or split what follows (bidirectional overrides, line and
// paragraph separators).
bool steers(char32_t c)
{
    return (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
        c == 0x2028 || c == 0x2029 || c == 0x200e || c == 0x200f;
}

// The escapes a C programmer reads at a glance; any other control byte is shown as \xHH.
const char* short_escape(char32_t c)
{
    switch (c) {
    case '\\':
        return "\\\\";
    case '\x1b':
        return "\\e";
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    case '\r':
        return "\\r";
    default:
        return nullptr;
    }
}

bool in(char32_t c, char32_t first, char32_t last)
{
    return c >= first && c <= last;
}

std::size_t columns_of(char32_t c)
{
    if (in(c, 0x300, 0x36f) || in(c, 0x1ab0, 0x1aff) || in(c, 0x1dc0, 0x1dff) || in(c, 0x200b, 0x200f) ||
        in(c, 0x20d0, 0x20ff) || in(c, 0xfe00, 0xfe0f) || in(c, 0xfe20, 0xfe2f))
        return 0;
    if (in(c, 0x1100, 0x115f) || in(c, 0x2e80, 0x303e) || in(c, 0x3041, 0x33ff) || in(c, 0x3400, 0x4dbf) ||
        in(c, 0x4e00, 0x9fff) || in(c, 0xa000, 0xa4cf) || in(c, 0xac00, 0xd7a3) || in(c, 0xf900, 0xfaff) ||
        in(c, 0xfe30, 0xfe4f) || in(c, 0xff00, 0xff60) || in(c, 0xffe0, 0xffe6) || in(c, 0x1f300, 0x1f64f) ||
        in(c, 0x1f900, 0x1f9ff) || in(c, 0x20000, 0x3fffd))
        return 2;
    return 1;
}

// The length of the character at the start of `s` (a byte that is not valid UTF-8 counts as one).
std::size_t char_length(std::string_view s)
{
    std::size_t length = decode(s).length;
    return length == 0 ? 1 : length;
}

bool number_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_';
}

// Whether a cut before byte `at` would fall inside a number.
bool inside_number(std::string_view s, std::size_t at)
{
    if (at == 0 || at >= s.size() || !number_char(s[at - 1]) || !number_char(s[at]))
        return false;
    std::size_t first = at, last = at;
    while (first > 0 && number_char(s[first - 1]))
        --first;
    while (last < s.size() && number_char(s[last]))
        ++last;
    for (std::size_t i = first; i < last; ++i)
        if (s[i] >= '0' && s[i] <= '9')
            return true;
    return false;
}

}  // namespace

std::string escaped(std::string_view raw)
{
    std::string shown;
    shown.reserve(raw.size());
    char hex[16];
    while (!raw.empty()) {
        Decoded c = decode(raw);
        if (c.length == 0) {
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(raw[0]));
            shown += hex;
            raw.remove_prefix(1);
            continue;
        }
        if (const char* named = short_escape(c.point)) {
            shown += named;
        } else if (c.point < 0x20 || c.point == 0x7f) {
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c.point));
            shown += hex;
        } else if (steers(c.point)) {
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c.point));
            shown += hex;
        } else {
            shown += raw.substr(0, c.length);
        }
        raw.remove_prefix(c.length);
    }
    return shown;
}

std::size_t width(std::string_view shown)
{
    std::size_t columns = 0;
    while (!shown.empty()) {
        Decoded c = decode(shown);
        columns += c.length == 0 ? 1 : columns_of(c.point);
        shown.remove_prefix(c.length == 0 ? 1 : c.length);
    }
    return columns;
}

std::size_t terminal_width(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return 80;
    return size.ws_col;
}

std::vector<std::string> wrapped(std::string_view prose, std::size_t columns, std::string_view indent)
{
    std::vector<std::string> lines;
    std::string line;
    std::size_t used = 0;  // columns of `line`
    auto next_line = [&] {
        lines.push_back(line);
        line = indent;
        used = width(indent);
    };
    for (bool first = true; first || !prose.empty(); first = false) {
        std::size_t end = prose.find('\n');
        std::string_view paragraph = prose.substr(0, end);
        prose.remove_prefix(end == std::string_view::npos ? prose.size() : end + 1);
        if (!first)
            next_line();
        // A paragraph's own leading blanks stay: they are its indentation.
        std::size_t lead = std::min(paragraph.find_first_not_of(' '), paragraph.size());
        line.append(lead, ' ');
        used += lead;
        paragraph.remove_prefix(lead);
        bool has_word = false;
        std::size_t blanks = 1;  // between the last word and the next
        while (!paragraph.empty()) {
            std::string_view word = paragraph.substr(0, paragraph.find(' '));
            paragraph.remove_prefix(word.size());
            // The blanks after the word: kept as they are within a line, dropped at a break.
            std::string_view gap =
                paragraph.substr(0, std::min(paragraph.find_first_not_of(' '), paragraph.size()));
            paragraph.remove_prefix(gap.size());
            std::size_t need = width(word);
            if (has_word && used + blanks + need <= columns)
                line.append(blanks, ' '), used += blanks;
            else if (has_word)
                next_line();
            blanks = std::max<std::size_t>(gap.size(), 1);
            // A word wider than the room left goes on over the next lines, a character at a time.
            while (used + need > columns) {
                std::size_t take = 0, took = 0;
                while (take < word.size()) {
                    std::size_t length = char_length(word.substr(take));
                    std::size_t w = width(word.substr(take, length));
                    if (used + took + w > columns && take > 0)
                        break;
                    take += length, took += w;
                }
                line += word.substr(0, take);
                word.remove_prefix(take);
                need -= took;
                next_line();
            }
            line += word;
            used += need;
            has_word = true;
        }
    }
    lines.push_back(line);
    return lines;
}

std::vector<std::string> broken(std::string_view line, std::size_t columns)
{
    if (width(line) <= columns)
        return {std::string(line)};
    std::size_t lead = std::min(line.find_first_not_of(' '), line.size());
    std::string indent(std::min(lead + 4, columns / 2), ' ');
    std::vector<std::string> lines{std::string(line.substr(0, lead))};
    bool fresh = true;  // the last line holds no field yet
    for (std::string_view rest = line.substr(lead); !rest.empty();) {
        std::size_t gap = rest.find("  ");
        std::string_view field = rest.substr(0, gap);
        std::string_view blanks = rest.substr(field.size());
        blanks = blanks.substr(0, std::min(blanks.find_first_not_of(' '), blanks.size()));
        rest.remove_prefix(field.size() + blanks.size());
        if (!fresh && width(lines.back()) + width(field) > columns)
            lines.push_back(indent);
        if (width(lines.back()) + width(field) <= columns) {
            lines.back() += field;
        } else {
            // Too wide even for a line of its own: wrapped at its blanks, going on at the indent.
            std::string under = std::max(lines.back(), indent);  // both only blanks
            std::vector<std::string> parts = wrapped(field, std::max<std::size_t>(columns - width(under), 1));
            lines.back() += parts.front();
            for (std::size_t k = 1; k < parts.size(); ++k)
                lines.push_back(under + parts[k]);
        }
        fresh = false;
        // The blanks go with the field before them, unless the next field starts a line.
        if (!rest.empty())
            lines.back() += blanks;
    }
    for (std::string& each : lines)
        while (!each.empty() && each.back() == ' ')
            each.pop_back();
    return lines;
}

std::string listing(std::string_view lines, std::size_t columns)
{
    std::string laid_out;
    while (!lines.empty()) {
        std::size_t end = std::min(lines.find('\n'), lines.size());
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(std::min(end + 1, lines.size()));
        // The second column begins after the first run of two blanks that follows a word.
        std::size_t first = std::min(line.find_first_not_of(' '), line.size());
        std::size_t gap = line.find("  ", first);
        std::size_t column = gap == std::string_view::npos ? 0 : line.find_first_not_of(' ', gap);
        // Too narrow a second column reads worse than none: below 20 columns, lines go on at the left.
        if (column == std::string_view::npos || width(line.substr(0, column)) + 20 > columns)
            column = 0;
        for (const std::string& part :
            wrapped(line, columns, std::string(width(line.substr(0, column)), ' ')))
            laid_out += part + "\n";
    }
    return laid_out;
}

std::string fitted(std::string_view cell, std::size_t columns)
{
    if (width(cell) <= columns)
        return std::string(cell);
    if (columns == 0)
        return "";
    std::size_t budget = columns - 1;  // the mark takes one
    std::size_t cut = 0, used = 0;
    for (std::size_t at = 0; at < cell.size();) {
        std::size_t length = char_length(cell.substr(at));
        used += width(cell.substr(at, length));
        if (used > budget)
            break;
        at += length;
        if (!inside_number(cell, at))
            cut = at;
    }
    return std::string(cell.substr(0, cut)) + "…";
}

int finish_output(const char* who)
{
    errno = 0;
    bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout))
        return 0;
    // A write that failed before the flush left its error in the stream but not in errno.
    const char* reason = !flushed && errno != 0 ? std::strerror(errno) : "a write failed";
    std::fprintf(stderr, "%s: writing the output: %s\n", who, reason);
    return 1;
}

std::string xml(std::string_view shown)
{
    std::string out;
    out.reserve(shown.size());
    for (char c : shown) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace text
