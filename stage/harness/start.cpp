#include "start.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include "channel.hpp"
#include "installed.hpp"

namespace demo {

namespace {

constexpr uid_t nobody = 65534;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A folder of copies that user "nobody" can read: the build tree may sit below a folder that only
// root can enter.
std::string private_copies(const std::vector<std::string*>& files)
{
    char dir[] = "/tmp/posix-demos-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        fail("mkdtemp");
    namespace fs = std::filesystem;
    fs::permissions(dir,
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
            fs::perms::others_exec);
    for (std::string* file : files) {
        if (file->empty())
            continue;
        std::string copy = std::string(dir) + "/" + fs::path(*file).filename().string();
        fs::copy_file(*file, copy, fs::copy_options::overwrite_existing);
        *file = copy;
    }
    return dir;
}

// Our environment, with `launch`'s changes.
std::vector<std::string> environment(const Launch& launch, const std::vector<std::string>& preload)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    auto set_env = [&env](const std::string& key, const std::string& value) {
        std::erase_if(env, [&key](const std::string& e) { return e.starts_with(key + "="); });
        env.push_back(key + "=" + value);
    };
    if (launch.time_scale > 0) {
        std::ostringstream scale;
        scale << launch.time_scale;
        set_env("POSIX_DEMOS_TIME_SCALE", scale.str());
    }
    std::string libraries;
    for (const std::string& library : preload)
        libraries += (libraries.empty() ? "" : ":") + library;
    // The user's own preload stays, after ours: we add to what they asked for, never take it away.
    const char* theirs = std::getenv("LD_PRELOAD");
    if (!libraries.empty() && theirs != nullptr && *theirs != '\0')
        libraries += std::string(":") + theirs;
    if (!libraries.empty())
        set_env("LD_PRELOAD", libraries);
    for (const auto& [key, value] : launch.env)
        set_env(key, value);
    return env;
}

}  // namespace

Started start(const std::string& name, const Launch& launch, Channel& channel)
{
    Started started;
    std::string path = program_path(name);
    // The time-scaling library last: a recorder before it sees the sleep the program asked for.
    std::vector<std::string> preload = launch.preload;
    if (launch.time_scale > 0)
        preload.push_back(timescale_path());
    if (launch.unprivileged) {
        std::vector<std::string*> files{&path};
        for (std::string& library : preload)
            files.push_back(&library);
        started.private_dir = private_copies(files);
    }

    // Everything the child needs is made before the fork: after it, only system calls are safe.
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env_text = environment(launch, preload);
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::array<int, 3> ends = channel.program_ends();
    int exec_error[2];
    if (pipe2(exec_error, O_CLOEXEC) != 0)
        fail("pipe");

    started.pid = fork();
    if (started.pid < 0)
        fail("fork");
    if (started.pid == 0) {
        // The child: its own session (so its process group can be signalled whole), the standard
        // streams, the chosen signal dispositions, niceness and user, then the program.
        setsid();
        channel.in_child();
        for (int fd = 0; fd < 3; ++fd)
            if (ends[fd] >= 0)
                dup2(ends[fd], fd);
            else
                close(fd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        for (int sig : launch.ignored)
            ::signal(sig, SIG_IGN);
        for (int fd : launch.inherited)
            fcntl(fd, F_SETFD, 0);
        if (launch.niceness && setpriority(PRIO_PROCESS, 0, *launch.niceness) != 0)
            _exit(126);
        if (launch.unprivileged && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        int error = errno;
        (void)!::write(exec_error[1], &error, sizeof error);
        _exit(127);
    }
    close(exec_error[1]);
    channel.forked();
    int error = 0;
    ssize_t n = ::read(exec_error[0], &error, sizeof error);
    close(exec_error[0]);
    if (n == sizeof error) {
        if (!started.private_dir.empty())
            std::filesystem::remove_all(started.private_dir);
        errno = error;
        fail("could not start " + path);
    }
    started.command = name;
    for (const std::string& arg : launch.args)
        started.command += " " + arg;
    return started;
}

}  // namespace demo
