// Starting a program the way a shell would: its arguments, its environment (with the time-scaling
// library preloaded when asked), its standard streams on a channel, the signal dispositions,
// niceness and user it is given; a copy of everything it needs where user "nobody" can read it when
// it runs as that user. Talking to it afterwards is the Program's business.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace demo {

class Channel;

// Where the program's standard input comes from when it is not at a terminal.
enum class Stdin { Pipe, Eof, File };

struct Launch {
    std::vector<std::string> args{};  // after the program's name

    // true: stdin, stdout and stderr are a pseudo-terminal whose slave is the program's controlling
    // terminal; the program leads its own session and is the foreground process group, so Ctrl-C
    // and Ctrl-\ typed by interrupt()/quit() reach it as at a real terminal.
    // false: stdout and stderr are pipes (block-buffered, as when redirected); stdin as below.
    bool terminal = true;
    bool echo = false;  // terminal echo of typed keys; off so transcripts hold only program output
    unsigned short columns = 100, rows = 24;  // the terminal's size
    int mirror = -1;  // >= 0: everything the program prints is also copied there as it comes

    Stdin input = Stdin::Pipe;   // only when terminal == false
    std::string input_file{};    // with Stdin::File
    std::string output_file{};   // when not empty (and terminal == false): stdout goes to this file
    bool output_closed = false;  // (terminal == false) stdout closed, as a shell's `>&-` leaves it

    std::vector<std::pair<std::string, std::string>> env{};  // added to our own environment
    std::vector<int> ignored{};     // signals set to SIG_IGN before exec, as a shell does for `cmd &`
    std::optional<int> niceness{};  // niceness set before exec
    bool unprivileged = false;      // run as user and group "nobody" (we must be root)

    double time_scale = 0;               // > 0: sleep() and alarm() in the program run this many times faster
    std::vector<std::string> preload{};  // further libraries to preload, before the time-scaling one
    // > 0: once the program has printed more than this many bytes, its process group is killed and
    // reading stops (a program that floods its output is stopped, not stored without end)
    std::size_t output_cap = 0;
    std::vector<int> inherited{};  // our descriptors that the program gets too, at the same numbers
};

// A program that has been started.
struct Started {
    pid_t pid = -1;
    std::string command;      // as a shell would show it: its name and arguments
    std::string private_dir;  // copies for an unprivileged run, to remove once it has ended
};

// Starts program `name` as `launch` says, with its standard streams on `channel`. Throws
// std::runtime_error, saying why, when it can't be started.
Started start(const std::string& name, const Launch& launch, Channel& channel);

}  // namespace demo
