// Whether a program can be started under one of our tools: with a preload library (trace's
// recorder, step's scheduler), or as step's tracee under the watch. Only the dynamic loader reads
// LD_PRELOAD, and it ignores it for a program that runs with another's rights; a traced program
// runs without them.
#pragma once

#include <string>

// What a tool says where the tools' reasons differ, each after "NAME is ...: ".
struct Unstartable {
    std::string set_id;         // a program that runs with another's rights
    std::string not_elf;        // a script, or any file the loader doesn't start
    std::string static_linked;  // a program the loader never sees
};

// Why the program at `path` can't be started under the tool, in one line naming it as `shown`
// (escaped), or "" when it can.
std::string unstartable(const std::string& path, const std::string& shown, const Unstartable& words);

// The path of the program `given` (one of the fourteen by name, or a path), or "" with `why` set
// (escaped, one line) when it can't be started under the tool.
std::string startable(const std::string& given, const Unstartable& words, std::string& why);

// As startable, for the preload library that `library` names ("scheduler").
std::string preloadable(const std::string& given, const std::string& library, std::string& why);
