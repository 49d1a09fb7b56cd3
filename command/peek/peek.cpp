// posix-demos peek: one snapshot when the output is not a terminal (or with --once); at a terminal,
// a view redrawn ten times a second, with what changed in the last second highlighted, until the
// process ends, q is pressed or Ctrl-C. The terminal is left as it was found.

#include "../commands.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "text.hpp"
#include "view_text.hpp"
#include "words.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto frame = std::chrono::milliseconds(100);
constexpr int highlight_frames = 10;  // a change stays marked for a second, long enough to see

volatile std::sig_atomic_t stop_asked = 0;
volatile std::sig_atomic_t suspend_asked = 0;

void on_stop(int)
{
    stop_asked = 1;
}

void on_suspend(int)
{
    suspend_asked = 1;
}

// The usage, what peek shows, and the words of its view.
void help()
{
    std::size_t columns = text::terminal_width(STDOUT_FILENO);
    std::string about =
        "Shows what the kernel knows of process PID and its children, in the program's own terms: a "
        "heading per process (its state, niceness and processor time), a line per thread (its state, "
        "what it waits in, its context switches) and the signal sets by name. At a terminal it is "
        "redrawn ten times a second, a line that changed marked for a second, until the process ends, "
        "q is pressed or Ctrl-C; otherwise, or with --once, it prints one view. Names and symbols from "
        "the program are shown escaped (\\e, \\n, \\x07).";
    std::string words = "\nStates:\n"
                        "  running    on a processor, or ready for one\n"
                        "  sleeping   blocked in a call until something happens\n"
                        "  waiting    blocked in the kernel where no signal reaches it (a disk)\n"
                        "  stopped    stopped by a signal (Ctrl-Z, kill -STOP) or a debugger\n"
                        "  zombie     ended; its parent has not yet collected its status\n"
                        "What a thread waits in:\n"
                        "  runs                         on a processor\n"
                        "  waits on NAME                in a futex wait on the program's variable NAME "
                        "(a mutex, a semaphore, a condition variable)\n"
                        "  waits on ADDRESS             the same where no symbol covers the address\n"
                        "  waits for thread TID to end  in pthread_join\n"
                        "  for a set time               in sleep or nanosleep\n"
                        "  waits for input              in a read at a terminal\n"
                        "  waits for a child            in wait or waitpid\n"
                        "  waits for a signal           in pause or sigsuspend\n"
                        "  in CALL                      in another system call\n"
                        "  kernel thread                a thread of the kernel's own\n"
                        "  has ended                    a thread that has ended while others go on\n"
                        "  call not shown               the kernel hides it from peek (a line below says "
                        "why)\n";
    std::fputs("usage: posix-demos peek PID [--once]\n\n", stdout);
    for (const std::string& line : text::wrapped(about, columns))
        std::puts(line.c_str());
    std::fputs(text::listing(words, columns).c_str(), stdout);
}

int usage()
{
    std::fputs("usage: posix-demos peek PID [--once]\n", stderr);
    return 2;
}

void write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the terminal has gone: nothing more to show anyone
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string plain(const std::vector<demo::ViewLine>& lines)
{
    std::string text;
    for (const demo::ViewLine& line : lines)
        text += line.text + "\n";
    return text;
}

bool has_ended(const demo::Snapshot& s)
{
    return s.processes.empty() || s.processes.front().state == demo::State::zombie ||
        s.processes.front().ended;
}

// The terminal as the view needs it, and back as it was.
class TerminalGuard {
public:
    TerminalGuard(bool fancy, bool keys) : fancy_(fancy), keys_(keys) { enter(); }
    ~TerminalGuard() { leave(); }
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;

    void enter()
    {
        if (keys_ && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            // Keys one at a time and unechoed; Ctrl-C still makes a SIGINT.
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            changed_ = tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) == 0;
        }
        if (fancy_)
            write_all("\x1b[?1049h\x1b[?25l");  // the alternate screen, cursor hidden
    }

    void leave()
    {
        if (fancy_)
            write_all("\x1b[?25h\x1b[?1049l");
        if (changed_)
            tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
        changed_ = false;
    }

private:
    bool fancy_, keys_;
    bool changed_ = false;
    termios saved_{};
};

// The lines of a view as they stand on a screen `columns` wide: each broken between its fields where
// it is too long, so that nothing is cut and no line wraps by itself and scrolls the screen.
std::vector<std::string> on_screen(const std::vector<demo::ViewLine>& lines, std::size_t columns)
{
    std::vector<std::string> rows;
    for (const demo::ViewLine& line : lines)
        for (std::string& row : text::broken(line.text, columns))
            rows.push_back(std::move(row));
    return rows;
}

