// The two ways a program's standard streams are joined to us, as one small interface: a
// pseudo-terminal (one screen for its output and errors, keys that the terminal turns into signals)
// and pipes (output and errors apart and block-buffered, as when redirected; standard input a pipe,
// /dev/null or a file).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace demo {

struct Launch;

// A stream the program writes to, as we read it.
struct Stream {
    int fd;
    bool is_err;
};

class Channel {
public:
    using Note = std::function<void(const std::string&)>;

    virtual ~Channel();
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Before the fork: what the program gets as descriptors 0, 1 and 2 (-1: left closed).
    std::array<int, 3> program_ends() const { return ends_; }
    // In the child, in its new session, before the exec; only system calls are safe there.
    virtual void in_child() const { }
    // In the parent, after the fork: the program's ends are closed here.
    void forked();

    // What the program writes comes through these.
    virtual std::vector<Stream> streams() const = 0;
    // Whether its output and errors are one screen, whose line ends are "\r\n".
    virtual bool one_screen() const = 0;
    // How the transcript says where it was started: "" or " at a terminal".
    virtual const char* where() const = 0;

    // Bytes to its standard input.
    virtual void type(std::string_view text) = 0;
    // The interrupt (`key` VINTR) or quit (VQUIT) key: the terminal's own key, or at pipes the
    // signal it would make sent to the program's process group. `note` tells the transcript.
    virtual void signal_key(int key, pid_t group, const Note& note) = 0;
    // End of file on its standard input.
    virtual void close_input(const Note& note) = 0;
    // Whether its terminal echoes typed keys now (as the program left it).
    virtual bool echoes() const { return false; }
    // Once the program has ended: lets go of what was held open for it, so that its streams reach
    // their end when the last of its processes lets go of them too.
    virtual void let_go() { }

protected:
    std::array<int, 3> ends_ = {-1, -1, -1};
    std::vector<int> ours_;  // closed with the channel
};

// The channel `launch` asks for. Throws std::runtime_error when it can't be made.
std::unique_ptr<Channel> open_channel(const Launch& launch);

// Writes all of `bytes` to `fd`, going on after an interruption.
void write_all(int fd, std::string_view bytes);

}  // namespace demo
