#include "find.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "executable.hpp"

namespace check {

namespace fs = std::filesystem;

namespace {

constexpr int most_entries = 20000;  // a home folder passed by mistake is not walked for minutes

}  // namespace

std::vector<std::optional<Found>> find_programs(
    const std::string& dir, const std::vector<std::string>& names, int depth)
{
    std::vector<std::vector<std::pair<int, std::string>>> seen(names.size());  // (depth, path)
    std::error_code error;
    fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, error);
    int entries = 0;
    for (; !error && walk != fs::recursive_directory_iterator() && ++entries <= most_entries;
         walk.increment(error)) {
        const fs::directory_entry& entry = *walk;
        std::string leaf = entry.path().filename().string();
        std::error_code ignored;
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            if (walk.depth() >= depth || leaf.starts_with("."))
                walk.disable_recursion_pending();
            continue;
        }
        auto name = std::find(names.begin(), names.end(), leaf);
        if (name == names.end() || !entry.is_regular_file(ignored) || access(entry.path().c_str(), X_OK) != 0)
            continue;
        seen[static_cast<std::size_t>(name - names.begin())].emplace_back(
            walk.depth(), fs::absolute(entry.path(), ignored).lexically_normal().string());
    }
    std::vector<std::optional<Found>> found(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (seen[k].empty())
            continue;
        std::sort(seen[k].begin(), seen[k].end());
        Found one{seen[k][0].second, {}};
        for (std::size_t other = 1; other < seen[k].size(); ++other)
            one.others.push_back(seen[k][other].second);
        found[k] = one;
    }
    return found;
}

bool statically_linked(const std::string& path)
{
    return demo::linkage(path) == demo::Linkage::Static;
}

}  // namespace check
