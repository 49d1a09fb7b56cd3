#include "installed.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace demo {

std::string executable_dir()
{
    static const std::string dir = [] {
        std::error_code error;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            throw std::runtime_error("cannot tell where this program is: /proc/self/exe: " + error.message());
        return self.parent_path().string();
    }();
    return dir;
}

namespace {

// The folders that may hold the programs, in the order they are tried.
std::vector<std::string> program_dirs()
{
    return {executable_dir(), executable_dir() + "/../bin"};
}

std::string first_found(const std::string& what, const std::string& relative, int access_mode)
{
    std::string looked;
    for (const std::string& dir : program_dirs()) {
        std::string candidate = (std::filesystem::path(dir) / relative).lexically_normal().string();
        if (access(candidate.c_str(), access_mode) == 0)
            return candidate;
        looked += (looked.empty() ? "" : " and ") + candidate;
    }
    throw std::runtime_error(what + " not found: looked for " + looked);
}

}  // namespace

std::string program_path(std::string_view name)
{
    return first_found("the program " + std::string(name), std::string(name), X_OK);
}

std::string timescale_path()
{
    return first_found("the time-scaling library", POSIX_DEMOS_TIMESCALE_FROM_BIN "/libtimescale.so", R_OK);
}

bool thread_sanitized()
{
    return std::string_view(POSIX_DEMOS_SANITIZE).find("thread") != std::string_view::npos;
}

}  // namespace demo
