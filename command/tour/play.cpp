// posix-demos tour — plays the fourteen programs one after another, as a teacher would in front of a
// class.
//
// Each scene says what to watch, starts one program at a pseudo-terminal with its output shown live
// (indented, "  | "), steers it as a person would (Enter, Ctrl-C, kill to a child, show_niceness at a
// running renice_self) and prints each of those steps as "[tour] ...", then says what was seen and
// checks it against what the program promises. A scene whose program did not keep its promise is
// marked FAILED, and the tour then ends with status 1.
//
//   posix-demos tour           every scene; with both its input and its output at a terminal it waits
//                              for Enter between scenes, otherwise (a script, a test, a log file) it
//                              plays straight through
//   posix-demos tour NAME...   only the scenes of those programs
//   posix-demos tour --list    the scenes, in order
//
// Handlers that sleep 100 seconds, ten-second pauses and alarms are played with time running faster,
// and the scene says so. Ctrl-C ends the tour and every program it started.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "../commands.hpp"
#include "../text.hpp"
#include "installed.hpp"
#include "scenes.hpp"
#include "screen.hpp"
#include "staging.hpp"
#include "waits.hpp"

namespace tour {
namespace {

// The tour's show: every word on the screen, the programs' output relayed beside them, a chart of
// each program after the scene, and a step that fails ends the scene with what was seen.
class Screen : public Show {
public:
    void narrate(const std::string& text) override { say(text); }
    void act(const std::string& text) override { tour::act(text); }
    void act_with_view(
        const std::string& text, const std::vector<std::string>& view, const std::string& prefix) override
    {
        tour::act_with_view(text, view, prefix);
    }
    void limit(int lines) override { screen().limit(lines); }
    void step(bool ok, const Seen& seen, Site) override
    {
        if (!ok)
            throw Failed{seen.told(), seen};
    }
    void advise(bool, const std::string&) override { }
    std::string executable(const std::string& name) const override { return name; }
    void adapt(const std::string&, Launch&) const override { }
    // ThreadSanitizer's runtime holds back the signals a program catches while it waits in a call the
    // recorder passes through: the scene would not show what it promises.
    bool charts() const override { return !demo::thread_sanitized(); }
    bool grades() const override { return false; }
    int open_relay(const std::string& label) override { return tour::open_relay(label); }
    void finish_relay(int mirror) override { tour::finish_relay(mirror); }
    void close_relay(int mirror) override { tour::close_relay(mirror); }
};

enum class Outcome { kept, skipped, failed };

Outcome play(const Scene& scene, std::size_t number, std::size_t count)
{
    Screen show;
    std::string title = format("== %zu/%zu  %s ", number, count, scene.name);
    title.resize(std::max(title.size(), text::terminal_width(STDOUT_FILENO)), '=');
    say("");
    say(title);
    std::string failure;
    auto begun = Clock::now();
    try {
        scene.play(show);
    } catch (const Skipped& skipped) {
        screen().limit(0);
        say(std::string("-- ") + scene.name + ": skipped: " + skipped.why);
        forget_what_happened();
        return Outcome::skipped;
    } catch (const Failed& failed) {
        failure = failed.what;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    screen().limit(0);
    double took = std::chrono::duration<double>(Clock::now() - begun).count();
    if (failure.empty())
        say(format("-- %s: as promised (%.1f s)", scene.name, took));
    else
        say(std::string("-- ") + scene.name + ": FAILED: " + failure);
    show_what_happened();
    return failure.empty() ? Outcome::kept : Outcome::failed;
}

// Where the viewer's Enter comes from, or -1 to play straight through. Only a viewer who both sees
// the screen and holds the keys can answer a prompt: with the output in a file the prompt would go
// there and the tour would wait before a blank screen, and with the input from a file or /dev/null
// there is nobody to press Enter.
int viewer_keys()
{
    return isatty(0) && isatty(1) ? 0 : -1;
}

// At a terminal, the viewer sets the pace. False when they want to stop.
bool await_viewer(int keys, const char* next)
{
    std::printf("\n[Enter: next scene, %s; q and Enter: end the tour] ", next);
    std::fflush(stdout);
    std::string answer;
    for (char c = 0; c != '\n';) {
        ssize_t got = read(keys, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        if (c != '\n')
            answer.push_back(c);
    }
    return answer != "q";
}

// A line on standard error, at the screen's width.
void complain(const std::string& line)
{
    for (const std::string& part : text::wrapped(line, text::terminal_width(STDERR_FILENO)))
        std::fprintf(stderr, "%s\n", part.c_str());
}

// "a", "a and b", "a, b and c"
std::string listed(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t k = 0; k < items.size(); ++k)
        text += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
    return text;
}

// Whether everything the tour starts is where posix-demos looks for it; if not, says once what is
// missing and where it looked (a copy of posix-demos alone in a folder finds nothing).
bool installation_complete()
{
    std::vector<std::string> programs, looked;
    for (const Scene& scene : scenes) {
        try {
            demo::program_path(scene.name);
        } catch (const std::runtime_error&) {
            programs.emplace_back(scene.name);
        }
    }
    for (const std::string& place : demo::program_places(scenes[0].name))
        looked.push_back(text::escaped(place.substr(0, place.rfind('/'))));
    bool library = true;
    try {
        demo::timescale_path();
    } catch (const std::runtime_error&) {
        library = false;
    }
    if (programs.empty() && library)
        return true;
    std::vector<std::string> missing;
    if (programs.size() == std::size(scenes))
        missing.emplace_back("all fourteen programs");
    else if (!programs.empty())
        missing.push_back((programs.size() == 1 ? "the program " : "the programs ") + listed(programs));
    if (!library)
        missing.emplace_back("the time-scaling library");
    std::string where = "looked for the programs in " + listed(looked);
    if (!library) {
        std::vector<std::string> places;
        for (const std::string& place : demo::timescale_places())
            places.push_back(text::escaped(place));
        where += " and for the library at " + listed(places);
    }
    complain("posix-demos tour: this installation of posix-demos is incomplete: " + listed(missing) +
        (missing.size() == 1 && programs.size() <= 1 ? " is" : " are") + " missing (" + where +
        "). Install it whole (cmake --install, or the package), or run posix-demos from its build folder.");
    return false;
}

// What in the viewer's setting the tour works around, said once before it starts.
void note_the_setting()
{
    demo::PatienceSetting patience = demo::patience_setting();
    const char* asked = std::getenv("POSIX_DEMOS_PATIENCE");
    if (patience.adjusted && asked != nullptr)
        complain("posix-demos tour: POSIX_DEMOS_PATIENCE=" + text::escaped(asked) +
            " is not a number from 0.01 to 1000; the tour waits with " + format("%g", patience.factor) +
            " times its usual patience.");
    for (const std::string& library : demo::unreadable_preloads())
        complain("posix-demos tour: LD_PRELOAD names " + text::escaped(library) +
            ", which the loader cannot read: every program will print the loader's complaint about "
            "it, and the scenes that check what a program prints will fail. The tour keeps your "
            "LD_PRELOAD, adding its own library where it speeds time up.");
}

}  // namespace
}  // namespace tour

int tour_main(int argc, char* argv[])
{
    using namespace tour;
    std::vector<const Scene*> chosen;
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (arg == "--help" || arg == "-h") {
            std::fputs(
                text::listing("usage: posix-demos tour [NAME...]   plays every scene, or only those named\n"
                              "       posix-demos tour --list      lists the scenes\n",
                    text::terminal_width(STDOUT_FILENO))
                    .c_str(),
                stdout);
            return text::finish_output("posix-demos tour");
        }
        if (arg == "--list") {
            std::string list;
            for (const Scene& scene : scenes)
                list += format("%-18s %s\n", scene.name, scene.about);
            std::fputs(text::listing(list, text::terminal_width(STDOUT_FILENO)).c_str(), stdout);
            return text::finish_output("posix-demos tour");
        }
        auto found =
            std::find_if(std::begin(scenes), std::end(scenes), [&](const Scene& s) { return arg == s.name; });
        if (found == std::end(scenes)) {
            std::fprintf(stderr,
                "posix-demos tour: no scene named \"%s\" (posix-demos tour --list shows them)\n", argv[k]);
            return 2;
        }
        chosen.push_back(&*found);
    }
    if (chosen.empty())
        for (const Scene& scene : scenes)
            chosen.push_back(&scene);

    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        std::signal(sig, end_the_show);
    // Ctrl-Z stops the scene's programs with the tour; SA_RESTART: a wait for Enter goes on after `fg`.
    struct sigaction pause { };
    pause.sa_handler = pause_the_show;
    pause.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &pause, nullptr);
    if (!installation_complete())
        return 1;
    note_the_setting();
    int keys = viewer_keys();

    say("A guided tour of posix-demos: each program runs at a pseudo-terminal of its own, and what it "
        "prints is shown indented (\"  | \"). Lines starting with [tour] are what the tour does, as you "
        "would at the keyboard or from a second terminal.");
    std::string failed, skipped;
    std::size_t played = 0, failures = 0;
    auto begun = Clock::now();
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        if (keys >= 0 && k > 0 && !await_viewer(keys, chosen[k]->name))
            break;
        hush_viewer(keys);
        Outcome outcome = play(*chosen[k], k + 1, chosen.size());
        unhush_viewer();
        std::string& list = outcome == Outcome::failed ? failed : skipped;
        if (outcome != Outcome::kept)
            list += (list.empty() ? "" : ", ") + std::string(chosen[k]->name);
        failures += outcome == Outcome::failed ? 1 : 0;
        ++played;
    }
    double took = std::chrono::duration<double>(Clock::now() - begun).count();
    say("");
    std::string also = skipped.empty() ? "" : "; skipped: " + skipped;
    if (failures == 0) {
        say(format(
            "The tour is over: %zu of %zu scenes played, every program behaved as promised (%.0f s%s).",
            played, chosen.size(), took, also.c_str()));
        return 0;
    }
    say(format("The tour is over: %zu of %zu scenes FAILED: %s (%.0f s%s).", failures, played, failed.c_str(),
        took, also.c_str()));
    return 1;
}
