#include "installed.hpp"

#include <algorithm>
#include <cstdlib>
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

// `relative` to each folder of the programs, each place once (the two folders are one when the
// executable sits in bin/).
std::vector<std::string> places(const std::string& relative)
{
    std::vector<std::string> found;
    for (const std::string& dir : program_dirs()) {
        std::string candidate = (std::filesystem::path(dir) / relative).lexically_normal().string();
        if (std::find(found.begin(), found.end(), candidate) == found.end())
            found.push_back(candidate);
    }
    return found;
}

std::string first_found(const std::string& what, const std::vector<std::string>& candidates, int access_mode)
{
    std::string looked;
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), access_mode) == 0)
            return candidate;
        looked += (looked.empty() ? "" : " and ") + candidate;
    }
    throw std::runtime_error(what + " not found: looked for " + looked);
}

const char* const timescale_relative = POSIX_DEMOS_TIMESCALE_FROM_BIN "/libtimescale.so";
const char* const recorder_relative = POSIX_DEMOS_TIMESCALE_FROM_BIN "/librecorder.so";

}  // namespace

std::vector<std::string> program_places(std::string_view name)
{
    return places(std::string(name));
}

std::vector<std::string> timescale_places()
{
    return places(timescale_relative);
}

std::string program_path(std::string_view name)
{
    return first_found("the program " + std::string(name), program_places(name), X_OK);
}

std::string timescale_path()
{
    return first_found("the time-scaling library", timescale_places(), R_OK);
}

std::vector<std::string> unreadable_preloads()
{
    std::vector<std::string> unreadable;
    const char* list = std::getenv("LD_PRELOAD");
    std::string_view rest = list != nullptr ? list : "";
    while (!rest.empty()) {
        // The loader takes blanks and colons alike between the names.
        std::size_t end = std::min(rest.find_first_of(" :"), rest.size());
        std::string library(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // A bare name is searched for as the loader searches; only a path can be checked here.
        if (library.find('/') != std::string::npos && access(library.c_str(), R_OK) != 0)
            unreadable.push_back(library);
    }
    return unreadable;
}

std::string recorder_path()
{
    return first_found("the recorder library", places(recorder_relative), R_OK);
}

bool thread_sanitized()
{
    return std::string_view(POSIX_DEMOS_SANITIZE).find("thread") != std::string_view::npos;
}

}  // namespace demo
