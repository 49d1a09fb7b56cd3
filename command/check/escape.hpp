// Text that came from a learner's program, made safe to show: no control byte of its choosing reaches
// a terminal, a JSON reader or an XML one.
#pragma once

#include <string>
#include <string_view>

namespace check {

// Newlines stay; within each line, text::escaped: control characters, bytes that are not UTF-8 and
// code points that steer a terminal become escapes (\e, \t, \x07), and a backslash is doubled, so a
// program that prints the four characters \x1b shows as \\x1b: text, never a control byte.
std::string escaped(std::string_view text);

// Breaks each line of `text` longer than `width` characters into pieces, each piece after the first
// starting with `indent`, so that nothing is cut and nothing wraps at the terminal's edge.
std::string folded(const std::string& text, std::size_t width, const std::string& indent);

}  // namespace check
