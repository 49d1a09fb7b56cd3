// posix-demos — the entry point for everything around the fourteen programs: the guided tour, and
// what to run next. It finds the programs beside itself, wherever it was installed or unpacked.
//
//   posix-demos tour [NAME...]    plays the tour, or only the scenes named
//   posix-demos tour --list       lists the scenes
//   posix-demos peek PID          what the kernel knows of a running program and its children
//   posix-demos trace PROGRAM     runs a program and draws what happened, thread by thread
//   posix-demos check DIR...      the tour's checks on learners' programs, found in each DIR
//   posix-demos step PROGRAM      runs a program one thread at a time, the learner choosing who goes
//   posix-demos --help            this summary
//   posix-demos --version         the version

#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include "commands.hpp"
#include "text.hpp"

namespace {

struct Command {
    const char* name;
    int (*run)(int argc, char* argv[]);
    const char* usage;  // what follows "posix-demos NAME" on the usage lines
};

const Command commands[] = {
    {"tour", tour_main,
        "[NAME...]     plays the guided tour, or only the scenes named\n"
        "       posix-demos tour --list        lists the scenes, one a line"},
    {"peek", peek_main, "PID [--once]  what the kernel knows of a running program, live"},
    {"trace", trace_main,
        "[--json FILE] [--svg FILE] [--html FILE] PROGRAM [ARGS...]\n"
        "                                      runs a program, then draws its run"},
    {"check", check_main,
        "[--json FILE] [--junit FILE]\n"
        "                                      [--weights FILE] DIR... [NAME...]\n"
        "                                      grades a learner's programs in each DIR"},
    {"step", step_main,
        "[--seed N | --replay FILE] [--save FILE] [--explore [LIMIT]] PROGRAM [ARGS...]\n"
        "                                      runs a program one thread at a time: you choose who goes"},
};

// The usage lines, at the width of the terminal they go to.
void usage(std::FILE* to)
{
    std::string lines;
    const char* lead = "usage:";
    for (const Command& command : commands) {
        lines += std::string(lead) + (*lead ? " " : "       ") + "posix-demos " + command.name + " " +
            command.usage + "\n";
        lead = "";
    }
    lines += "       posix-demos --help | --version\n";
    std::fputs(text::listing(lines, text::terminal_width(fileno(to))).c_str(), to);
}

}  // namespace

int main(int argc, char* argv[])
{
    std::string_view word = argc > 1 ? argv[1] : "";
    if (word == "--help" || word == "-h") {
        usage(stdout);
        std::string more = "\nThe fourteen programs sit beside posix-demos; each has a manual page, and "
                           "`man 7 posix-demos` lists them by mechanism; `man posix-demos` tells of each "
                           "word above.";
        for (const std::string& line : text::wrapped(more, text::terminal_width(STDOUT_FILENO)))
            std::puts(line.c_str());
        return text::finish_output("posix-demos");
    }
    if (word == "--version") {
        std::printf("posix-demos %s\n", POSIX_DEMOS_VERSION);
        return text::finish_output("posix-demos");
    }
    for (const Command& command : commands)
        if (word == command.name)
            return command.run(argc - 1, argv + 1);
    if (!word.empty())
        std::fprintf(stderr, "posix-demos: unknown command \"%s\"\n", argv[1]);
    usage(stderr);
    return 2;
}
