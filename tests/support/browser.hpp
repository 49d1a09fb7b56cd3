// A real browser for the tests: headless Chromium opens a file, runs its scripts, and gives back the
// page as its scripts left it (the DOM, in which a script of the test's can write what it measured),
// what the page said on its console, and a screenshot. Each run has a deadline; Chromium and every
// process it started are killed and reaped at the end, however it ends.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace demo::browser {

// Chromium's path, or "" with why there is none.
inline std::string chromium(std::string& why)
{
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (access(path, X_OK) == 0)
            return path;
    why = "no Chromium here (Debian's package `chromium`): the pictures are not tried in a browser";
    return "";
}

struct Visit {
    bool ended = false;                // before the deadline
    std::string dom;                   // the page as its scripts left it
    std::vector<std::string> console;  // every message the page logged, errors included
};

struct Window {
    int width = 1000, height = 800;
    std::string screenshot;  // a PNG of the window is written here, if given
    std::chrono::seconds deadline{60};
};

namespace detail {

inline std::string read_all(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace detail

// Opens `file` (a path) as a person would from a file manager, with nothing but the file.
inline Visit visit(const std::string& browser, const std::string& file, const Window& window)
{
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/posix-demos-browser-XXXXXX";
    Visit visit;
    if (mkdtemp(pattern) == nullptr)
        return visit;
    std::string home = pattern;
    std::string out = home + "/dom", err = home + "/console";
    std::vector<std::string> words{browser, "--headless", "--disable-gpu", "--no-first-run",
        "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
        "--user-data-dir=" + home + "/profile", "--enable-logging=stderr", "--v=0", "--dump-dom",
        "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height),
        "--hide-scrollbars"};
    if (geteuid() == 0)
        words.emplace_back("--no-sandbox");  // Chromium refuses to run as root with its sandbox
    if (!window.screenshot.empty())
        words.push_back("--screenshot=" + window.screenshot);
    words.push_back("file://" + fs::absolute(file).string());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);  // a group of its own, so that its helpers can all be ended together
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int n = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (o < 0 || e < 0 || n < 0 || dup2(n, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (child > 0) {
        setpgid(child, child);  // as the child does, whichever runs first
        auto until = std::chrono::steady_clock::now() + window.deadline;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        visit.ended = done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        kill(-child, SIGKILL);  // whatever of it is left: its helpers, or all of it at the deadline
        if (done == 0)
            waitpid(child, &status, 0);
    }
    visit.dom = detail::read_all(out);
    std::istringstream lines(detail::read_all(err));
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find(":CONSOLE");
        if (at != std::string::npos)
            visit.console.push_back(
                line.substr(line.find("] ", at) == std::string::npos ? at : line.find("] ", at) + 2));
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return visit;
}

}  // namespace demo::browser
