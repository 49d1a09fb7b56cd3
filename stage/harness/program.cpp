/*
 * Runs a named program on a Channel, reads what it writes on a background thread into stored text
 * and a transcript, and lets callers wait for output, signal states and the program's end. The
 * constructor opens the channel and a wake pipe, starts the program, opens a pidfd and only then
 * starts the reader, since read_loop uses all of them. The reader and the callers share the text,
 * the closed flags and the transcript under lock_, and the reader signals changed_ after each
 * read. running() reaps with waitpid and records ending_. The destructor calls stop_everything,
 * which kills and reaps everything, wakes and joins the reader, closes the descriptors and removes
 * the private folder.
 */
#include "program.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "proc.hpp"
#include "signals.hpp"

namespace demo {

namespace {

// await_end prints the program's errors to our stderr when it exits with this status in a
// sanitized build.
constexpr int sanitizer_status = 66;  // the exit status the test presets give sanitizer reports

}  // namespace

Ending exited(int status)
{
    return {Ending::Exited, status};
}
Ending killed_by(int signal)
{
    return {Ending::Killed, signal};
}

std::string describe(const Ending& ending)
{
    switch (ending.kind) {
    case Ending::Exited:
        return "exited with status " + std::to_string(ending.value);
    case Ending::Killed:
        return "was ended by " + signal_name(ending.value);
    case Ending::Running:
        break;
    }
    return "was still running";
}

std::ostream& operator<<(std::ostream& out, const Ending& ending)
{
    return out << describe(ending);
}

Program::Program(std::string name, const Launch& launch)
    : name_(std::move(name)), channel_(open_channel(launch)), mirror_(launch.mirror),
      output_cap_(launch.output_cap)
{
    // Children of a program whose parent has ended come to us, so that they too are reaped.
    static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)subreaper;
    // Kept only for pipes; output() then reads this file rather than out_text_, which the program
    // never writes to.
    if (!launch.terminal)
        out_file_ = launch.output_file;
    // Streams the program does not write to us are closed from the start.
    out_closed_ = err_closed_ = true;
    // For example, pipes with stdout closed or sent to a file list only the error stream, so
    // out_closed_ stays true.
    for (const Stream& stream : channel_->streams())
        (stream.is_err ? err_closed_ : out_closed_) = false;
    // stop_everything writes a byte here to make the reader's poll return.
    if (pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    Started started;
    // A constructor that throws runs no destructor, so the wake pipe is closed here by hand.
    try {
        started = start(name_, launch, *channel_);
    } catch (...) {
        close(wake_[0]);
        close(wake_[1]);
        throw;
    }
    pid_ = started.pid;
    private_dir_ = started.private_dir;
    // The reader lets go of the terminal once the program has ended; without a way to learn that,
    // at once (a kernel before 5.3).
    ended_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // With no pidfd the reader never learns of the end, so the held slave is dropped now rather
    // than after the program ends.
    if (ended_fd_ < 0)
        channel_->let_go();
    note("started " + started.command + " (pid " + std::to_string(pid_) + ")" + channel_->where());
    reader_ = std::thread([this] { read_loop(); });
}

Program::~Program()
{
    stop_everything();
}

void Program::note(const std::string& event) const
{
    std::lock_guard hold(lock_);
    transcript_.note(event);
}

std::string Program::transcript(std::size_t entries) const
{
    std::lock_guard hold(lock_);
    return transcript_locked(entries);
}

// The unfinished line shown is stdout's if it has one, otherwise stderr's.
std::string Program::transcript_locked(std::size_t entries) const
{
    return transcript_.text(entries, partial_out_.empty() ? partial_err_ : partial_out_);
}

void Program::read_loop()
{
    std::vector<Stream> streams = channel_->streams();
    bool one_screen = channel_->one_screen();
    std::vector<pollfd> fds;
    std::vector<bool> is_err;
    bool watching_end = ended_fd_ >= 0;
    for (;;) {
        // The poll set is rebuilt on each pass: index 0 is the wake pipe, index 1 the pidfd while
        // it is watched, and the open streams follow; is_err runs in parallel with fds.
        fds.assign(1, {wake_[0], POLLIN, 0});
        is_err.assign(1, false);
        if (watching_end) {
            fds.push_back({ended_fd_, POLLIN, 0});
            is_err.push_back(false);
        }
        std::size_t first_stream = fds.size();
        {
            std::lock_guard hold(lock_);
            for (const Stream& stream : streams)
                if (!(stream.is_err ? err_closed_ : out_closed_)) {
                    fds.push_back({stream.fd, POLLIN, 0});
                    is_err.push_back(stream.is_err);
                }
        }
        // With no stream left open, waiters are woken so that await sees the output ended, and the
        // reader exits.
        if (fds.size() == first_stream) {
            changed_.notify_all();
            return;
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the wake pipe ends the loop, even if output is still waiting.
        if (fds[0].revents != 0)
            return;
        // The pidfd becomes readable when the process exits; watching_end turns false so that
        // let_go runs only once.
        if (watching_end && fds[1].revents != 0) {
            // The program has ended: the streams end once whatever it left running lets go of them.
            channel_->let_go();
            watching_end = false;
        }
        for (std::size_t i = first_stream; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            char buffer[65536];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            // An interrupted read skips this stream for this pass; the next poll reports it again.
            if (got < 0 && errno == EINTR)
                continue;
            std::lock_guard hold(lock_);
            bool err = is_err[i];
            // The cap is checked against bytes already stored, so the store can pass it by up to
            // one read: with a cap of 1000 and 900 stored, a 500-byte read is kept (1400), and the
            // next read kills the group.
            if (got > 0 && output_cap_ > 0 && out_text_.size() + err_text_.size() >= output_cap_) {
                // Over the cap: stop it, and read no more (what is left in the pipes is dropped).
                ::kill(-pid_, SIGKILL);
                out_closed_ = err_closed_ = true;
                transcript_.note(
                    "it printed more than " + std::to_string(output_cap_) + " bytes; it was stopped there");
            } else if (got <= 0) {  // end of file; a terminal whose last slave is closed says EIO
                (err ? err_closed_ : out_closed_) = true;
            } else {
                // The mirror gets the raw bytes, carriage returns included.
                if (mirror_ >= 0)
                    (void)!::write(mirror_, buffer, static_cast<std::size_t>(got));
                std::string& text = err ? err_text_ : out_text_;
                std::string& partial = err ? partial_err_ : partial_out_;
                for (ssize_t k = 0; k < got; ++k) {
                    // At a terminal "\r\n" is stored as "\n".
                    if (one_screen && buffer[k] == '\r')
                        continue;
                    text.push_back(buffer[k]);
                    // Bytes collect in partial until a newline, then the whole line goes to the
                    // transcript with its stream.
                    if (buffer[k] != '\n') {
                        partial.push_back(buffer[k]);
                        continue;
                    }
                    transcript_.note_line(partial, err);
                    partial.clear();
                }
            }
            changed_.notify_all();
        }
    }
}

void Program::type(std::string_view text) const
{
    note("typed " + shown_keys(text));
    channel_->type(text);
}

void Program::type_signal_key(int index) const
{
    // pid_ serves as the process group, which Pipes signals with kill(-group); the note lambda
    // adds to the transcript under lock_.
    channel_->signal_key(index, pid_, [this](const std::string& event) { note(event); });
}

void Program::interrupt()
{
    type_signal_key(VINTR);
}
void Program::quit()
{
    type_signal_key(VQUIT);
}

void Program::close_input()
{
    channel_->close_input([this](const std::string& event) { note(event); });
}

bool Program::echoes() const
{
    return channel_->echoes();
}

void Program::signal(int sig) const
{
    // Once reaped, the pid may belong to another process, so nothing is sent.
    if (reaped_)
        return;
    note("sent " + signal_name(sig));
    ::kill(pid_, sig);
}

void Program::signal_group(int sig) const
{
    // Unlike signal(), this sends even after the program has been reaped.
    note("sent " + signal_name(sig) + " to its process group");
    ::kill(-pid_, sig);
}

std::vector<pid_t> Program::children() const
{
    return reaped_ ? std::vector<pid_t>{} : children_of(pid_);
}

// Polls every 2 ms and returns the first child listed, or 0 on timeout or once the program has
// ended.
pid_t Program::await_child(Clock::duration within)
{
    auto until = Clock::now() + within;
    for (;;) {
        std::vector<pid_t> now = children();
        if (!now.empty())
            return now.front();
        if (Clock::now() >= until || !running())
            return 0;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

// Polls `holds` every 2 ms; it stops early when the program ends, and the failed Check then
// reports its ending, its output and the transcript.
Check Program::await_until(
    const std::string& what, const std::function<bool()>& holds, Clock::duration within)
{
    auto until = Clock::now() + within;
    while (Clock::now() < until && running()) {
        if (holds())
            return {true, {}};
        std::this_thread::sleep_for(milliseconds(2));
    }
    std::string seen = running() ? "it never did" : "it " + describe(ending_);
    std::string printed = seen + ". It printed: " + excerpt(output());
    std::string happened = transcript();
    return {false, name_ + ": waited until it " + what + "; " + printed + happened, "it " + what, printed,
        happened};
}

Check Program::await_caught(int sig, Clock::duration within)
{
    return await_until(
        "had a handler for " + signal_name(sig), [this, sig] { return read_status(pid_).caught.has(sig); },
        within);
}

Check Program::await_pending(int sig, Clock::duration within)
{
    return await_until(
        "held " + signal_name(sig) + " pending",
        [this, sig] {
            Status now = read_status(pid_);
            return now.shared_pending.has(sig) || now.pending.has(sig);
        },
        within);
}

Check Program::await_blocked(Clock::duration within)
{
    return await_until(
        "slept in a blocking call", [this] { return read_status(pid_).state == State::sleeping; }, within);
}

Check Program::await(std::string_view what, Clock::duration within,
    const std::function<std::optional<std::size_t>(const std::string&, std::size_t)>& find)
{
    auto until = Clock::now() + within;
    std::unique_lock hold(lock_);
    for (;;) {
        // find gets the whole stdout and the cursor and returns where its match ends, which
        // becomes the cursor, so successive awaits consume the output in order.
        if (auto end = find(out_text_, cursor_)) {
            cursor_ = *end;
            return {true, {}};
        }
        // Waiting stops when stdout has ended (and is not a file) or the deadline passes; find
        // runs once more first, since the last read may have brought the match.
        if ((out_closed_ && out_file_.empty()) ||
            changed_.wait_until(hold, until) == std::cv_status::timeout) {
            if (auto end = find(out_text_, cursor_)) {
                cursor_ = *end;
                return {true, {}};
            }
            std::string why = out_closed_ && out_file_.empty() ? "the output ended" : "nothing like it came";
            std::string seen =
                why + ". The output after the last match was: " + excerpt(out_text_.substr(cursor_));
            std::string happened = transcript_locked(40);
            std::string whole = name_ + ": waited for ";
            whole.append(what).append("; ").append(seen).append(happened);
            return {false, whole, std::string(what), seen, happened};
        }
    }
}

Check Program::await_line(std::string_view line, Clock::duration within)
{
    std::string wanted(line);
    return await("the line \"" + wanted + "\"", within,
        [wanted](const std::string& text, std::size_t from) -> std::optional<std::size_t> {
            for (std::size_t at = from; at < text.size();) {
                std::size_t end = text.find('\n', at);
                // An unfinished last line is never matched.
                if (end == std::string::npos)
                    return std::nullopt;
                // Only a whole line matches: wanted "ok" does not match the line "okay".
                if (text.compare(at, end - at, wanted) == 0 && end - at == wanted.size())
                    return end + 1;
                at = end + 1;
            }
            return std::nullopt;
        });
}

Check Program::await_text(std::string_view wanted_text, Clock::duration within)
{
    std::string wanted(wanted_text);
    return await("the text \"" + wanted + "\"", within,
        [wanted](const std::string& text, std::size_t from) -> std::optional<std::size_t> {
            std::size_t at = text.find(wanted, from);
            if (at == std::string::npos)
                return std::nullopt;
            return at + wanted.size();
        });
}

Check Program::await_lines(std::size_t count, Clock::duration within)
{
    return await(std::to_string(count) + " lines in all", within,
        [count](const std::string& text, std::size_t from) -> std::optional<std::size_t> {
            // Counts every newline from the start of the output, not from the cursor, and leaves
            // the cursor where it was.
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count)
                return std::nullopt;
            return from;
        });
}

Check Program::silent_for(Clock::duration span)
{
    std::unique_lock hold(lock_);
    std::size_t before = out_text_.size() + err_text_.size();
    std::size_t seen = out_text_.size();
    // Output on either stream breaks the silence; the wait ends at the first new byte or after
    // `span`.
    changed_.wait_for(hold, span, [&] { return out_text_.size() + err_text_.size() != before; });
    if (out_text_.size() + err_text_.size() == before)
        return {true, {}};
    // Shows the stdout that came during the wait, but all of stderr.
    std::string printed = "it printed: " + excerpt(out_text_.substr(seen) + err_text_);
    std::string happened = transcript_locked(40);
    return {false, name_ + ": expected silence, but " + printed + happened, "silence", printed, happened};
}

std::string Program::output() const
{
    if (!out_file_.empty()) {
        // The file is read afresh on each call, so it shows what has been written so far.
        std::ifstream file(out_file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }
    std::lock_guard hold(lock_);
    return out_text_;
}

std::string Program::errors() const
{
    std::lock_guard hold(lock_);
    return err_text_;
}

std::string Program::unread() const
{
    std::lock_guard hold(lock_);
    return out_text_.substr(cursor_);
}

std::vector<std::string> Program::lines() const
{
    std::vector<std::string> all;
    std::istringstream text(output());
    // getline also keeps a final line that has no newline.
    for (std::string line; std::getline(text, line);)
        all.push_back(line);
    return all;
}

bool Program::running()
{
    if (reaped_)
        return false;
    int status = 0;
    // WNOHANG: the first call that reaps records ending_, and later calls return false without
    // calling waitpid.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        ending_ = WIFEXITED(status) ? exited(WEXITSTATUS(status)) : killed_by(WTERMSIG(status));
        note("it " + describe(ending_));
    }
    return !reaped_;
}

Ending Program::await_end(Clock::duration within)
{
    auto until = Clock::now() + within;
    while (running() && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(2));
    // A program still running gives a default Ending.
    if (!reaped_)
        return {};
    // What the program wrote last may still be on its way through the terminal or a pipe; a child
    // that outlives it may keep them open, so don't wait for their end for long, nor twice.
    std::unique_lock hold(lock_);
    // Streams are waited for at most once per program, for up to 2 s, until both have closed.
    if (waited_for_streams_)
        return ending_;
    changed_.wait_for(hold, seconds(2), [this] { return out_closed_ && err_closed_; });
    waited_for_streams_ = true;
    if (ending_ == exited(sanitizer_status) && POSIX_DEMOS_SANITIZE[0] != '\0')
        std::fprintf(stderr, "%s: sanitizer report:\n%s%s\n", name_.c_str(), err_text_.c_str(),
            channel_->one_screen() ? out_text_.c_str() : "");
    return ending_;
}

void Program::stop_everything()
{
    if (pid_ > 0) {
        // The whole process group, and any descendant that left it, then everything that ends up
        // as our child: the program, and its children reparented to us when it died.
        std::vector<pid_t> below = reaped_ ? std::vector<pid_t>{} : descendants_of(pid_);
        if (!reaped_ || kill(-pid_, 0) == 0)
            kill(-pid_, SIGKILL);
        for (pid_t p : below)
            kill(p, SIGKILL);
        if (!reaped_) {
            int status = 0;
            // Blocks until the program itself is reaped, retrying when interrupted.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
            reaped_ = true;
        }
        auto until = Clock::now() + seconds(10);
        while (Clock::now() < until) {
            int status = 0;
            // Reaps, for up to 10 s, members of the program's group that became our children,
            // until the group no longer exists.
            pid_t r = waitpid(-pid_, &status, WNOHANG);
            if (r > 0)
                continue;
            if (kill(-pid_, 0) != 0 && errno == ESRCH)
                break;
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
    // Wakes the reader, which is joined before the wake pipe and pidfd it polls are closed.
    if (wake_[1] >= 0)
        (void)!::write(wake_[1], "x", 1);
    if (reader_.joinable())
        reader_.join();
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
    if (ended_fd_ >= 0)
        close(ended_fd_);
    if (!private_dir_.empty())
        std::filesystem::remove_all(private_dir_);
}

}  // namespace demo
