#include "proc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace demo {

namespace {

// The kernel's flag for a thread of its own (PF_KTHREAD in its sched.h, which no user header has).
constexpr unsigned long kernel_thread_flag = 0x00200000;

// The most of a /proc file read: a status file is under 2 KiB, a list of children a few bytes per
// child; what is beyond is not a file these readers know.
constexpr std::size_t most = 1 << 20;

// A small /proc file whole, or the errno that reading it gave. /proc files are made afresh on
// every read, so one read of a buffer large enough sees a consistent picture.
int slurp(const char* path, std::string& text)
{
    text.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buffer[4096];
    while (text.size() < most) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            int error = errno;
            close(fd);
            return error;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return 0;
}

// "/proc/PID/name", or "/proc/PID/task/TID/name" when a thread is asked for.
std::string path_of(pid_t pid, pid_t tid, const char* name)
{
    char path[96];
    if (tid > 0)
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/%s", pid, tid, name);
    else
        std::snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    return path;
}

// The value of a "Key:\tvalue" line of a status file, or an empty view.
std::string_view field(std::string_view status, std::string_view key)
{
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos)
            end = status.size();
        std::string_view line = status.substr(at, end - at);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
                line.remove_prefix(1);
            return line;
        }
        at = end + 1;
    }
    return {};
}

SignalSet signal_set(std::string_view status, std::string_view key)
{
    std::string hex(field(status, key));
    return {hex.empty() ? 0 : std::strtoull(hex.c_str(), nullptr, 16)};
}

long number(std::string_view status, std::string_view key)
{
    std::string text(field(status, key));
    return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

// The IDs in a list such as "4243 4250 " or a directory of numbered entries, in order.
std::vector<pid_t> numbers_in(const std::string& text)
{
    std::vector<pid_t> found;
    const char* at = text.c_str();
    for (char* next = nullptr;; at = next) {
        long id = std::strtol(at, &next, 10);
        if (next == at)
            break;
        found.push_back(static_cast<pid_t>(id));
    }
    return found;
}

}  // namespace

State state_from(char letter)
{
    switch (letter) {
    case 'R':
    case 'S':
    case 'I':
    case 'D':
    case 'T':
    case 't':
    case 'Z':
    case 'X':
    case 'P':
        return static_cast<State>(letter);
    default:
        return State::unknown;
    }
}

bool gone(int error)
{
    return error == ENOENT || error == ESRCH;
}

Stat read_stat(pid_t pid, pid_t tid)
{
    Stat s;
    std::string text;
    if ((s.error = slurp(path_of(pid, tid, "stat").c_str(), text)) != 0)
        return s;
    std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        s.error = ESRCH;
        return s;
    }
    s.comm = text.substr(open + 1, close - open - 1);
    // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice threads itrealvalue starttime, separated by spaces.
    std::vector<std::string_view> fields;
    for (std::string_view rest = std::string_view(text).substr(close + 1); fields.size() < 20;) {
        std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        std::size_t end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    auto number_at = [&fields](std::size_t index) {
        return index < fields.size() ? std::strtoll(std::string(fields[index]).c_str(), nullptr, 10) : 0;
    };
    s.state = fields.empty() ? State::unknown : state_from(fields[0].front());
    s.parent = static_cast<pid_t>(number_at(1));
    s.kernel_thread = (static_cast<unsigned long>(number_at(6)) & kernel_thread_flag) != 0;
    if (fields.size() > 12)
        s.ticks = static_cast<long>(number_at(11) + number_at(12));
    s.niceness = static_cast<int>(number_at(16));
    s.started = static_cast<unsigned long long>(number_at(19));
    return s;
}

Status read_status(pid_t pid, pid_t tid)
{
    Status s;
    std::string text;
    if ((s.error = slurp(path_of(pid, tid, "status").c_str(), text)) != 0)
        return s;
    std::string_view state = field(text, "State");
    s.state = state.empty() ? State::unknown : state_from(state.front());
    s.group = static_cast<pid_t>(number(text, "Tgid"));
    s.uid = number(text, "Uid");
    s.pending = signal_set(text, "SigPnd");
    s.shared_pending = signal_set(text, "ShdPnd");
    s.blocked = signal_set(text, "SigBlk");
    s.ignored = signal_set(text, "SigIgn");
    s.caught = signal_set(text, "SigCgt");
    s.voluntary = number(text, "voluntary_ctxt_switches");
    s.involuntary = number(text, "nonvoluntary_ctxt_switches");
    return s;
}

Syscall read_syscall(pid_t pid, pid_t tid)
{
    Syscall s;
    std::string text;
    if ((s.error = slurp(path_of(pid, tid, "syscall").c_str(), text)) != 0)
        return s;
    if (text.starts_with("running")) {
        s.kind = Syscall::running;
    } else if (text.starts_with("-1")) {
        s.kind = Syscall::none;
    } else if (!text.empty()) {
        // "nr arg1 arg2 ... sp pc": the number in decimal, the arguments in hex.
        char* next = nullptr;
        s.kind = Syscall::call;
        s.number = std::strtol(text.c_str(), &next, 10);
        s.argument = std::strtoull(next, nullptr, 16);
    }
    return s;
}

std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> found;
    DIR* tasks = opendir(path_of(pid, 0, "task").c_str());
    if (tasks == nullptr)
        return found;
    while (dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        long tid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0')
            found.push_back(static_cast<pid_t>(tid));
    }
    closedir(tasks);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<pid_t> children_of_thread(pid_t pid, pid_t tid)
{
    std::string text;
    if (slurp(path_of(pid, tid, "children").c_str(), text) != 0)
        return {};
    return numbers_in(text);
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    for (pid_t tid : threads_of(parent))
        for (pid_t child : children_of_thread(parent, tid))
            found.push_back(child);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<pid_t> descendants_of(pid_t root)
{
    std::vector<pid_t> all;
    for (pid_t child : children_of(root)) {
        all.push_back(child);
        for (pid_t below : descendants_of(child))
            all.push_back(below);
    }
    return all;
}

std::string command_name(pid_t pid, pid_t tid)
{
    std::string command;
    if (slurp(path_of(pid, tid, "cmdline").c_str(), command) != 0 || command.empty())
        return {};
    command.resize(std::strlen(command.c_str()));
    std::size_t slash = command.rfind('/');
    if (slash != std::string::npos)
        command.erase(0, slash + 1);
    return command;
}

bool is_terminal(pid_t pid, std::uint64_t fd)
{
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", pid, static_cast<unsigned long long>(fd));
    ssize_t n = readlink(link, target, sizeof target - 1);
    std::string_view path(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.starts_with("/dev/pts/") || path.starts_with("/dev/tty") || path == "/dev/console";
}

bool runs_32bit(pid_t pid, pid_t tid)
{
    int fd = open(path_of(pid, tid, "exe").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char ident[EI_NIDENT] = {};
    ssize_t got = read(fd, ident, sizeof ident);
    close(fd);
    return got == EI_NIDENT && std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == ELFCLASS32;
}

}  // namespace demo
