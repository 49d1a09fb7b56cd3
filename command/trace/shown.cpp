#include "shown.hpp"

#include <cstdio>

namespace demo::trace {

namespace {

// The length of the well-formed UTF-8 character at the start of `bytes`, 0 if there is none there
// (overlong forms, surrogates and the C1 controls count as none).
std::size_t character_length(std::string_view bytes)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4
        : lead >= 0xe0                                ? 3
        : lead >= 0xc2 && lead <= 0xdf                ? 2
                                                      : 0;
    if (length == 0 || lead > 0xf4 || bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    if (length == 2 && lead == 0xc2 && byte(1) < 0xa0)
        return 0;  // U+0080 to U+009F: controls
    if (length == 3 && ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) >= 0xa0)))
        return 0;
    if (length == 4 && ((lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) >= 0x90)))
        return 0;
    return length;
}

}  // namespace

std::string shown(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '\\')
                text += '\\';
            text += static_cast<char>(c);
            ++i;
            continue;
        }
        if (std::size_t length = c >= 0x80 ? character_length(bytes.substr(i)) : 0; length > 0) {
            text.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        switch (c) {
        case '\n':
            text += "\\n";
            break;
        case '\t':
            text += "\\t";
            break;
        case '\r':
            text += "\\r";
            break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        }
        }
        ++i;
    }
    return text;
}

std::size_t columns(std::string_view text)
{
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80)
            ++count;
    return count;
}

std::string grouped(unsigned long long number)
{
    std::string digits = std::to_string(number);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

}  // namespace demo::trace
