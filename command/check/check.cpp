// posix-demos check — the tour's checks, turned on a learner's own programs.
//
//   posix-demos check [--json FILE] [--junit FILE] [--weights FILE] DIR... [NAME...]
//
// Finds, in each DIR and a few levels below it, files named as the fourteen are, and plays each
// runnable one's tour scene against it, quietly: the same steps, keys, signals and expectations,
// each check counted as a step. Several DIRs are a class: one learner's folder each, all checked in
// one run, the longest scenes first, and reported folder by folder. A learner's program is untrusted:
// it runs in a session of its own, each step and each program within a deadline, its output capped,
// whatever it started killed and reaped when its checks end, and it cannot reach the grader through
// /proc (see keep_out_of_reach). Whatever came from it, and every path, is shown escaped.
//
// Exit status: 0 when every program found passed; 1 when any failed or could not be run, or when
// nothing at all was checked in a folder; 2 on misuse, or when its output or a report could not be
// written (said in one line). A program not found is listed as missing, not as failed.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "../commands.hpp"
#include "../tour/scenes.hpp"
#include "find.hpp"
#include "report.hpp"
#include "run.hpp"
#include "text.hpp"

namespace check {
namespace {

namespace fs = std::filesystem;

const char usage_text[] =
    "usage: posix-demos check [--json FILE] [--junit FILE] [--weights FILE] DIR... [NAME...]\n";

int misuse(const std::string& why)
{
    std::fprintf(stderr, "posix-demos check: %s\n%s", why.c_str(), usage_text);
    return 2;
}

struct Options {
    std::vector<std::string> dirs;
    std::string json, junit, weights;
    std::vector<std::string> names;
};

bool known(const std::string& name)
{
    return std::any_of(tour::scenes.begin(), tour::scenes.end(),
        [&](const tour::Scene& scene) { return name == scene.name; });
}

// How long each scene takes against a program that keeps its promises (seconds, measured on a quiet
// 2-processor machine), so that the longest start first and the last to start are short ones.
double typical_seconds(const std::string& name, bool real_time)
{
    static const std::map<std::string, double> measured = {{"interrupt_tally", 5.3}, {"renice_self", 4.2},
        {"rearmed_alarm", 2.0}, {"enter_gate", 1.8}, {"replaced_alarm", 1.5}, {"wait_wake_handoff", 1.0},
        {"even_odd_turns", 0.9}, {"interrupt_child", 0.8}, {"permit_drain", 0.7}, {"interrupt_release", 0.7},
        {"unguarded_tally", 0.2}};
    auto it = measured.find(name);
    double seconds = it == measured.end() ? 0.1 : it->second;
    return real_time ? seconds * 20 : seconds;  // its sleeps are not sped up
}

// A weights file: a program's name and its points on each line ("interrupt_tally 2"), "#" starting
// a comment; a program not listed keeps 1 point. Empty on success, else what is wrong and where.
std::string read_weights(const std::string& path, std::map<std::string, double>& weights)
{
    std::ifstream file(path);
    if (!file)
        return "could not read the weights file " + text::escaped(path) + ": " + std::strerror(errno);
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string name, points, extra;
        if (!(fields >> name))
            continue;
        std::string where = text::escaped(path) + ", line " + std::to_string(number) + ": ";
        fields >> points >> extra;
        char* end = nullptr;
        double weight = points.empty() ? -1 : std::strtod(points.c_str(), &end);
        if (points.empty() || *end != '\0' || !extra.empty())
            return where + "expected a program's name and its points, as in \"interrupt_tally 2\"";
        if (!known(name))
            return where + "no program named \"" + text::escaped(name) + "\"";
        if (!(weight >= 0 && weight <= 1000))
            return where + "points are a number from 0 to 1000";
        if (!weights.emplace(name, weight).second)
            return where + "\"" + std::string(name) + "\" has its points already";
    }
    if (file.bad())
        return "could not read the weights file " + text::escaped(path);
    return "";
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (file)
        return true;
    std::fprintf(stderr, "posix-demos check: could not write %s: %s\n", text::escaped(path).c_str(),
        std::strerror(errno));
    return false;
}

// A learner's program must not reach the grader: its terminal, its report files, the pseudo-terminals
// of the workers. They are the same user's processes, so /proc/<grader>/fd/1 would open; a process
// that is not dumpable has its /proc entries owned by root and refused to the others. Root passes
// that refusal (CAP_SYS_PTRACE), so run as root the grader also takes that capability out of what any
// program it starts can ever hold. Workers inherit both; a learner's program, once executed, is
// dumpable again, which the checks need to read it.
void keep_out_of_reach()
{
    prctl(PR_SET_DUMPABLE, 0);  // cannot fail with 0
    if (geteuid() == 0)
        prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE);  // fails only without CAP_SETPCAP: nothing more to keep
}

