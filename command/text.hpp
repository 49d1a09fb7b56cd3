// Text as the command puts it on a screen: whatever came from another process or a file made safe to
// show, and laid out at the terminal's width without losing anything silently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// `raw` as it may reach a terminal: every control byte, every byte that is not valid UTF-8 and every
// code point that would steer a terminal or reorder a line is shown as an escape (\e, \n, \t, \x07,
// \u009b, \u202e), and a backslash is doubled so that no escape can be forged. Valid UTF-8 text,
// accents and all, stays as it is.
std::string escaped(std::string_view raw);

// The columns that `shown` (text that went through escaped(), or the command's own) takes at a
// terminal: most characters one, combining marks none, East Asian wide characters two.
std::size_t width(std::string_view shown);

// The width of the terminal on `fd`, or 80 when it is not one.
std::size_t terminal_width(int fd);

// `prose` broken at blanks into lines of at most `columns`; a word longer than a whole line is split
// over lines rather than cut. A newline in `prose` starts a new line. Lines after the first begin
// with `indent` (counted in the width).
std::vector<std::string> wrapped(std::string_view prose, std::size_t columns, std::string_view indent = "");

// A line of a view (fields apart by two or more blanks) in lines of at most `columns`: as it is when
// it fits; else broken between fields, the fields that do not fit going on below, indented four
// more than the line. A field too wide for a line of its own is wrapped at its blanks.
std::vector<std::string> broken(std::string_view line, std::size_t columns);

// A listing of lines in two columns (a name, two or more blanks, what it is), each line wrapped to
// `columns` with the words that do not fit going on under its second column. A line without such a
// gap is wrapped as prose.
std::string listing(std::string_view lines, std::size_t columns);

// `cell` in at most `columns`: as it is when it fits, else cut and marked with "…". A cut never falls
// inside a number (a run of letters, digits, '.' and '_' holding a digit): such a run goes whole, so
// a number is shown as it is or not at all, never as a shorter one.
std::string fitted(std::string_view cell, std::size_t columns);

// `shown` (text made safe already, or the command's own) for XML, an SVG picture or a JUnit report:
// the five characters that mean something there as references.
std::string xml(std::string_view shown);

// Whether everything written to standard output so far has arrived (0); if not, a line on standard
// error, "<who>: writing the output: <reason>", and 1.
int finish_output(const char* who);

}  // namespace text
