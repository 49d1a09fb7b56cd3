/*
 * Relays the output of the programs the tour starts, and its own words, to standard output. Each
 * source is a nonblocking pipe whose write end goes to a program. One background thread polls all
 * read ends and a wake pipe, and it prints each complete line with the source's prefix. All shared
 * state is kept under lock_. say, finish and close_source first settle, waiting for the pipes to
 * empty, so program lines and the tour's words appear in order. Past a screenful of lines, the
 * rest are only counted and the last few are kept. These are printed at the next say or finish,
 * which also starts a new screenful.
 */
#include "screen.hpp"

#include "../text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tour {

OutputRelay::OutputRelay()
{
    // The wake pipe is nonblocking so that wake() never blocks when the pipe is full, and so that
    // the relay can empty it in a loop. Without a wake pipe the tour cannot run, so it exits with
    // status 1.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    relay_ = std::thread([this] { relay(); });
}

// The flag is set under the lock, then the wake makes poll return so the relay sees it at the top
// of its loop. The join comes before closing, so the thread never polls a closed descriptor.
OutputRelay::~OutputRelay()
{
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    wake();
    relay_.join();
    close(wake_[0]);
    close(wake_[1]);
}

// Returns the write end for a program's output. An empty label gives the prefix "  | " and "x"
// gives "  x | ". The wake makes the relay add the new read end to its poll set.
int OutputRelay::open(const std::string& label)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::lock_guard hold(lock_);
    sources_.push_back({ends[0], ends[1], label.empty() ? "  | " : "  " + label + " | ", ""});
    wake();
    return ends[1];
}

// An unfinished last line is printed with a cut-off mark and cleared, so it cannot end up in front
// of that source's next output.
void OutputRelay::finish(int mirror)
{
    settle();
    std::lock_guard hold(lock_);
    report_skipped();
    if (Source* source = find(mirror)) {
        drain(*source);
        if (!source->partial.empty())
            std::printf("%s%s   [the line ends here, cut off]\n", source->prefix.c_str(),
                text::escaped(source->partial).c_str());
        source->partial.clear();
    }
    std::fflush(stdout);
}

// finish takes the lock itself, so it runs before the lock is taken here. The wake makes the relay
// rebuild its poll set without the closed descriptors.
void OutputRelay::close_source(int mirror)
{
    finish(mirror);
    std::lock_guard hold(lock_);
    if (Source* source = find(mirror)) {
        close(source->read_end);
        close(source->write_end);
        sources_.erase(sources_.begin() + (source - sources_.data()));
    }
    wake();
}