// Paths that the workers pass on as JSON must be UTF-8. A program whose path is not (a folder named
// in another encoding) is reached through a symbolic link in a private folder, named as the program
// is, so that it runs under its own name.
class Aliases {
public:
    std::string for_path(const std::string& path, const std::string& name)
    {
        if (text::escaped(path) == path)
            return path;
        if (folder_.empty()) {
            std::string pattern = (fs::temp_directory_path() / "posix-demos-check.XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr)
                return path;
            folder_ = pattern;
        }
        fs::path link = fs::path(folder_) / std::to_string(count_++) / name;
        std::error_code error;
        fs::create_directory(link.parent_path(), error);
        fs::create_symlink(path, link, error);
        return error ? path : link.string();
    }
    ~Aliases()
    {
        std::error_code ignored;
        if (!folder_.empty())
            fs::remove_all(folder_, ignored);
    }

private:
    std::string folder_;
    int count_ = 0;
};

std::string why_unusable(const Candidate& candidate)
{
    switch (candidate.unusable) {
    case Unusable::not_executable:
        return "not executable (chmod +x makes it so)";
    case Unusable::not_a_program:
        return "not a program: neither an ELF executable nor a script starting with #!";
    case Unusable::unreadable:
        return "unreadable: " + candidate.reason;
    case Unusable::none:
        break;
    }
    return "";
}

// Options, the folders and the names; a non-zero status on misuse.
int parse(int argc, char* argv[], Options& options)
{
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (arg == "--json" || arg == "--junit" || arg == "--weights") {
            if (k + 1 >= argc)
                return misuse(arg + " needs a file name");
            (arg == "--json" ? options.json : arg == "--junit" ? options.junit : options.weights) = argv[++k];
        } else if (arg.starts_with("-")) {
            return misuse("unknown option \"" + text::escaped(arg) + "\"");
        } else if (std::error_code error; options.dirs.empty() || fs::is_directory(arg, error)) {
            options.dirs.push_back(arg);
        } else if (known(arg)) {
            options.names.push_back(arg);
        } else {
            return misuse("\"" + text::escaped(arg) +
                "\" is neither a folder nor a program's name (posix-demos tour --list names them)");
        }
    }
    if (options.dirs.empty())
        return misuse("which folder?");
    for (const std::string& dir : options.dirs) {
        std::error_code error;
        if (!fs::is_directory(dir, error))
            return misuse(text::escaped(dir) + " is not a folder");
        if (access(dir.c_str(), R_OK | X_OK) != 0)
            return misuse("cannot look in " + text::escaped(dir) + ": " + std::strerror(errno));
    }
    return 0;
}

}  // namespace
}  // namespace check

