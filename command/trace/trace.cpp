// posix-demos trace [--json FILE] [--svg FILE] [--html FILE] PROGRAM [ARGS...]: runs the program exactly as
// the shell would (same terminal, same process group, so Enter, Ctrl-C and kill work as without us), with the
// recorder preloaded; then draws what happened, thread by thread.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../commands.hpp"
#include "executable.hpp"
#include "installed.hpp"
#include "shown.hpp"
#include "trace_records.hpp"
#include "views.hpp"

namespace {

using namespace demo::trace;

int refuse(const std::string& why)
{
    std::fprintf(stderr, "posix-demos trace: %s\n", why.c_str());
    return 1;
}

// The program's path, or why it can't be traced.
std::string traceable(const std::string& given, std::string& why)
{
    std::string path = given;
    if (given.find('/') == std::string::npos) {
        try {
            path = demo::program_path(given);
        } catch (const std::exception&) {
            why = "no program named " + shown(given) +
                ": name one of the fourteen, or give a path such as ./" + shown(given);
            return "";
        }
    }
    struct stat about { };
    if (stat(path.c_str(), &about) != 0) {
        why = shown(given) + ": " + std::strerror(errno);
        return "";
    }
    if (!S_ISREG(about.st_mode) || access(path.c_str(), X_OK) != 0) {
        why = shown(given) + " is not an executable program";
        return "";
    }
    if ((about.st_mode & (S_ISUID | S_ISGID)) != 0) {
        why = shown(given) + " is set-user-ID or set-group-ID: the loader would not let the recorder in";
        return "";
    }
    switch (demo::linkage(path)) {
    case demo::Linkage::Unreadable:
        why = shown(given) + ": " + std::strerror(errno);
        return "";
    case demo::Linkage::NotElf:
        why = shown(given) + " is not an ELF program (a script?): trace the program that runs it";
        return "";
    case demo::Linkage::Static:
        why = shown(given) +
            " is statically linked: the recorder can only be loaded into a dynamically linked program";
        return "";
    case demo::Linkage::Dynamic:
        break;
    }
    return path;
}

std::int64_t monotonic_now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A view written into `path` as it is made (a long run's is never held whole).
bool write_file(const std::string& path, void (*view)(const Story&, std::FILE*), const Story& story)
{
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr) {
        std::fprintf(stderr, "posix-demos trace: %s: %s\n", shown(path).c_str(), std::strerror(errno));
        return false;
    }
    view(story, file);
    bool ok = std::ferror(file) == 0;
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "posix-demos trace: %s: %s\n", shown(path).c_str(), std::strerror(errno));
    return ok;
}

ChartLook terminal_look()
{
    ChartLook look;
    winsize size{};
    if (isatty(1) && ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        look.width = std::min<std::size_t>(std::max<std::size_t>(size.ws_col, 60), 160);
    const char* no_colour = std::getenv("NO_COLOR");
    look.colour = isatty(1) && (no_colour == nullptr || *no_colour == '\0');
    return look;
}

void usage(std::FILE* to)
{
    std::fprintf(to, "usage: posix-demos trace [--json FILE] [--svg FILE] [--html FILE] PROGRAM [ARGS...]\n");
}

}  // namespace

int trace_main(int argc, char* argv[])
{
    std::string json_file, svg_file, html_file;
    int at = 1;
    for (; at < argc; ++at) {
        std::string_view word = argv[at];
        if ((word == "--json" || word == "--svg" || word == "--html") && at + 1 < argc) {
            (word == "--json" ? json_file : word == "--svg" ? svg_file : html_file) = argv[++at];
        } else if (word == "--help" || word == "-h") {
            usage(stdout);
            return 0;
        } else if (word == "--") {
            ++at;
            break;
        } else if (word.starts_with("--")) {
            std::fprintf(stderr, "posix-demos trace: unknown option %s\n", shown(word).c_str());
            usage(stderr);
            return 2;
        } else {
            break;
        }
    }
    if (at >= argc) {
        usage(stderr);
        return 2;
    }
    std::string why;
    std::string path = traceable(argv[at], why);
    if (path.empty())
        return refuse(why);

    std::string recorder;
    try {
        recorder = demo::recorder_path();
    } catch (const std::exception& error) {
        return refuse(error.what());
    }
    std::unique_ptr<Buffer> buffer;
    try {
        buffer = std::make_unique<Buffer>();
    } catch (const std::system_error& error) {
        return refuse(std::string("cannot set up the trace buffer: ") + error.what());
    }

    // Everything the child needs is made before the fork.
    std::vector<std::string> env_text;
    const char* preload = std::getenv("LD_PRELOAD");
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("LD_PRELOAD=") &&
            !std::string_view(*e).starts_with("POSIX_DEMOS_TRACE="))
            env_text.emplace_back(*e);
    env_text.push_back("LD_PRELOAD=" + recorder +
        (preload != nullptr && *preload != '\0' ? ":" + std::string(preload) : ""));
    env_text.push_back("POSIX_DEMOS_TRACE=" + buffer->where());
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args{path.data()};
    for (int i = at + 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    std::string title = argv[at];
    for (int i = at + 1; i < argc; ++i)
        title += std::string(" ") + argv[i];

    // Like time(1): the keys that end the program must not end us before we draw.
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old_int { };
    struct sigaction old_quit { };
    sigaction(SIGINT, &ignore, &old_int);    // cannot fail for a valid signal
    sigaction(SIGQUIT, &ignore, &old_quit);  // cannot fail for a valid signal
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        return refuse(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        execve(path.c_str(), args.data(), envp.data());
        const char* error = std::strerror(errno);
        (void)!write(2, "posix-demos trace: cannot run the program: ", 43);
        (void)!write(2, error, std::strlen(error));
        (void)!write(2, "\n", 1);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    End end{
        WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), monotonic_now()};
    int result = end.killed ? 128 + end.value : end.value;

    if (!buffer->claimed()) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        std::fprintf(stderr, "posix-demos trace: the program ran without the recorder: nothing to draw\n");
        return result;
    }
    Story story = tell(buffer->read(), title, end);
    std::string drawn = chart(story, terminal_look());
    std::fputs(drawn.c_str(), stdout);
    std::fflush(stdout);
    bool written = true;
    if (!json_file.empty())
        written = write_file(json_file, json, story) && written;
    if (!svg_file.empty())
        written = write_file(svg_file, svg, story) && written;
    if (!html_file.empty())
        written = write_file(html_file, html, story) && written;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return written ? result : 1;
}
