// The command's text helpers: what another process wrote, made safe to show, and laid out at a width
// without losing a fact.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text.hpp"

namespace {

TEST(Escaped, ShowsWhatWouldSteerTheTerminalAndKeepsTheRest)
{
    struct Case {
        std::string raw;
        std::string shown;
    };
    const Case cases[] = {
        {"sleep", "sleep"},
        {"\x1b]2;PWNED\a\x1b[2Jx", "\\e]2;PWNED\\x07\\e[2Jx"},  // a title change and a cleared screen
        {"two\nlines\tand\r", "two\\nlines\\tand\\r"},          // a forged line of the view
        {"a\\nb", "a\\\\nb"},                                   // a backslash can't forge an escape
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},  // UTF-8 stays
        {"\u009b2J", "\\u009b2J"},                              // a C1 control sequence introducer
        {"abc\u202efdp.exe", "abc\\u202efdp.exe"},              // a right-to-left override
        {"bad\xff\xc3", "bad\\xff\\xc3"},                       // invalid bytes, a cut sequence
        {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},  // an overlong '/', a surrogate
    };
    // PrintToString shows the raw case with its bytes escaped, so a failure message cannot itself
    // steer the terminal.
    for (const Case& c : cases)
        EXPECT_EQ(text::escaped(c.raw), c.shown) << "for " << testing::PrintToString(c.raw);
}

// Width counts terminal columns, not bytes: a combining accent adds none, each CJK character adds
// two, and the three-byte "…" adds one.
TEST(Width, CountsColumnsNotBytes)
{
    EXPECT_EQ(text::width("peek"), 4u);
    EXPECT_EQ(text::width("caf\xc3\xa9"), 4u);               // é: two bytes, one column
    EXPECT_EQ(text::width("e\xcc\x81"), 1u);                 // e and a combining accent
    EXPECT_EQ(text::width("\xe6\x97\xa5\xe6\x9c\xac"), 4u);  // two wide characters
    EXPECT_EQ(text::width("\xe2\x80\xa6"), 1u);              // the cut mark itself
}

// Lines break at blanks, and the indent goes on every line after the first. A word longer than the
// width is cut into width-sized pieces: the 36-byte path at 12 columns gives three 12-column
// pieces. Leading blanks and doubled blanks inside a line are kept.
TEST(Wrapped, BreaksAtBlanksWithinTheWidthAndLosesNothing)
{
    struct Case {
        std::string prose;
        std::size_t columns;
        std::string indent;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one two three four", 9, "", {"one two", "three", "four"}},
        {"one two three four", 80, "", {"one two three four"}},
        {"==  spaced  out", 80, "", {"==  spaced  out"}},  // blanks within a line stay as they were
        {"one two three", 8, "  ", {"one two", "  three"}},
        {"a\nb c", 80, "", {"a", "b c"}},
        {"  indented text here", 12, "", {"  indented", "text here"}},
        {"see /usr/lib/posix-demos/libtimescale.so", 12, "",
            {"see", "/usr/lib/pos", "ix-demos/lib", "timescale.so"}},
    };
    // Besides matching the expected lines, every produced line is checked against the width on its
    // own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prose + " at " + std::to_string(c.columns));
        std::vector<std::string> lines = text::wrapped(c.prose, c.columns, c.indent);
        EXPECT_EQ(lines, c.lines);
        for (const std::string& line : lines)
            EXPECT_LE(text::width(line), c.columns) << line;
    }
}

// A view line splits where fields are separated by two blanks. Continuation lines take the line's
// own indent plus four: 2+4=6 for the thread line, 0+4=4 for "4242".
TEST(Broken, KeepsEveryFieldOfAViewLineWithinTheWidth)
{
    std::string thread = "  thread 6095 (main)  sleeping  waits for thread 6096 to end  "
                         "switches 157 voluntary, 678 involuntary";
    struct Case {
        std::string line;
        std::size_t columns;
        std::vector<std::string> lines;
    };
    // At 40 columns with an indent of 4, the 70 x's become 36 and 34. For 60 x's the rest is 24,
    // and "  running" still fits after it (4+24+9=37).
    const Case cases[] = {
        {thread, 132, {thread}},
        {thread, 80,
            {"  thread 6095 (main)  sleeping  waits for thread 6096 to end",
                "      switches 157 voluntary, 678 involuntary"}},
        {thread, 40,
            {"  thread 6095 (main)  sleeping", "      waits for thread 6096 to end",
                "      switches 157 voluntary, 678", "      involuntary"}},
        {"4242 " + std::string(70, 'x') + "  running", 40,
            {"4242", "    " + std::string(36, 'x'), "    " + std::string(34, 'x'), "    running"}},
        {"4242 " + std::string(60, 'x') + "  running", 40,
            {"4242", "    " + std::string(36, 'x'), "    " + std::string(24, 'x') + "  running"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " at " + std::to_string(c.columns));
        std::vector<std::string> lines = text::broken(c.line, c.columns);
        EXPECT_EQ(lines, c.lines);
        for (const std::string& line : lines)
            EXPECT_LE(text::width(line), c.columns) << line;
    }
}

// Continuation text lines up under where the second column starts, after the first double blank. A
// line that already fits is left alone.
TEST(Listing, WrapsEachLineUnderItsSecondColumn)
{
    std::string lines = "usage: posix-demos tour [NAME...]  plays the guided tour, or only the scenes named\n"
                        "       posix-demos --help\n";
    EXPECT_EQ(text::listing(lines, 60),
        "usage: posix-demos tour [NAME...]  plays the guided tour, or\n"
        "                                   only the scenes named\n"
        "       posix-demos --help\n");
    EXPECT_EQ(text::listing(lines, 132), lines);
}

// A cut ends in "…" and never splits a number or address, which is dropped whole. At 26 columns
// "678" goes, leaving 25 columns rather than "…, 67". Zero columns gives an empty string.
TEST(Fitted, MarksACutAndNeverCutsANumber)
{
    struct Case {
        std::string cell;
        std::size_t columns;
        std::string shown;
    };
    const Case cases[] = {
        {"waits on semaphore", 18, "waits on semaphore"},
        {"waits on semaphore", 12, "waits on se…"},
        {"switches 157 voluntary, 678", 26, "switches 157 voluntary, …"},  // not "…, 67"
        {"waits on 0x7fa532f5b990", 20, "waits on …"},                     // an address goes whole
        {"pid 123456", 6, "pid …"},
        {"123456", 4, "…"},
        {"ok", 0, ""},
    };
    // The result's width is checked too, so the "…" must also fit within the columns.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell + " in " + std::to_string(c.columns));
        std::string shown = text::fitted(c.cell, c.columns);
        EXPECT_EQ(shown, c.shown);
        EXPECT_LE(text::width(shown), c.columns);
    }
}

}  // namespace
