// The mutex scenes: two threads on one counter, without and with a lock.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lines.hpp"
#include "scenes.hpp"
#include "screen.hpp"
#include "staging.hpp"
#include "watch.hpp"

namespace tour {

namespace {

// One order of the threads replayed under the watch, which stops each thread after each load and
// store of `sum`: thread 2 loads, thread 3 loads the same value, thread 2 stores, thread 3 stores
// over it; then both run out one after the other. Its lines are relayed as a program's are; what
// the tour says of it comes from the total it printed. Shown at the screen only, never checked.
void replay_lost_update(Show& show)
{
    show.narrate("One update lost on purpose. posix-demos step unguarded_tally stops each thread right after "
                 "each load and each store of sum, and you choose who goes next. Replayed here: 2, 3, 2, 3.");
    std::FILE* story = std::tmpfile();
    if (story == nullptr)
        return;
    WatchOptions options;
    options.program = "unguarded_tally";
    options.variable = "sum";
    options.script = "2323";
    options.out = options.err = story;
    options.columns = 76;  // beside the relay's indent
    run_watch(options);
    std::string told;
    std::rewind(story);
    for (int c = 0; told.size() < 8192 && (c = std::getc(story)) != EOF;)
        told.push_back(static_cast<char>(c));
    std::fclose(story);
    relay(show, told);
    if (told.find("\nARRRRG sum is 19999999\n") != std::string::npos)
        show.narrate(
            "Seen: thread 3 stored over thread 2's update, and the total came out one short: 19,999,999.");
    else
        show.narrate("(The watch did not replay that order here: the lines above show what it did.)");
}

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
    // Under ThreadSanitizer its own thread would be thread 2, and the loads and stores its runtime's.
    if (!show.grades() && !demo::thread_sanitized())
        replay_lost_update(show);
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
