/*
 * Finds a learner's program files by name under a folder, judges each one, and picks one per name.
 * find_programs walks the folder tree up to a fixed number of entries and collects every file
 * whose name matches. For each match, judged checks whether it can be executed and whether its
 * first bytes make it a program. The matches for each name are then sorted so that a usable,
 * shallow one comes first. statically_linked only forwards to demo::linkage.
 */
#include "find.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "executable.hpp"

namespace check {

namespace fs = std::filesystem;

namespace {

// What can be said of a file named as one of ours before running it: an ELF program or a script
// ("#!") that we may execute, or why not.
Candidate judged(const fs::path& path)
{
    // access with X_OK fails with EACCES when the execute permission is missing; any other errno,
    // such as ENOENT, counts as unreadable.
    Candidate candidate{path.string()};
    if (access(path.c_str(), X_OK) != 0) {
        candidate.unusable = errno == EACCES ? Unusable::not_executable : Unusable::unreadable;
        candidate.reason = std::strerror(errno);
        return candidate;
    }
    // O_NONBLOCK lets the open of a FIFO that has a program's name return at once instead of
    // waiting for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        candidate.unusable = Unusable::unreadable;
        candidate.reason = std::strerror(errno);
        return candidate;
    }
    char head[4] = {};
    ssize_t got = read(fd, head, sizeof head);
    // errno is saved before close, since close may overwrite it.
    int error = errno;
    close(fd);
    if (got < 0) {
        candidate.unusable = Unusable::unreadable;
        candidate.reason = std::strerror(error);
    } else if (!(got == 4 &&
                   std::memcmp(head,
                       "\x7f"
                       "ELF",
                       4) == 0) &&
        !(got >= 2 && head[0] == '#' && head[1] == '!')) {
        candidate.unusable = Unusable::not_a_program;
    }
    return candidate;
}

}  // namespace

Search find_programs(const std::string& dir, const std::vector<std::string>& names, int depth, int bound)
{
    // Sorting these tuples puts usable files (false) before unusable ones, then shallower ones,
    // then paths in order; index k matches names[k].
    std::vector<std::vector<std::tuple<bool, int, Candidate>>> seen(names.size());  // (unusable, depth, it)
    Search search;
    std::error_code error;
    // If `dir` can't be opened, `error` is set and the loop below never runs, so every name comes
    // back empty.
    fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        // The bound is checked before counting, so `entries` never exceeds `bound`. cut_short is
        // set only when at least one more entry was waiting.
        if (search.entries == bound) {
            search.cut_short = true;
            break;
        }
        ++search.entries;
        const fs::directory_entry& entry = *walk;
        std::string leaf = entry.path().filename().string();
        std::error_code ignored;
        // A folder is counted as an entry but is never a candidate. walk.depth() is 0 for the
        // folder's own children, so with depth 3 folders at depths 0 to 2 are entered and files
        // are found down to 3 levels below `dir`.
        if (entry.is_directory(ignored)) {
            if (entry.is_symlink(ignored) || walk.depth() >= depth || leaf.starts_with("."))
                walk.disable_recursion_pending();
            continue;
        }
        auto name = std::find(names.begin(), names.end(), leaf);
        if (name == names.end())
            continue;
        Candidate candidate = judged(entry.path());
        // judged saw the path as the walk gave it; the path stored for reporting is absolute and
        // normalised.
        candidate.path = fs::absolute(entry.path(), ignored).lexically_normal().string();
        seen[static_cast<std::size_t>(name - names.begin())].emplace_back(
            candidate.unusable != Unusable::none, walk.depth(), candidate);
    }
    search.found.resize(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (seen[k].empty())
            continue;
        std::sort(seen[k].begin(), seen[k].end(), [](const auto& a, const auto& b) {
            return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a).path) <
                std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b).path);
        });
        // The first entry after sorting is the chosen file; every later one goes to `others`.
        Found one{std::get<2>(seen[k][0])};
        for (std::size_t other = 1; other < seen[k].size(); ++other)
            one.others.push_back(std::get<2>(seen[k][other]));
        search.found[k] = one;
    }
    return search;
}

bool statically_linked(const std::string& path)
{
    return demo::linkage(path) == demo::Linkage::Static;
}

}  // namespace check