void OutputRelay::say(const std::string& text)
{
    settle();
    std::lock_guard hold(lock_);
    report_skipped();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void OutputRelay::limit(int lines)
{
    std::lock_guard hold(lock_);
    // Zero or a negative count restores the usual screenful.
    screenful_ = lines > 0 ? lines : usual_screenful;
}

void OutputRelay::wake() const
{
    if (write(wake_[1], "x", 1) < 0) {
        // Full: the relay has a wake-up waiting already.
    }
}

// Either end matches: the relay looks sources up by read end, and callers by the write end they
// were given.
OutputRelay::Source* OutputRelay::find(int end)
{
    for (Source& source : sources_)
        if (source.write_end == end || source.read_end == end)
            return &source;
    return nullptr;
}

// Checks every millisecond, for at most 300 ms, whether FIONREAD reports bytes in any pipe. The
// lock is released between checks so the relay can drain them. After 300 ms it returns even if
// bytes remain.
void OutputRelay::settle()
{
    auto until = Clock::now() + milliseconds(300);
    while (Clock::now() < until) {
        {
            std::lock_guard hold(lock_);
            bool empty = true;
            for (const Source& source : sources_) {
                int waiting = 0;
                if (ioctl(source.read_end, FIONREAD, &waiting) == 0 && waiting > 0)
                    empty = false;
            }
            if (empty)
                return;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
}

void OutputRelay::relay()
{
    std::vector<pollfd> ready;
    for (;;) {
        // The poll set is rebuilt on every round because sources come and go. The wake pipe is
        // always at index 0, so the scan below starts at 1.
        ready.assign(1, {wake_[0], POLLIN, 0});
        {
            std::lock_guard hold(lock_);
            if (stopping_)
                return;
            for (const Source& source : sources_)
                ready.push_back({source.read_end, POLLIN, 0});
        }
        // Any poll error other than EINTR ends the relay thread.
        if (poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR)
            return;
        char byte;
        while (read(wake_[0], &byte, 1) == 1) { }
        // Read under the lock, so that settle() never sees empty pipes while bytes are in flight
        // between a pipe and the screen. A pipe closed meanwhile is no longer found.
        std::lock_guard hold(lock_);
        for (std::size_t k = 1; k < ready.size(); ++k)
            if (ready[k].revents != 0)
                if (Source* source = find(ready[k].fd))
                    drain(*source);
        std::fflush(stdout);
    }
}

void OutputRelay::drain(Source& source)
{
    char buffer[65536];
    for (;;) {
        // The loop ends when read returns 0 at end of file, or -1 once the nonblocking pipe is
        // empty.
        ssize_t got = read(source.read_end, buffer, sizeof buffer);
        if (got <= 0)
            return;
        for (ssize_t k = 0; k < got; ++k) {
            char c = buffer[k];
            // Carriage returns are dropped, so a terminal's CRLF line ends become single lines.
            if (c == '\r')
                continue;
            if (c != '\n') {
                source.partial.push_back(c);
                continue;
            }
            // What a program prints is its own: shown, never obeyed by the terminal.
            std::string line = source.prefix + text::escaped(source.partial);
            source.partial.clear();
            if (shown_ < screenful_) {
                std::printf("%s\n", line.c_str());
                ++shown_;
            } else {
                ++skipped_;
                last_.push_back(std::move(line));
                if (last_.size() > tail)
                    last_.pop_front();
            }
        }
    }
}

void OutputRelay::report_skipped()
{
    if (skipped_ > 0) {
        // For example, with 1,000 lines skipped and 5 kept, it prints "... 995 more lines went by
        // ..." and then those 5 lines.
        long long before = skipped_ - static_cast<long long>(last_.size());
        if (before > 0)
            std::printf("  ... %s more lines went by ...\n", grouped(before).c_str());
        for (const std::string& line : last_)
            std::printf("%s\n", line.c_str());
    }
    skipped_ = 0;
    last_.clear();
    shown_ = 0;
}

std::string grouped(long long n)
{
    // Negating in unsigned arithmetic keeps the smallest long long from overflowing. For 1234567
    // the seven digits get commas before positions 1 and 4, giving "1,234,567". For -5 the result
    // is "-5".
    unsigned long long magnitude =
        n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    std::string digits = std::to_string(magnitude);
    std::string text = n < 0 ? "-" : "";
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k > 0 && (digits.size() - k) % 3 == 0)
            text += ',';
        text += digits[k];
    }
    return text;
}

OutputRelay& screen()
{
    // Built on first use, which also starts the relay thread, and destroyed at program exit.
    static OutputRelay shared;
    return shared;
}

namespace {

// The tour's own words at the screen's width (80 when it is not a terminal), broken at blanks.
std::string wrapped_lines(const std::string& text, std::string_view indent)
{
    std::string lines;
    for (const std::string& line : text::wrapped(text, text::terminal_width(STDOUT_FILENO), indent))
        lines += (lines.empty() ? "" : "\n") + line;
    return lines;
}

void say_wrapped(const std::string& text, std::string_view indent)
{
    screen().say(wrapped_lines(text, indent));
}

}  // namespace

void say(const std::string& text)
{
    say_wrapped(text, "");
}

void act(const std::string& text)
{
    say_wrapped("[tour] " + text, "       ");
}

void act_with_view(const std::string& text, const std::vector<std::string>& view, const std::string& prefix)
{
    std::string lines = wrapped_lines("[tour] " + text, "       ");
    // The view gets the screen width minus the prefix, but never fewer than 20 columns. For
    // example, a width of 80 with a 4-character prefix leaves 76.
    std::size_t room =
        std::max<std::size_t>(text::terminal_width(STDOUT_FILENO), prefix.size() + 20) - prefix.size();
    for (const std::string& line : view)
        for (const std::string& part : text::broken(line, room))
            lines.append("\n").append(prefix).append(part);
    screen().say(lines);
}

int open_relay(const std::string& label)
{
    return screen().open(label);
}

void finish_relay(int mirror)
{
    // A negative mirror means no relay was opened, so there is nothing to finish.
    if (mirror >= 0)
        screen().finish(mirror);
}

void close_relay(int mirror)
{
    if (mirror >= 0)
        screen().close_source(mirror);
}

}  // namespace tour
