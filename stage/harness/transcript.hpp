// What happened to a program, with times since its start: the keys typed, the signals sent, the
// lines it printed (a flood of lines shortened to its first and last few) and its end. A failed
// wait quotes it. Not thread-safe: its owner holds a lock around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

class Transcript {
public:
    void note(const std::string& event);
    // A line the program printed, on its standard error if `is_err`.
    void note_line(const std::string& line, bool is_err);
    // The last `entries`, and a line not yet ended by a newline.
    std::string text(std::size_t entries, const std::string& partial) const;

private:
    std::string stamp() const;

    static constexpr std::size_t run_kept = 4;  // lines kept at each end of a run between two events
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // A run of lines between two events keeps its first few in events_ and its last few in tail_,
    // counting those dropped in between.
    std::vector<std::string> events_;
    std::vector<std::string> tail_;
    std::size_t run_lines_ = 0, dropped_ = 0;
};

// The last few lines of a text, for messages that say what the person saw.
std::string excerpt(const std::string& text);

// Keys as a person would name them: printable ones in quotes, the others by name ("q" Enter, Ctrl-D),
// so that the text holds no escape of its own for a report's escaping to double.
std::string shown_keys(std::string_view keys);

}  // namespace demo
