// posix-demos check — the tour's checks, turned on a learner's own programs.
//
//   posix-demos check [--json FILE] [--junit FILE] DIR [NAME...]
//
// Finds, in DIR and a few levels below it, executables named as the fourteen are, and plays each one's
// tour scene against it, quietly: the same steps, keys, signals and expectations, each check counted
// as a step. A learner's program is untrusted: it runs as the calling user in a session of its own,
// each step and each program within a deadline, its output capped, and whatever it started is killed
// and reaped when its checks end. What it printed is shown escaped.
//
// Exit status: 0 when every program found passed, 1 when any failed, 2 on misuse. A program not
// found is listed as missing, not as failed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../commands.hpp"
#include "../tour/scenes.hpp"
#include "find.hpp"
#include "report.hpp"
#include "run.hpp"

namespace check {
namespace {

const char usage_text[] = "usage: posix-demos check [--json FILE] [--junit FILE] DIR [NAME...]\n";

int misuse(const std::string& why)
{
    std::fprintf(stderr, "posix-demos check: %s\n%s", why.c_str(), usage_text);
    return 2;
}

struct Options {
    std::string dir, json, junit;
    std::vector<std::string> names;
};

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (file)
        return true;
    std::fprintf(stderr, "posix-demos check: could not write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace
}  // namespace check

int check_main(int argc, char* argv[])
{
    using namespace check;
    Options options;
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", usage_text);
            std::printf("Checks a learner's programs as the tour checks ours; see posix-demos(1).\n");
            return 0;
        }
        if (arg == "--json" || arg == "--junit") {
            if (k + 1 >= argc)
                return misuse(arg + " needs a file name");
            (arg == "--json" ? options.json : options.junit) = argv[++k];
        } else if (arg.starts_with("-")) {
            return misuse("unknown option \"" + arg + "\"");
        } else if (options.dir.empty()) {
            options.dir = arg;
        } else {
            bool known = std::any_of(tour::scenes.begin(), tour::scenes.end(),
                [&](const tour::Scene& scene) { return arg == scene.name; });
            if (!known)
                return misuse("no program named \"" + arg + "\" (posix-demos tour --list names them)");
            options.names.push_back(arg);
        }
    }
    if (options.dir.empty())
        return misuse("which folder?");
    std::error_code error;
    if (!std::filesystem::is_directory(options.dir, error))
        return misuse(options.dir + " is not a folder");
    for (const std::string* file : {&options.json, &options.junit})
        if (!file->empty() && !write_file(*file, ""))
            return 2;

    std::vector<std::string> names;
    std::vector<std::size_t> scene_of;
    for (std::size_t k = 0; k < tour::scenes.size(); ++k)
        if (options.names.empty() ||
            std::find(options.names.begin(), options.names.end(), tour::scenes[k].name) !=
                options.names.end()) {
            names.emplace_back(tour::scenes[k].name);
            scene_of.push_back(k);
        }
    auto found = find_programs(options.dir, names);
    std::vector<Job> jobs;
    std::vector<Result> all(names.size());
    std::vector<std::size_t> job_of(names.size(), names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        all[k].name = names[k];
        all[k].steps = tour::scenes[scene_of[k]].steps;
        if (!found[k])
            continue;
        job_of[k] = jobs.size();
        jobs.push_back({scene_of[k], found[k]->path, statically_linked(found[k]->path)});
    }
    std::printf("posix-demos check: %zu of %zu programs found in %s\n", jobs.size(), names.size(),
        options.dir.c_str());
    std::fflush(stdout);

    bool terminal = isatty(1) != 0;
    auto begun = std::chrono::steady_clock::now();
    int at_once = static_cast<int>(std::clamp(2 * sysconf(_SC_NPROCESSORS_ONLN), 2L, 6L));
    std::vector<Result> results = run_all(jobs, at_once,
        [&](const std::vector<Result>& so_far, const std::vector<Stage>& stages, std::size_t just_done) {
            if (terminal)
                erase_progress(stdout);
            if (just_done < so_far.size())
                std::printf("%s\n", summary_line(so_far[just_done]).c_str());
            if (terminal)
                show_progress(stdout, so_far, stages);
            std::fflush(stdout);
        });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    if (terminal)
        erase_progress(stdout);

    bool any_failed = false;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (job_of[k] < results.size())
            all[k] = results[job_of[k]];
        else
            std::printf("%s\n", summary_line(all[k]).c_str());
        if (found[k])
            for (const std::string& other : found[k]->others)
                all[k].notes.push_back("also found, not checked: " + other);
        any_failed = any_failed || all[k].status == Status::failed;
    }
    std::printf("%s", details(all, seconds).c_str());
    std::fflush(stdout);
    bool written = (options.json.empty() || write_file(options.json, as_json(all, seconds))) &&
        (options.junit.empty() || write_file(options.junit, as_junit(all, seconds)));
    if (!written)
        return 2;
    return any_failed ? 1 : 0;
}