std::string joined(const std::vector<std::string>& rows)
{
    std::string text;
    for (const std::string& row : rows)
        text += row + "\n";
    return text;
}

// What a view says apart from its counters (processor time and share, context switches), which
// change all the time in a running program.
std::string facts(const std::vector<demo::ViewLine>& lines)
{
    std::string text;
    for (const demo::ViewLine& line : lines)
        text += line.key + ": " + line.steady + "\n";
    return text;
}

// The snapshot as the program left it: each process of `last` that has ended since is shown so.
demo::Snapshot as_ended(demo::Snapshot last, demo::KernelView& kernel)
{
    for (demo::ProcessView& p : last.processes) {
        demo::Snapshot again = kernel.take(p.pid, false);
        if (again.processes.empty() || demo::ended(again.processes.front().state) ||
            again.processes.front().ended) {
            p.threads.clear();
            p.ended = true;
        }
    }
    return last;
}

// The view's last line: how many lines did not fit, that q quits, what a mark means; the longest
// form that fits in `columns`.
std::string foot(std::size_t more, bool colour, std::size_t columns)
{
    std::string mark = colour ? "yellow" : "*";
    std::string hidden = more == 0 ? "" : "(" + std::to_string(more) + " more lines below";
    const std::string forms[] = {
        (more == 0 ? "" : hidden + ": a taller window shows them) ") + "q quits; " + mark +
            ": changed in the last second",
        (more == 0 ? "" : hidden + ") ") + "q quits; " + mark + ": changed",
        (more == 0 ? "" : "(+" + std::to_string(more) + " lines) ") + "q quits",
    };
    for (const std::string& form : forms)
        if (text::width(form) <= columns)
            return form;
    return text::fitted(forms[2], columns);
}

