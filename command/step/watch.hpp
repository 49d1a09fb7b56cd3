// posix-demos step --watch VARIABLE PROGRAM [ARGS...]: the lost update at the level of the machine.
// The program runs under the processor's watchpoints; each thread stops after each load and each
// store of the variable, one thread at a time, and the learner (or a seeded chooser, or a script of
// keys) says which goes next. The last line counts the updates that the chosen order lost.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct WatchOptions {
    std::string program;            // a name of the fourteen, or a path
    std::vector<std::string> args;  // its arguments
    std::string variable;           // the variable watched, as the symbol table names it

    // Given a seed, or without a terminal and a script (seed 1 then): a seeded chooser (SplitMix64,
    // the same picks on every machine) decides `seeded_stops` stops, then the program finishes as
    // with the key `c`.
    std::optional<std::uint64_t> seed;
    std::size_t seeded_stops = 64;

    // Keys as a learner would type them ("2323c": a thread's number 1 to 9, Enter, f, c or q; blanks
    // and commas skipped), played in place of the terminal's; the tour replays a chosen order this
    // way. When the keys run out, the program finishes as with `c`.
    std::optional<std::string> script;

    // A saved order played again in place of any chooser: the text of a schedule that `save` wrote
    // (one choice a line: "2 loads sum = 0", "free 1000", "finish"), and the file's name for what is
    // told of it. Where the program no longer does what the schedule says, the run stops there.
    std::optional<std::string> replay;
    std::string replay_name;
    // Where to write the order chosen, for a replay ("" for nowhere).
    std::string save;

    // How many updates (a load, then a store) each other thread makes when the learner lets them run
    // free (`f`), the last one chosen waiting where it is.
    std::size_t free_iterations = 1000;

    // Where the story goes, the program's own output with it, and where a refusal goes.
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::size_t columns = 0;  // the width of the lines told; 0: the terminal's (80 for a file)
};

// Runs the program so watched and gives back posix-demos's exit status: the program's own when it
// ran to its end, 1 with a one-line reason on standard error when the watch could not be set.
int run_watch(const WatchOptions& options);

// The variable a schedule's text watches (its first line of choices is "watch sum"), or "" for a
// schedule of another kind.
std::string watched_in(const std::string& schedule);

// Whether `program` (a name or a path) is one whose lesson is a lost update, and which variable
// then to watch: unguarded_tally's `sum`.
bool watched_by_default(const std::string& program, std::string& variable);
