// Text that came from a traced program, made safe to show with the command's one escaping
// (text::escaped): well-formed UTF-8 stays, a control byte or a byte that is not part of a character
// becomes a visible escape (\n, \t, \e, \x07), so that a chart never hands the terminal a byte the
// program chose, and JSON and SVG stay well-formed whatever it printed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace demo::trace {

std::string shown(std::string_view bytes);

// How many columns a shown text takes (one per character).
std::size_t columns(std::string_view text);

// 1234567 as "1,234,567".
std::string grouped(unsigned long long number);

}  // namespace demo::trace
