// The watch as `posix-demos step` runs it, for the tests to drive at a terminal or a pipe while the
// step command is built apart: watch_driver [--watch VARIABLE] [--seed N] [--keys KEYS] PROGRAM [ARGS...]
// (--keys: the keys a learner would type, played in their place).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "watch.hpp"

int main(int argc, char* argv[])
{
    WatchOptions options;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        std::string option = argv[i];
        if (option == "--watch")
            options.variable = argv[i + 1];
        else if (option == "--seed")
            options.seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (option == "--keys")
            options.script = argv[i + 1];
        else
            break;
    }
    if (i >= argc) {
        std::fprintf(
            stderr, "usage: watch_driver [--watch VARIABLE] [--seed N] [--keys KEYS] PROGRAM [ARGS...]\n");
        return 2;
    }
    options.program = argv[i];
    options.args.assign(argv + i + 1, argv + argc);
    if (options.variable.empty() && !watched_by_default(options.program, options.variable)) {
        std::fprintf(stderr, "watch_driver: name a variable to watch (--watch)\n");
        return 2;
    }
    return run_watch(options);
}
