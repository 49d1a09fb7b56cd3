#include "escape.hpp"

#include <algorithm>
#include <cstdio>

namespace check {

namespace {

std::string hex(unsigned char byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    return text;
}

// The length of the UTF-8 sequence that starts `text`, or 0 when it is not one (overlong forms,
// surrogates and C1 controls included).
std::size_t utf8_length(std::string_view text)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    auto continuation = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
    unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) && !(lead == 0xC2 && byte(1) < 0xA0) ? 2 : 0;  // C2 80..9F: C1 controls
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        bool overlong = lead == 0xE0 && byte(1) < 0xA0;
        bool surrogate = lead == 0xED && byte(1) >= 0xA0;
        return overlong || surrogate ? 0 : 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        bool overlong = lead == 0xF0 && byte(1) < 0x90;
        bool too_high = lead == 0xF4 && byte(1) >= 0x90;
        return overlong || too_high ? 0 : 4;
    }
    return 0;
}

}  // namespace

std::string escaped(std::string_view text)
{
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t k = 0; k < text.size();) {
        auto byte = static_cast<unsigned char>(text[k]);
        if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
            safe.push_back(text[k++]);
        } else if (byte == '\t') {
            safe += "\\t";
            ++k;
        } else if (std::size_t length = byte >= 0x80 ? utf8_length(text.substr(k)) : 0; length > 0) {
            safe.append(text.substr(k, length));
            k += length;
        } else {
            safe += hex(byte);
            ++k;
        }
    }
    return safe;
}

std::string folded(const std::string& text, std::size_t width, const std::string& indent)
{
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        // Pieces of at most `width` characters (UTF-8 continuation bytes take no column), broken at
        // the last blank when there is one past the indent.
        for (bool first = true;; first = false) {
            std::string piece = first ? "" : indent;
            std::size_t room = width - piece.size(), columns = 0, cut = 0, blank = 0;
            for (; cut < line.size(); ++cut) {
                bool starts_character = (static_cast<unsigned char>(line[cut]) & 0xC0) != 0x80;
                if (starts_character && columns == room)
                    break;
                columns += starts_character ? 1 : 0;
                if (line[cut] == ' ' && cut > 0)
                    blank = cut;
            }
            std::size_t kept = cut;
            if (cut < line.size() && blank > 0) {
                kept = blank;  // the blank where it breaks ends neither piece
                cut = blank + 1;
            }
            out += piece + line.substr(0, kept);
            line.erase(0, cut);
            if (line.empty())
                break;
            out += "\n";
        }
        if (end < text.size())
            out += "\n";
        start = end + 1;
    }
    return out;
}

}  // namespace check
