// The mutex scenes: two threads on one counter, without and with a lock.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lines.hpp"
#include "scenes.hpp"
#include "screen.hpp"
#include "staging.hpp"

namespace tour {

namespace {

// Whether the first thing the program printed came after it had joined every thread it created: a
// total printed before the joins is whatever the workers had reached by then, however right it looks.
// Told from the calls, so that the verdict is the same whichever way the threads were scheduled.
bool printed_after_joins(const demo::trace::Recording& calls)
{
    using demo::trace::Call;
    std::vector<std::int64_t> created, joined;
    for (const demo::trace::Record& record : calls.records) {
        if (record.call == Call::ThreadCreate && record.number == 0)
            created.push_back(record.value);
        if (record.call == Call::JoinEnd && record.number == 0)
            joined.push_back(record.value);
        if (record.call == Call::Print)
            return !created.empty() && std::all_of(created.begin(), created.end(), [&](std::int64_t thread) {
                return std::find(joined.begin(), joined.end(), thread) != joined.end();
            });
    }
    return false;
}

}  // namespace

void unguarded_tally(Show& show)
{
    show.narrate(
        "Two threads each add 1 to one shared counter ten million times, with no lock. Every addition "
        "is a read and then a separate write: when the other thread writes in between, its update is "
        "overwritten. Watch the total: short of 20,000,000, and different from run to run. Three runs.");
    std::vector<std::string> totals;
    int lossy = 0;
    for (int run = 0; run < 3; ++run) {
        Staged tally(show, "unguarded_tally", {}, "", "", true);
        tally.need_end(demo::exited(0));
        show.need(printed_after_joins(tally.calls("whether it printed after joining its workers")),
            "it printed the total before it had joined both workers",
            "the total printed once both workers have been joined, so that it is their final count");
        std::vector<std::string> lines = tally->lines();
        std::optional<long long> sum =
            lines.size() == 1 ? demo::number_after<long long>(lines[0], "ARRRRG sum is ") : std::nullopt;
        show.need(sum.has_value(), "it printed" + printed(*tally), "one line \"ARRRRG sum is <total>\"");
        long long total = *sum;
        show.need(
            total > 0 && total <= 20000000, "the total " + grouped(total) + " is outside 1 to 20,000,000");
        totals.push_back(grouped(total));
        lossy += total < 20000000 ? 1 : 0;
    }
    show.narrate(format("Seen: totals %s, %s and %s; %d of the 3 runs lost updates.", totals[0].c_str(),
        totals[1].c_str(), totals[2].c_str(), lossy));
    show.narrate("(A run loses none only when one thread happens to finish before the other starts.)");
}

void guarded_tally(Show& show)
{
    show.narrate("The same two threads, but each takes mutex1, adds one, prints the new value and lets go. "
                 "Whichever thread comes first, the lines read 1 and then 2: no update is lost.");
    Staged tally(show, "guarded_tally");
    tally.need_end(demo::exited(0));
    need_lines(show, *tally, {"Counter value: 1", "Counter value: 2"});
    show.narrate("Seen: \"Counter value: 1\", then \"Counter value: 2\", status 0.");
}

}  // namespace tour
