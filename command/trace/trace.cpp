// posix-demos trace [--json FILE] [--svg FILE] [--html FILE] PROGRAM [ARGS...]: runs the program
// exactly as the shell would (same terminal, same process group, so Enter, Ctrl-C and kill work as
// without us), with the recorder preloaded; drains what it records while it runs; then, once it and
// every process it started have ended, draws what happened, thread by thread.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../commands.hpp"
#include "../preloadable.hpp"
#include "../tour/scenes.hpp"
#include "drainer.hpp"
#include "executable.hpp"
#include "installed.hpp"
#include "proc.hpp"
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

// Where the shell would find a bare name: the first executable regular file of that name in a
// directory of PATH (an empty entry is the current directory); empty if none.
std::string on_path(const std::string& name)
{
    const char* list = std::getenv("PATH");
    std::string_view rest = list != nullptr ? list : "/bin:/usr/bin";
    for (;;) {
        std::size_t end = std::min(rest.find(':'), rest.size());
        std::string dir(rest.substr(0, end));
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat about { };
        if (stat(candidate.c_str(), &about) == 0 && S_ISREG(about.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == rest.size())
            return "";
        rest.remove_prefix(end + 1);
    }
}

// The program's path, or why it can't be traced. A bare name of one of the fourteen is ours, as the
// tour runs it; any other bare name is looked for on PATH.
std::string traceable(const std::string& given, std::string& why)
{
    std::string path = given;
    if (given.find('/') == std::string::npos) {
        bool ours = std::any_of(tour::scenes.begin(), tour::scenes.end(),
            [&](const tour::Scene& scene) { return given == scene.name; });
        try {
            path = ours ? demo::program_path(given) : on_path(given);
        } catch (const std::exception&) {
            path.clear();
        }
        if (path.empty()) {
            why = "no program named " + shown(given) + " among the fourteen or on PATH";
            return "";
        }
    }
    why = unstartable(path, shown(given),
        {.set_id = "the loader would not let the recorder in",
            .not_elf = "trace the program that runs it",
            .static_linked = "the recorder can only be loaded into a dynamically linked program"});
    if (!why.empty())
        return "";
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

// How much faster than written the program's sleeps and alarms run: as the recorder works it out,
// from the environment we hand on (the time-scaling library preloaded, and its scale).
double time_scale()
{
    const char* preload = std::getenv("LD_PRELOAD");
    const char* scale = std::getenv("POSIX_DEMOS_TIME_SCALE");
    double value = scale != nullptr ? std::strtod(scale, nullptr) : 1;
    bool scaled = preload != nullptr && std::strstr(preload, "libtimescale") != nullptr;
    return scaled && value > 0 && value < 1e9 ? value : 1;
}

// Once the program has ended: waits a moment for the processes it left (ours now, as their
// subreaper) to end too, then ends the rest, so that nothing writes to the buffer once we read it.
// Gives back how many had to be ended.
std::size_t end_the_rest()
{
    std::int64_t until = monotonic_now() + 1'000'000'000;
    std::size_t ended = 0;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0)
            continue;
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            return ended;  // ECHILD: none left
        if (monotonic_now() > until) {
            for (pid_t left : demo::descendants_of(getpid())) {
                if (kill(left, SIGKILL) == 0)
                    ++ended;
            }
            until = monotonic_now() + 1'000'000'000;
        }
        timespec nap{0, 5'000'000};
        nanosleep(&nap, nullptr);
    }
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

    // A descriptor that was closed when we started stays closed for the program (the stand-in is
    // closed on exec) and takes no file of ours, such as the buffer, which a chart would then overwrite.
    bool out_closed = false;
    for (int fd : {1, 2}) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        out_closed = out_closed || fd == 1;
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0 && null != fd) {
            dup3(null, fd, O_CLOEXEC);
            close(null);
        }
    }

    std::string recorder;
    try {
        recorder = demo::recorder_path();
    } catch (const std::exception& error) {
        return refuse(error.what());
    }
    // Without a buffer the program still runs, as it would untraced, and we say so.
    std::unique_ptr<Buffer> buffer;
    try {
        buffer = std::make_unique<Buffer>();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "posix-demos trace: %s: the program runs unrecorded\n", error.what());
    }

    // Everything the child needs is made before the fork.
    std::vector<std::string> env_text;
    const char* preload = std::getenv("LD_PRELOAD");
    for (char** e = environ; *e != nullptr; ++e)
        if (buffer == nullptr ||
            (!std::string_view(*e).starts_with("LD_PRELOAD=") &&
                !std::string_view(*e).starts_with("POSIX_DEMOS_TRACE=")))
            env_text.emplace_back(*e);
    if (buffer != nullptr) {
        env_text.push_back("LD_PRELOAD=" + recorder +
            (preload != nullptr && *preload != '\0' ? ":" + std::string(preload) : ""));
        env_text.push_back("POSIX_DEMOS_TRACE=" + buffer->where());
    }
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

    // Orphans of the program come to us, not to init, so that we know when the last one has ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // cannot fail on a kernel that has it (3.4 and later)
    std::optional<demo::Drainer> drainer;
    if (buffer != nullptr)
        drainer.emplace(*buffer);
    // Like time(1): the keys that end the program must not end us before we draw.
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old_int { };
    struct sigaction old_quit { };
    sigaction(SIGINT, &ignore, &old_int);    // cannot fail for a valid signal
    sigaction(SIGQUIT, &ignore, &old_quit);  // cannot fail for a valid signal
    auto restore = [&] {
        sigaction(SIGINT, &old_int, nullptr);    // cannot fail for a valid signal
        sigaction(SIGQUIT, &old_quit, nullptr);  // cannot fail for a valid signal
    };
    std::fflush(nullptr);
    std::int64_t launched = monotonic_now();
    pid_t child = fork();
    if (child < 0) {
        restore();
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
    std::size_t ended = end_the_rest();
    if (ended > 0)
        std::fprintf(stderr, "posix-demos trace: %zu process%s the program left running %s ended\n", ended,
            ended == 1 ? "" : "es", ended == 1 ? "was" : "were");
    if (drainer)
        drainer->stop();

    if (buffer == nullptr) {
        restore();
        return result;
    }
    if (!buffer->claimed()) {
        restore();
        std::fprintf(stderr, "posix-demos trace: the program ran without the recorder: nothing to draw\n");
        return result;
    }
    Recording recording = buffer->read();
    buffer.reset();
    recording.exe = path;
    recording.pid = child;
    recording.start = launched;
    recording.scale = time_scale();
    Story story = tell(recording, title, end);
    recording = {};
    bool written = true;
    if (out_closed) {
        std::fprintf(stderr, "posix-demos trace: standard output is closed: the chart was not drawn\n");
        written = false;
    } else {
        // A shortened chart says where the rows it leaves out can be read: the JSON holds every event.
        ChartLook look = terminal_look();
        const std::string& whole = !json_file.empty() ? json_file : !html_file.empty() ? html_file : svg_file;
        if (!whole.empty())
            look.elsewhere = shown(whole) + " holds them all";
        std::string drawn = chart(story, look);
        bool put = std::fwrite(drawn.data(), 1, drawn.size(), stdout) == drawn.size();
        if (std::fflush(stdout) != 0 || !put || std::ferror(stdout)) {
            std::fprintf(stderr, "posix-demos trace: standard output: %s\n", std::strerror(errno));
            written = false;
        }
    }
    if (!json_file.empty())
        written = write_file(json_file, json, story) && written;
    if (!svg_file.empty())
        written = write_file(svg_file, svg, story) && written;
    if (!html_file.empty())
        written = write_file(html_file, html, story) && written;
    restore();
    return written ? result : 1;
}
