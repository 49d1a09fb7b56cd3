#include "escape.hpp"

#include <algorithm>

#include "text.hpp"

namespace check {

std::string escaped(std::string_view text)
{
    // Line by line, so that the lines stay lines; within each, the command's one escaping of text
    // that came from elsewhere.
    std::string safe;
    safe.reserve(text.size());
    while (true) {
        std::size_t end = text.find('\n');
        safe += text::escaped(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        safe += '\n';
        text.remove_prefix(end + 1);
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
