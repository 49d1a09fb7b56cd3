// The teller of a traced run's story, shared by the files that tell it: story.cpp keeps its lanes,
// rows and slices, story_records.cpp tells each record in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "story.hpp"
#include "symbols.hpp"
#include "trace_records.hpp"

namespace demo::trace::telling {

std::string signal_word(int sig);
std::string error_word(int error);
// A wait worth saying how long it took.
bool noticeable(std::int64_t nanoseconds);

class Teller {
public:
    Teller(const Recording& recording, const End& end);
    Story tell(const std::string& title);

private:
    using Key = std::pair<pid_t, std::uint64_t>;  // an object or a thread, in one process

    struct Open {
        std::int64_t from;
        Slice kind;
        std::string label;
        std::uint64_t object;  // what is waited on or held
    };
    struct LaneState {
        std::vector<Open> open;  // innermost last
        std::int64_t first = -1, last = 0;
    };

    std::int64_t at(std::int64_t time) const;
    std::string object_name(std::uint64_t address) const;
    std::size_t lane(pid_t pid, pid_t tid, const std::pair<std::string, std::string>& names = {});
    std::size_t row(std::size_t lane, std::int64_t at, std::string text, Tone tone);
    void link(std::optional<std::size_t> from, std::size_t to);
    void open(std::size_t lane, std::int64_t at, Slice kind, std::string label, std::uint64_t object = 0);
    std::optional<std::int64_t> close(
        std::size_t lane, std::int64_t at, Slice kind, std::uint64_t object = 0);
    std::string who(pid_t pid) const;
    std::string sender(int sig, const Record& record) const;

    // Prints become rows a line at a time: a line printed in pieces (a character at a time, say)
    // is gathered until its end, or until the thread does something else.
    struct Partial {
        std::string text;  // shown-safe
        std::int64_t at = 0;
        bool cut = false;
    };

    void print(std::size_t lane, std::int64_t at, const Record& record);
    void flush(std::size_t lane, int fd, bool line_ended = false);
    void flush_lane(std::size_t lane);
    void take(const Record& record);
    void waited(std::size_t l, std::int64_t t, const Record& record);
    std::pair<std::string, std::string> thread_name(pid_t pid, std::int64_t token) const;
    std::string thread_of(pid_t pid, std::int64_t handle) const;
    void finish();

    const Recording& recording_;
    End end_;
    Symbols symbols_;
    Story story_;
    std::int64_t start_ = 0;
    std::map<std::pair<pid_t, pid_t>, std::size_t> lanes_;
    std::vector<LaneState> states_;
    std::map<pid_t, int> threads_;
    std::map<std::pair<pid_t, std::int64_t>, std::pair<std::string, std::string>> names_;
    std::map<std::pair<pid_t, std::int64_t>, std::size_t> creations_;
    std::map<Key, std::size_t> pthreads_;
    std::map<Key, std::string> handles_;
    std::map<std::size_t, std::size_t> ends_;
    std::map<Key, std::size_t> holders_;
    std::map<Key, std::size_t> releases_;
    std::map<Key, std::size_t> posts_;
    std::map<Key, std::size_t> signals_;
    std::map<Key, int> waiting_;
    std::map<std::pair<pid_t, int>, std::size_t> kills_;
    std::map<pid_t, std::size_t> targets_;
    std::map<pid_t, std::size_t> forks_;
    std::set<pid_t> exited_;
    std::map<std::pair<std::size_t, int>, Partial> partials_;
};

}  // namespace demo::trace::telling
