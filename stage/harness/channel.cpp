#include "channel.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "signals.hpp"
#include "start.hpp"

namespace demo {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// stdin, stdout and stderr are a pseudo-terminal whose slave is the program's controlling terminal;
// the program leads its own session and is the foreground process group, so the interrupt and quit
// keys reach it as at a real terminal. We keep a slave open while the program runs, as a terminal
// emulator's own session would: a program that closes its standard streams and opens /dev/tty again
// keeps its output, which it would lose if the terminal hung up the moment the last of its
// descriptors closed.
class Terminal : public Channel {
public:
    Terminal(bool echo, unsigned short columns, unsigned short rows)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0)
            fail("posix_openpt");
        ours_.push_back(master_);
        if (grantpt(master_) != 0 || unlockpt(master_) != 0)
            fail("posix_openpt");
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0)
            fail("ptsname_r");
        slave_name_ = name;
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            fail("open pty slave");
        termios mode{};
        tcgetattr(slave, &mode);
        if (echo)
            mode.c_lflag |= ECHO;
        else
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(slave, TCSANOW, &mode);
        winsize size{rows, columns, 0, 0};
        ioctl(slave, TIOCSWINSZ, &size);
        ends_ = {slave, slave, slave};
        held_ = fcntl(slave, F_DUPFD_CLOEXEC, 3);
        if (held_ < 0)
            fail("dup pty slave");
        ours_.push_back(held_);
    }

    void let_go() override
    {
        if (held_ < 0)
            return;
        close(held_);
        std::erase(ours_, held_);
        held_ = -1;
    }

    void in_child() const override
    {
        int tty = open(slave_name_.c_str(), O_RDWR);  // the session's controlling terminal
        if (tty >= 0)
            close(tty);
    }

    std::vector<Stream> streams() const override { return {{master_, false}}; }
    bool one_screen() const override { return true; }
    const char* where() const override { return " at a terminal"; }

    void type(std::string_view text) override { write_all(master_, text); }

    void signal_key(int key, pid_t, const Note& note) override
    {
        note(key == VINTR ? "typed the interrupt key" : "typed the quit key");
        // The terminal drops output not yet read when it turns the key into a signal: let the
        // reader take everything that is waiting first.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int waiting = 1; waiting > 0 && std::chrono::steady_clock::now() < until;) {
            if (ioctl(master_, FIONREAD, &waiting) != 0)
                break;
            if (waiting > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        type_control(key);
    }

    void close_input(const Note& note) override
    {
        note("typed the end-of-file key");
        type_control(VEOF);
    }

    bool echoes() const override
    {
        termios mode{};
        return tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
    }

private:
    void type_control(int index) const
    {
        termios mode{};
        tcgetattr(master_, &mode);
        char key = static_cast<char>(mode.c_cc[index]);
        write_all(master_, std::string_view(&key, 1));
    }

    int master_ = -1;
    int held_ = -1;  // our own slave, until the program has ended
    std::string slave_name_;
};

// stdout and stderr are pipes (block-buffered, as when redirected), or stdout a file or closed;
// stdin a pipe, /dev/null or a file.
class Pipes : public Channel {
public:
    explicit Pipes(const Launch& launch)
    {
        if (launch.input == Stdin::Pipe) {
            int in[2];
            if (pipe2(in, O_CLOEXEC) != 0)
                fail("pipe");
            ends_[0] = in[0];
            input_ = in[1];
            ours_.push_back(input_);
        } else {
            const char* file = launch.input == Stdin::Eof ? "/dev/null" : launch.input_file.c_str();
            ends_[0] = open(file, O_RDONLY | O_CLOEXEC);
            if (ends_[0] < 0)
                fail("open " + std::string(file));
        }
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0)
            fail("pipe");
        ends_[2] = err[1];
        err_ = err[0];
        ours_.push_back(err_);
        if (launch.output_closed)
            return;
        if (launch.output_file.empty()) {
            int out[2];
            if (pipe2(out, O_CLOEXEC) != 0)
                fail("pipe");
            ends_[1] = out[1];
            out_ = out[0];
            ours_.push_back(out_);
        } else {
            ends_[1] = open(launch.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (ends_[1] < 0)
                fail("open " + launch.output_file);
        }
    }

    std::vector<Stream> streams() const override
    {
        std::vector<Stream> all;
        if (out_ >= 0)
            all.push_back({out_, false});
        all.push_back({err_, true});
        return all;
    }
    bool one_screen() const override { return false; }
    const char* where() const override { return ""; }

    void type(std::string_view text) override
    {
        if (input_ < 0)
            throw std::logic_error("the program's input is not a pipe or a terminal");
        write_all(input_, text);
    }

    void signal_key(int key, pid_t group, const Note& note) override
    {
        int sig = key == VINTR ? SIGINT : SIGQUIT;
        note("sent " + signal_name(sig) + " to its process group");
        ::kill(-group, sig);
    }

    void close_input(const Note& note) override
    {
        if (input_ < 0)
            return;
        note("closed its input");
        close(input_);
        std::erase(ours_, input_);
        input_ = -1;
    }

private:
    int input_ = -1, out_ = -1, err_ = -1;
};

}  // namespace

Channel::~Channel()
{
    for (int fd : ours_)
        close(fd);
    forked();
}

void Channel::forked()
{
    for (std::size_t k = 0; k < ends_.size(); ++k) {
        int fd = ends_[k];
        if (fd < 0)
            continue;
        close(fd);
        for (int& same : ends_)
            if (same == fd)
                same = -1;
    }
}

std::unique_ptr<Channel> open_channel(const Launch& launch)
{
    if (launch.terminal)
        return std::make_unique<Terminal>(launch.echo, launch.columns, launch.rows);
    return std::make_unique<Pipes>(launch);
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("writing to the program: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace demo
