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

Told::Told(std::string title, bool record, bool chart) : title_(std::move(title)), chart_(chart)
{
    if (!record)
        return;
    try {
        buffer_ = std::make_unique<demo::trace::Buffer>();
        drainer_ = std::make_unique<demo::Drainer>(*buffer_);
    } catch (const std::exception&) {
        buffer_.reset();  // the scene plays on without its chart
    }
}

std::optional<demo::trace::Recording> Told::calls() const
{
    if (drainer_)
        drainer_->stop();
    if (!buffer_ || !buffer_->claimed())
        return std::nullopt;
    return buffer_->read();
}

Told::~Told()
{
    // The drainer stops before the records are read, or it would still be adding to them.
    if (drainer_)
        drainer_->stop();
    if (!buffer_ || !buffer_->claimed() || !chart_)
        return;
    // Reaped by now: a program that was still running when the scene was done was ended by the tour.
    demo::Ending ending =
        ending_ && ending_->kind != demo::Ending::Running ? *ending_ : demo::killed_by(SIGKILL);
    demo::trace::End end{ending.kind == demo::Ending::Killed, ending.value, now()};
    demo::trace::ChartLook look;
    const char* no_colour = std::getenv("NO_COLOR");
    look.colour = isatty(1) != 0 && (no_colour == nullptr || *no_colour == '\0');
    look.rows = 30;
    charts().push_back(demo::trace::chart(demo::trace::tell(buffer_->read(), title_, end), look));
}

void Told::record(demo::Launch& launch) const
{
    if (!buffer_)
        return;
    // The buffer is handed down as a descriptor the program inherits, and named by the program's
    // own /proc/self: it needs no access to ours.
    std::string where = buffer_->where();
    int fd = std::stoi(where.substr(where.rfind('/') + 1));
    launch.inherited.push_back(fd);
    launch.env.emplace_back("POSIX_DEMOS_TRACE", "/proc/self/fd/" + std::to_string(fd));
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
