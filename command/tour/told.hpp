// What the tour shows after each scene, "Thread by thread, what just happened": every program the
// scene staged, recorded as `posix-demos trace` records it and drawn as its chart, short and folded,
// with the times the program itself perceived (the time scaling undone).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "drainer.hpp"
#include "program.hpp"
#include "trace_records.hpp"

namespace tour {

// One staged program's recording, from its launch until it has been reaped; then its chart waits for
// the end of the scene.
class Told {
public:
    // `record`: the program is recorded, for its chart or because the scene checks its calls;
    // `chart`: its chart is drawn once the scene is done.
    Told(std::string title, bool record, bool chart);
    ~Told();
    Told(const Told&) = delete;
    Told& operator=(const Told&) = delete;

    // Starts the program with the recorder and this recording's buffer.
    void record(demo::Launch& launch) const;
    void ended(const demo::Ending& ending) { ending_ = ending; }
    // The calls the program made, once it has ended; none when no recorder reached it (a program
    // linked statically, which the dynamic loader never starts).
    std::optional<demo::trace::Recording> calls() const;

private:
    std::unique_ptr<demo::trace::Buffer> buffer_;  // none where the recorder can't show it faithfully
    std::unique_ptr<demo::Drainer> drainer_;       // takes the records while the program runs
    std::string title_;
    bool chart_ = false;
    std::optional<demo::Ending> ending_;
};

// Shows the charts of the programs the scene staged, and forgets them; or only forgets them.
void show_what_happened();
void forget_what_happened();

}  // namespace tour
