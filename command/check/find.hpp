// Finding a learner's programs: files named as ours, in a folder and a few levels below it, each
// either runnable or said to be not (not executable, not a program, unreadable).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace check {

// Why a file named as one of ours can't be run; none when it can.
enum class Unusable { none, not_executable, not_a_program, unreadable };

struct Candidate {
    std::string path;
    Unusable unusable = Unusable::none;
    std::string reason{};  // for unreadable: the system's error text
};

struct Found {
    Candidate chosen;                 // the one that is checked: a usable one, the shallowest, then by name
    std::vector<Candidate> others{};  // other files of the same name, left alone
};

struct Search {
    std::vector<std::optional<Found>> found;  // one per name, empty where no file of that name was seen
    bool cut_short = false;                   // the walk stopped at its bound of entries
    int entries = 0;                          // entries looked at
};

// The most entries a walk looks at: a home folder passed by mistake is not walked for minutes.
constexpr int most_entries = 20000;

// Looks in `dir` and up to `depth` levels below it, not into hidden folders nor through symbolic
// links to folders, and at no more than `bound` entries. A file counts when its name is one of
// `names` and it is not a folder.
Search find_programs(
    const std::string& dir, const std::vector<std::string>& names, int depth = 3, int bound = most_entries);

// Whether the executable can't be time-scaled: a statically linked ELF program has no loader to
// honour LD_PRELOAD. Anything else (a dynamically linked program, a script) is run as is.
bool statically_linked(const std::string& path);

}  // namespace check
