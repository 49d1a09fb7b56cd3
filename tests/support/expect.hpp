// Turns the driver's checks into GoogleTest results, so that a failing test says in one line what the
// person at the terminal would have seen instead.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lines.hpp"
#include "program.hpp"

// `launch` with the fault-injection library preloaded (it is built beside the test executables):
// `plan` makes chosen calls fail ("pthread_create#2=EAGAIN"), and when `kill_log` is given the
// library appends "<pid> <signal>\n" there for every kill() the program makes.
inline demo::Launch with_faults(
    demo::Launch launch, const std::string& plan, const std::string& kill_log = "")
{
    launch.preload.push_back(demo::executable_dir() + "/libfaults.so");
    if (!plan.empty())
        launch.env.emplace_back("POSIX_DEMOS_FAULTS", plan);
    if (!kill_log.empty())
        launch.env.emplace_back("POSIX_DEMOS_KILL_LOG", kill_log);
    return launch;
}

// `launch` as user "nobody" (the test must be root). A sanitizer's suppression file, named in its
// *SAN_OPTIONS, must be readable by that user too: it is handed over as a copy in a folder anyone can
// read, removed when the test ends.
inline demo::Launch as_nobody(demo::Launch launch)
{
    namespace fs = std::filesystem;
    struct Folder {
        std::string path;
        Folder()
        {
            char dir[] = "/tmp/posix-demos-tests-XXXXXX";
            if (mkdtemp(dir) != nullptr && chmod(dir, 0755) == 0)
                path = dir;
        }
        ~Folder()
        {
            if (!path.empty())
                fs::remove_all(path);
        }
    };
    static const Folder copies;
    launch.unprivileged = true;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::size_t equals = entry.find('=');
        if (equals == std::string::npos || !entry.substr(0, equals).ends_with("SAN_OPTIONS"))
            continue;
        std::size_t at = entry.find("suppressions=", equals);
        while (at != std::string::npos && entry[at - 1] == '_')  // not print_suppressions=
            at = entry.find("suppressions=", at + 1);
        if (at == std::string::npos || copies.path.empty())
            continue;
        at += std::string_view("suppressions=").size();
        std::size_t end = std::min(entry.find_first_of(" :", at), entry.size());
        std::string copy = copies.path + "/" + fs::path(entry.substr(at, end - at)).filename().string();
        fs::copy_file(entry.substr(at, end - at), copy, fs::copy_options::overwrite_existing);
        chmod(copy.c_str(), 0644);
        entry.replace(at, end - at, copy);
        launch.env.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return launch;
}

inline testing::AssertionResult shown(const demo::Check& check)
{
    if (check.ok)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << check.what;
}

// Whether `text` holds `part` somewhere; a failure quotes the text.
inline testing::AssertionResult holds(const std::string& text, std::string_view part)
{
    if (text.find(part) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

using demo::number_after;
