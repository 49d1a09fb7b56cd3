/*
 * Keeps a timed log of a program's events and lines, and formats keys and text for messages.
 * note_line keeps the first run_kept lines of each run between events in events_ and rolls the
 * rest through tail_, counting what falls out; note first flushes that count and tail so order
 * holds, then adds the event. text joins events_, the pending tail and a cut line, then keeps only
 * the last `entries`.
 */
#include "transcript.hpp"

#include <cstdio>

namespace demo {

std::string Transcript::stamp() const
{
    double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    char stamp[32];
    // Signed and padded to a fixed width, as "   +1.250 s  ", so entries line up.
    std::snprintf(stamp, sizeof stamp, "%+9.3f s  ", at);
    return stamp;
}

void Transcript::note(const std::string& event)
{
    if (dropped_ > 0)
        events_.push_back("           ... " + std::to_string(dropped_) + " more lines ...");
    events_.insert(events_.end(), tail_.begin(), tail_.end());
    tail_.clear();
    run_lines_ = dropped_ = 0;
    events_.push_back(stamp() + event);
}

void Transcript::note_line(const std::string& line, bool is_err)
{
    std::string entry = stamp() + std::string(is_err ? "stderr| " : "     | ") + line;
    if (++run_lines_ <= run_kept) {
        events_.push_back(std::move(entry));
        return;
    }
    tail_.push_back(std::move(entry));
    if (tail_.size() > run_kept) {
        tail_.erase(tail_.begin());
        ++dropped_;
    }
}

std::string Transcript::text(std::size_t entries, const std::string& partial) const
{
    std::vector<std::string> all = events_;
    if (dropped_ > 0)
        all.push_back("           ... " + std::to_string(dropped_) + " more lines ...");
    all.insert(all.end(), tail_.begin(), tail_.end());
    if (!partial.empty())
        all.push_back("           (and, without a newline yet) " + partial);
    std::string text = "\nWhat happened (seconds since the start; \"|\" a line it printed):";
    // With 50 entries and `entries` 40, first is 10 and a note says ten came before.
    std::size_t first = all.size() > entries ? all.size() - entries : 0;
    if (first > 0)
        text += "\n           ... " + std::to_string(first) + " entries before these ...";
    for (std::size_t k = first; k < all.size(); ++k)
        text += "\n" + all[k];
    return text;
}

std::string excerpt(const std::string& text)
{
    if (text.empty())
        return "nothing";
    // Counting back up to 12 newlines leaves start on the twelfth, so substr(start + 1) is the
    // last 12 lines.
    std::size_t start = text.size() - 1;  // a final newline ends the last line, it starts none
    int lines = 0;
    while (start > 0 && lines < 12)
        if (text[--start] == '\n')
            ++lines;
    if (lines == 12)
        return "\n...\n" + text.substr(start + 1);
    return "\n" + text;
}

std::string shown_keys(std::string_view keys)
{
    std::string text, run;
    auto word = [&text](const std::string& w) { text += (text.empty() ? "" : " ") + w; };
    auto end_run = [&] {
        if (!run.empty())
            word("\"" + run + "\"");
        run.clear();
    };
    for (char c : keys) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes 128 and up count as printable here, so multibyte text stays quoted whole.
        if (byte >= 32 && byte != 127) {
            run += c;
            continue;
        }
        end_run();
        if (c == '\n' || c == '\r')
            word("Enter");
        else if (c == '\t')
            word("Tab");
        else if (byte == 127)
            word("Backspace");
        else
            word(std::string("Ctrl-") + static_cast<char>(c + 64));
    }
    end_run();
    return text;
}

}  // namespace demo
