/*
 * Passes text to the text module's escaping and width, and writes a number with its thousands
 * grouped by commas.
 */
#include "shown.hpp"

#include "text.hpp"

namespace demo::trace {

std::string shown(std::string_view bytes)
{
    return text::escaped(bytes);
}

std::size_t columns(std::string_view text)
{
    return text::width(text);
}

std::string grouped(unsigned long long number)
{
    std::string digits = std::to_string(number);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it: 1234567
        // gets one before the 2 (six after) and one before the 5 (three after).
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

}  // namespace demo::trace
