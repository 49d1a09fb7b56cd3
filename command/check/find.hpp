// Finding a learner's programs: executables named as ours, in a folder and a few levels below it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace check {

struct Found {
    std::string path;                 // the one that is checked: the shallowest, then by name
    std::vector<std::string> others;  // other executables of the same name, left alone
};

// Looks in `dir` and up to `depth` levels below it, not into hidden folders nor through symbolic
// links to folders, and at no more than a bounded number of entries. Gives back one entry per name
// of `names`, empty where none was found.
std::vector<std::optional<Found>> find_programs(
    const std::string& dir, const std::vector<std::string>& names, int depth = 3);

// Whether the executable can't be time-scaled: a statically linked ELF program has no loader to
// honour LD_PRELOAD. Anything else (a dynamically linked program, a script) is run as is.
bool statically_linked(const std::string& path);

}  // namespace check
