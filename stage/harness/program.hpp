// A started program, steered: the tour, a test or the benchmark starts one of the fourteen programs
// the way a person at a terminal (or a shell with redirections) would, steers it with keys and
// signals, and reads what it prints. Every wait is bounded by a deadline, and whatever a Program started is
// killed and reaped when the Program object goes away, pass or fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "channel.hpp"
#include "installed.hpp"
#include "start.hpp"
#include "transcript.hpp"
#include "waits.hpp"

namespace demo {

// How a program ended, or that it had not ended by the deadline.
struct Ending {
    enum Kind { Running, Exited, Killed } kind = Running;
    int value = 0;  // exit status, or signal number
    bool operator==(const Ending&) const = default;
};
Ending exited(int status);
Ending killed_by(int signal);
std::ostream& operator<<(std::ostream& out, const Ending& ending);
std::string describe(const Ending& ending);

class Program {
public:
    Program(std::string name, const Launch& launch = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // Keys and bytes. On a terminal, interrupt() and quit() type the terminal's own interrupt and
    // quit characters; they first let the reader take everything already written, because the
    // terminal discards undelivered output when it turns such a key into a signal.
    void type(std::string_view text) const;
    void interrupt();
    void quit();
    void close_input();   // end of file on a stdin pipe
    bool echoes() const;  // whether its terminal echoes typed keys now (as the program left it)

    // Signals from outside, as `kill` would send them.
    void signal(int sig) const;           // to the program
    void signal_group(int sig) const;     // to its process group
    std::vector<pid_t> children() const;  // its child processes now
    // Waits until the program has a child and gives back its process ID (0 if none came in time).
    pid_t await_child(Clock::duration within = patience());

    // What the kernel says of the program (/proc/<pid>/status), waited for: that it has a handler
    // of its own for `sig` (before that, the signal would end it), that `sig` is held pending, and
    // that its thread sleeps in a blocking call.
    Check await_caught(int sig, Clock::duration within = patience());
    Check await_pending(int sig, Clock::duration within = patience());
    Check await_blocked(Clock::duration within = patience());
    // Any other such wait: until `holds()` says yes, while the program runs. `what` completes "waited
    // until it ...", for the failure's text.
    Check await_until(
        const std::string& what, const std::function<bool()>& holds, Clock::duration within = patience());

    // Output. On a terminal, stdout and stderr are one stream, as on the screen; line ends are
    // "\n" whatever the terminal turned them into. Reading moves a cursor: await_line and
    // await_text look only at what came after the previous match.
    Check await_line(std::string_view line, Clock::duration within = patience());
    Check await_text(std::string_view text, Clock::duration within = patience());
    Check await_lines(std::size_t count, Clock::duration within = patience());  // total lines seen
    Check silent_for(Clock::duration span);  // nothing new is printed for that long
    std::string output() const;              // everything on stdout (terminal: the screen) so far
    std::string errors() const;              // everything on stderr (pipes only)
    std::vector<std::string> lines() const;  // output() as lines; a cut last line is included
    std::string unread() const;              // output after the cursor

    // Waits for the end; after it, output() holds everything the program wrote.
    Ending await_end(Clock::duration within = patience());
    bool running();

    // What happened, with times since the start: the keys typed, the signals sent, the lines seen (a
    // flood of lines shortened to its first and last few) and the end; the last `entries` of it. A
    // failed Check carries it too.
    std::string transcript(std::size_t entries = 40) const;

private:
    void read_loop();
    Check await(std::string_view what, Clock::duration within,
        const std::function<std::optional<std::size_t>(const std::string&, std::size_t)>& find);
    void type_signal_key(int index) const;
    void stop_everything();
    void note(const std::string& event) const;
    std::string transcript_locked(std::size_t entries) const;

    std::string name_;
    std::unique_ptr<Channel> channel_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    Ending ending_;
    int wake_[2] = {-1, -1};  // tells the reader thread to stop
    int ended_fd_ = -1;       // a pidfd: readable once the program has ended (-1: none)
    std::string out_file_;
    int mirror_ = -1;
    std::size_t output_cap_ = 0;
    std::string private_dir_;  // copies of the binary for an unprivileged run

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string out_text_, err_text_;
    bool out_closed_ = false, err_closed_ = false;
    bool waited_for_streams_ = false;  // the wait for their end, after the program's, is done once
    std::size_t cursor_ = 0;

    mutable Transcript transcript_;  // under lock_
    std::string partial_out_, partial_err_;

    std::thread reader_;
};

}  // namespace demo
