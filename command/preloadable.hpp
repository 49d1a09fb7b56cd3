// Whether a program can be started with one of our preload libraries: trace's recorder, step's
// scheduler. Only the dynamic loader reads LD_PRELOAD, and it ignores it for a program that runs
// with another's rights.
#pragma once

#include <string>

// The path of the program `given` (one of the fourteen by name, or a path), or "" with `why` set
// (escaped, one line) when it can't take the library that `library` names ("scheduler").
std::string preloadable(const std::string& given, const std::string& library, std::string& why);
