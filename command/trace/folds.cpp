// The repeats of a run. Each event gets two keys: its step (what makes two events the same step of a
// loop) and its exact key (everything that tells them apart); loops are found on the steps, and a
// loop varies where the exact keys of its runs differ.

#include "folds.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include <sys/wait.h>

namespace demo::trace {

namespace {

constexpr std::size_t longest_loop = 16, fewest_repeats = 3;

std::uint64_t mixed(std::uint64_t hash, std::uint64_t value)
{
    return hash ^ (value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

// What a field says of an event's kind rather than its numbers: a handler run for a child that
// stopped is not one for a child that ended, whatever the pids.
std::uint64_t kind(const Event& e)
{
    auto sign = [](std::int64_t v) -> std::uint64_t { return v < 0 ? 0 : v == 0 ? 1 : 2; };
    switch (e.what) {
    case What::Handles:
        return static_cast<std::uint64_t>(e.extra);
    case What::Reaped: {
        auto status = static_cast<int>(e.extra);
        return WIFEXITED(status) ? 1 : WIFSIGNALED(status) ? 2 : WIFSTOPPED(status) ? 3 : 4;
    }
    case What::Installs:
    case What::Signals:
    case What::Broadcasts:
    case What::Wakes:
    case What::Sleeps:
    case What::Reads:
    case What::Exits:
        return sign(e.value);
    default:
        return 0;
    }
}

struct Keys {
    std::vector<std::uint64_t> step, exact;
};

Keys keys_of(const Model& model)
{
    Keys keys;
    keys.step.reserve(model.events.size());
    keys.exact.reserve(model.events.size());
    for (const Event& e : model.events) {
        std::uint32_t routine = none;
        std::uint64_t first_thread = 0;
        if (e.lane < model.lanes.size()) {
            const Lane& lane = model.lanes[e.lane];
            routine = lane.routine;
            first_thread = lane.pid == lane.tid ? 1 : 2;
        }
        std::uint64_t step = mixed(static_cast<std::uint64_t>(e.what), e.flags & ~Unended);
        step = mixed(step, static_cast<std::uint32_t>(e.number));
        step = mixed(step, e.object);
        step = mixed(step, e.object2);
        step = mixed(step, routine);
        step = mixed(step, first_thread);
        step = mixed(step, e.lane == 0 ? 0 : 1);  // main is never another thread's like
        step = mixed(step, kind(e));
        std::uint64_t exact = mixed(step, e.lane);
        exact = mixed(exact, e.other);
        exact = mixed(exact, static_cast<std::uint64_t>(e.value));
        exact = mixed(exact, static_cast<std::uint64_t>(e.extra));
        std::uint64_t cause =
            e.cause < model.causes.size() && model.causes[e.cause].from < model.events.size()
            ? model.events[model.causes[e.cause].from].lane
            : none;
        exact = mixed(exact, cause);
        if (e.what == What::Prints || e.what == What::Reads) {
            // Digits aside, a line printed again is the same step: "tick 1", "tick 2", ...
            std::string_view text = model.text_of(e);
            std::uint64_t masked = 1469598103934665603ULL, whole = masked;
            for (char c : text) {
                auto byte = static_cast<unsigned char>(c);
                whole = (whole ^ byte) * 1099511628211ULL;
                masked = (masked ^ (byte >= '0' && byte <= '9' ? '#' : byte)) * 1099511628211ULL;
            }
            step = mixed(step, masked);
            exact = mixed(exact, whole);
        }
        keys.step.push_back(step);
        keys.exact.push_back(exact);
    }
    return keys;
}

}  // namespace

std::vector<Loop> loops(const Model& model)
{
    Keys keys = keys_of(model);
    const auto& step = keys.step;
    std::vector<Loop> found;
    std::size_t n = step.size();
    for (std::size_t i = 0; i < n;) {
        Loop best;
        for (std::size_t length = 1; length <= longest_loop && i + 2 * length <= n; ++length) {
            std::size_t times = 1;
            while (i + (times + 1) * length <= n &&
                std::equal(step.begin() + static_cast<long>(i), step.begin() + static_cast<long>(i + length),
                    step.begin() + static_cast<long>(i + times * length)))
                ++times;
            if (times >= fewest_repeats && times * length > best.times * best.rows)
                best = {i, length, times};
        }
        if (best.rows == 0) {
            ++i;
            continue;
        }
        std::size_t end = i + best.rows * best.times;
        std::map<std::uint32_t, std::size_t> seen;
        for (std::size_t j = i; j < end; ++j) {
            best.varies = best.varies || keys.exact[j] != keys.exact[i + (j - i) % best.rows];
            ++seen[model.events[j].lane];
        }
        for (auto [lane, times] : seen)
            best.turns += times < best.times ? 1 : 0;
        found.push_back(best);
        i = end;
    }
    return found;
}

}  // namespace demo::trace