int live(pid_t pid, demo::KernelView& kernel, demo::Snapshot first)
{
    const char* term = std::getenv("TERM");
    const char* no_colour = std::getenv("NO_COLOR");
    bool dumb = term == nullptr || std::string_view(term) == "dumb";
    bool colour = !dumb && (no_colour == nullptr || *no_colour == '\0');
    bool keys = isatty(STDIN_FILENO) != 0;

    struct sigaction action { };
    action.sa_handler = on_stop;  // no SA_RESTART: the wait for a key returns at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &action, nullptr);
    action.sa_handler = on_suspend;
    sigaction(SIGTSTP, &action, nullptr);

    std::map<std::string, std::pair<std::string, int>> seen;  // key: text, frames left to mark it
    demo::Snapshot now = std::move(first);
    std::vector<std::pair<Clock::time_point, demo::Snapshot>> history;  // for the processor share
    std::string last_facts, last_view;
    bool ended = false;
    {
        TerminalGuard terminal(!dumb, keys);
        for (bool first_frame = true;; first_frame = false) {
            auto taken = Clock::now();
            // The share of a processor over about the last second.
            const demo::Snapshot* before = nullptr;
            double seconds = 0;
            if (!history.empty()) {
                before = &history.front().second;
                seconds = std::chrono::duration<double>(taken - history.front().first).count();
            }
            std::vector<demo::ViewLine> lines = demo::view_lines(now, before, seconds);
            history.emplace_back(taken, now);
            if (history.size() > 10)
                history.erase(history.begin());

            winsize size{};
            if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
                size = {24, 80, 0, 0};
            // The last column stays free (some terminals wrap on writing there), and the mark's two.
            std::size_t columns = std::max<std::size_t>(size.ws_col, 2) - 1;
            std::size_t width = columns > 2 && !colour ? columns - 2 : columns;
            std::size_t room = std::max<std::size_t>(size.ws_row, 2) - 1;  // the foot takes one
            std::vector<std::string> rows;
            std::vector<bool> marks;
            for (const demo::ViewLine& line : lines) {
                auto& [text, marked] = seen[line.key];
                if (text != line.text) {
                    marked = first_frame ? 0 : highlight_frames;
                    text = line.text;
                } else if (marked > 0) {
                    --marked;
                }
                for (std::string& row : text::broken(line.text, width)) {
                    rows.push_back(std::move(row));
                    marks.push_back(marked > 0);
                }
            }
            // A line that has gone (a child that ended) is forgotten, or watching a program that
            // forks would cost more memory every second.
            std::erase_if(seen, [&lines](const auto& entry) {
                return std::none_of(lines.begin(), lines.end(),
                    [&entry](const demo::ViewLine& line) { return line.key == entry.first; });
            });

            std::string out = dumb ? "" : "\x1b[H";
            for (std::size_t k = 0; k < rows.size() && k < room; ++k) {
                if (colour)
                    out += marks[k] ? "\x1b[1;33m" + rows[k] + "\x1b[0m" : rows[k];
                else
                    out += (marks[k] ? "* " : "  ") + rows[k];
                out += dumb ? "\n" : "\x1b[K\n";
            }
            // The foot: what did not fit, and the keys and marks; on the last row, with no newline
            // after it, so that the screen never scrolls the heading away.
            out += foot(rows.size() > room ? rows.size() - room : 0, colour, columns) +
                (dumb ? "\n" : "\x1b[K\x1b[J");
            // A dumb terminal can't redraw in place: it gets a new frame only when something other
            // than the counters changed.
            std::string frame_facts = facts(lines);
            if (!dumb || frame_facts != last_facts)
                write_all(dumb && !first_frame ? "\n" + out : out);
            last_facts = frame_facts;
            last_view = joined(on_screen(lines, columns));

            if (ended)
                break;  // the frame just drawn was the program's last state
            if (has_ended(now)) {
                ended = true;
                now = as_ended(std::move(now), kernel);
                continue;
            }
            // Wait out the frame, watching for q.
            auto until = taken + frame;
            bool quit = false;
            while (!quit && !stop_asked && !suspend_asked && Clock::now() < until) {
                int left =
                    static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()) +
                    1;
                pollfd key{STDIN_FILENO, POLLIN, 0};
                if (keys && poll(&key, 1, left) > 0) {
                    char typed[16];
                    ssize_t n = read(STDIN_FILENO, typed, sizeof typed);
                    if (n <= 0)
                        keys = false;  // the terminal has gone away: only Ctrl-C or the end remain
                    for (ssize_t i = 0; i < n; ++i)
                        quit = quit || typed[i] == 'q' || typed[i] == 'Q';
                } else if (!keys) {
                    usleep(static_cast<useconds_t>(left) * 1000);
                }
            }
            if (quit || stop_asked)
                break;
            if (suspend_asked) {
                // Ctrl-Z: give the terminal back as it was, stop, and take it again when continued.
                suspend_asked = 0;
                terminal.leave();
                std::signal(SIGTSTP, SIG_DFL);
                std::raise(SIGTSTP);
                sigaction(SIGTSTP, &action, nullptr);
                terminal.enter();
                seen.clear();
            }
            demo::Snapshot next = kernel.take(pid);
            if (next.processes.empty()) {
                // Gone, and collected by its parent: the last frame shows it ended, and what of its
                // children ended with it.
                ended = true;
                now = as_ended(std::move(now), kernel);
                continue;
            }
            now = std::move(next);
        }
    }
    // The alternate screen is gone with the view: leave its last state on the normal screen.
    if (!dumb)
        write_all(last_view);
    if (ended) {
        std::string note = std::to_string(pid) + " has ended.\n";
        write_all(note);
    }
    return 0;
}

}  // namespace

int peek_main(int argc, char* argv[])
{
    bool once = false;
    long pid = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--once") {
            once = true;
        } else if (arg == "--help" || arg == "-h") {
            help();
            return text::finish_output("posix-demos peek");
        } else if (pid == 0 && !arg.empty() &&
            arg.find_first_not_of("0123456789") == std::string_view::npos) {
            errno = 0;
            pid = std::strtol(argv[i], nullptr, 10);
            if (errno != 0 || pid <= 0 || pid != static_cast<pid_t>(pid)) {
                std::fprintf(stderr, "posix-demos peek: %s is not a process ID\n", argv[i]);
                return 2;
            }
        } else {
            return usage();
        }
    }
    if (pid == 0)
        return usage();

    demo::KernelView kernel;
    demo::Snapshot snapshot = kernel.take(static_cast<pid_t>(pid));
    if (snapshot.processes.empty()) {
        std::fprintf(stderr, "posix-demos peek: %ld: %s\n", pid, demo::failure_words(snapshot).c_str());
        return 1;
    }
    if (once || isatty(STDOUT_FILENO) == 0) {
        // At a terminal, lines too long for it are broken between fields; into a file or a pipe
        // each line stays whole, for whatever reads it.
        std::vector<demo::ViewLine> lines = demo::view_lines(snapshot);
        std::string text = isatty(STDOUT_FILENO) != 0
            ? joined(on_screen(lines, text::terminal_width(STDOUT_FILENO) - 1))
            : plain(lines);
        if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) == EOF) {
            std::fprintf(stderr, "posix-demos peek: writing the view: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }
    pid_t shown = snapshot.processes.front().pid;  // a thread's ID stands for its process
    return live(shown, kernel, std::move(snapshot));
}