int check_main(int argc, char* argv[])
{
    using namespace check;
    for (int k = 1; k < argc; ++k)
        if (std::string(argv[k]) == "--help" || std::string(argv[k]) == "-h") {
            std::printf("%s", usage_text);
            std::printf("Checks learners' programs as the tour checks ours; see posix-demos(1).\n");
            return text::finish_output("posix-demos check");
        }
    // Output to a closed descriptor would go to whatever the grader opens next there.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        std::fprintf(stderr, "posix-demos check: standard output is closed\n");
        return 2;
    }
    Options options;
    if (int status = parse(argc, argv, options); status != 0)
        return status;
    std::map<std::string, double> weights;
    if (!options.weights.empty())
        if (std::string wrong = read_weights(options.weights, weights); !wrong.empty())
            return misuse(wrong);
    for (const std::string* file : {&options.json, &options.junit})
        if (!file->empty() && !write_file(*file, ""))
            return 2;
    keep_out_of_reach();
    std::signal(SIGPIPE, SIG_IGN);  // a reader gone is an output error, said at the end; workers reset it

    std::vector<std::string> names;
    std::vector<std::size_t> scene_of;
    for (std::size_t k = 0; k < tour::scenes.size(); ++k)
        if (options.names.empty() ||
            std::find(options.names.begin(), options.names.end(), tour::scenes[k].name) !=
                options.names.end()) {
            names.emplace_back(tour::scenes[k].name);
            scene_of.push_back(k);
        }

    // Every folder searched first; then every runnable program of every folder is a job.
    std::vector<Learner> learners;
    std::vector<Job> jobs;
    std::vector<std::pair<std::size_t, std::size_t>> owner;  // per job: learner, program
    Aliases aliases;
    bool one = options.dirs.size() == 1;
    std::size_t total_found = 0;
    for (const std::string& dir : options.dirs) {
        Search search = find_programs(dir, names);
        Learner learner{dir, std::vector<Result>(names.size()), search.cut_short};
        std::size_t found = 0;
        for (std::size_t k = 0; k < names.size(); ++k) {
            Result& result = learner.results[k];
            result.name = names[k];
            result.steps = tour::scenes[scene_of[k]].steps;
            auto weight = weights.find(names[k]);
            result.weight = weight == weights.end() ? 1 : weight->second;
            if (!search.found[k]) {
                result.seen = "no file named " + names[k] + " was found in the folder" +
                    (search.cut_short
                            ? " (the search stopped after " + std::to_string(most_entries) + " entries)"
                            : "");
                continue;
            }
            ++found;
            const Found& it = *search.found[k];
            result.path = it.chosen.path;
            for (const Candidate& other : it.others)
                result.notes.push_back("also found, not checked: " + text::escaped(other.path) +
                    (other.unusable == Unusable::none ? "" : " (" + why_unusable(other) + ")"));
            if (it.chosen.unusable != Unusable::none) {
                result.status = Status::unusable;
                result.seen = why_unusable(it.chosen);
                continue;
            }
            owner.emplace_back(learners.size(), k);
            bool real_time = statically_linked(it.chosen.path);
            jobs.push_back({scene_of[k], aliases.for_path(it.chosen.path, names[k]), real_time});
        }
        total_found += found;
        std::string said = "posix-demos check: " + std::to_string(found) + " of " +
            std::to_string(names.size()) + " programs found in " + text::escaped(dir);
        if (one)
            std::printf("%s\n", said.c_str());
        if (search.cut_short)
            std::printf("posix-demos check: stopped looking in %s after %d entries; anything further in "
                        "was not looked at\n",
                text::escaped(dir).c_str(), most_entries);
        learners.push_back(std::move(learner));
    }
    if (!one)
        std::printf("posix-demos check: %zu folders, %zu programs found\n", learners.size(), total_found);
    std::fflush(stdout);

    // The longest first, so that none of them starts last and keeps everyone waiting.
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return typical_seconds(names[owner[a].second], jobs[a].real_time) >
            typical_seconds(names[owner[b].second], jobs[b].real_time);
    });
    std::vector<Job> ordered;
    ordered.reserve(jobs.size());
    for (std::size_t k : order)
        ordered.push_back(jobs[k]);

    bool terminal = isatty(STDOUT_FILENO) != 0;
    auto begun = std::chrono::steady_clock::now();
    // The checks mostly wait on programs that sleep (sped up) or wait for a key, so more run at once
    // than there are processors.
    int at_once = static_cast<int>(std::clamp(6 * sysconf(_SC_NPROCESSORS_ONLN), 2L, 24L));
    std::vector<Result> results = run_all(ordered, at_once,
        [&](const std::vector<Result>& so_far, const std::vector<Stage>& stages, std::size_t just_done) {
            if (terminal)
                erase_progress(stdout);
            if (one && just_done < so_far.size())
                std::printf("%s\n", summary_line(so_far[just_done]).c_str());
            if (terminal)
                show_progress(stdout, so_far, stages);
            std::fflush(stdout);
        });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    if (terminal)
        erase_progress(stdout);

    for (std::size_t j = 0; j < ordered.size(); ++j) {
        auto [learner, k] = owner[order[j]];
        Result& result = learners[learner].results[k];
        std::vector<std::string> notes = std::move(result.notes);
        double weight = result.weight;
        std::string path = result.path;
        result = results[j];
        result.path = path;  // its own, not the alias it may have been run by
        result.weight = weight;
        result.notes.insert(result.notes.end(), notes.begin(), notes.end());
        learners[learner].seconds += result.seconds;
    }

    bool any_bad = false;
    for (const Learner& learner : learners) {
        if (!one) {
            std::printf("\n== %s\n", text::escaped(learner.folder).c_str());
            for (const Result& result : learner.results)
                std::printf("%s\n", summary_line(result).c_str());
        } else {
            for (const Result& result : learner.results)
                if (result.status == Status::missing || result.status == Status::unusable)
                    std::printf("%s\n", summary_line(result).c_str());
        }
        std::printf("%s", details(learner, one ? seconds : learner.seconds).c_str());
        bool checked = false;
        for (const Result& result : learner.results) {
            any_bad = any_bad || result.status == Status::failed || result.status == Status::unusable;
            checked = checked || result.status == Status::passed || result.status == Status::failed ||
                result.status == Status::skipped;
        }
        if (!checked) {
            any_bad = true;
            std::printf("Nothing was checked in %s.\n", text::escaped(learner.folder).c_str());
        }
    }
    if (!one)
        std::printf("%s", class_table(learners).c_str());
    bool written = (options.json.empty() || write_file(options.json, as_json(learners, seconds))) &&
        (options.junit.empty() || write_file(options.junit, as_junit(learners, seconds)));
    if (text::finish_output("posix-demos check") != 0 || !written)
        return 2;
    return any_bad ? 1 : 0;
}
