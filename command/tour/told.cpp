#include "told.hpp"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "installed.hpp"
#include "screen.hpp"
#include "story.hpp"
#include "views.hpp"

namespace tour {

namespace {

// The scene's charts so far, in the order their programs ended.
std::vector<std::string>& charts()
{
    static std::vector<std::string> drawn;
    return drawn;
}

std::int64_t now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

Told::Told(std::string title) : title_(std::move(title))
{
    // ThreadSanitizer's runtime holds back the signals a program catches while it waits in a call
    // the recorder passes through: the scene would not show what it promises.
    if (demo::thread_sanitized())
        return;
    // posix-demos check shows no charts, and grades a learner's program as it is, with no recorder.
    if (playing_quietly())
        return;
    try {
        buffer_ = std::make_unique<demo::trace::Buffer>();
        drainer_ = std::make_unique<demo::Drainer>(*buffer_);
    } catch (const std::exception&) {
        buffer_.reset();  // the scene plays on without its chart
    }
}

Told::~Told()
{
    if (drainer_)
        drainer_->stop();
    if (!buffer_ || !buffer_->claimed())
        return;
    // Reaped by now: a program that was still running when the scene was done was ended by the tour.
    demo::Ending ending =
        ending_ && ending_->kind != demo::Ending::Running ? *ending_ : demo::killed_by(SIGKILL);
    demo::trace::End end{ending.kind == demo::Ending::Killed, ending.value, now()};
    demo::trace::ChartLook look;
    const char* no_colour = std::getenv("NO_COLOR");
    look.colour = isatty(1) != 0 && (no_colour == nullptr || *no_colour == '\0');
    look.rows = 24;
    charts().push_back(demo::trace::chart(demo::trace::tell(buffer_->read(), title_, end), look));
}

void Told::record(demo::Launch& launch) const
{
    if (!buffer_)
        return;
    launch.env.emplace_back("POSIX_DEMOS_TRACE", buffer_->where());
    launch.preload.insert(launch.preload.begin(), demo::recorder_path());
}

void show_what_happened()
{
    if (charts().empty())
        return;
    say("");
    say("Thread by thread, what just happened:");
    for (const std::string& chart : charts()) {
        say("");
        std::string_view rest = chart;
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            say(std::string(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    charts().clear();
}

void forget_what_happened()
{
    charts().clear();
}

}  // namespace tour
