// posix-demos trace's pictures, looked at in a real browser: a program's run traced as a person would
// steer it, then its SVG and its HTML page opened in headless Chromium. The page's script runs without
// a word on the console; every row of the chart and every arrow is there; no two labels overlap as the
// browser lays them out; each lane runs from its thread's first event to its last; a click, a key, a
// fold and the time switch each do what the page says. A screenshot of each is kept (in the build's
// tests/pictures, or in $POSIX_DEMOS_PICTURES) for people to look at.

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser.hpp"
#include "expect.hpp"
#include "proc.hpp"
#include "waits.hpp"

namespace {

using demo::Program;
using Json = nlohmann::json;

// Measures the diagram as the browser drew it and, on the page, tries what a person would do; writes
// what it found, as JSON, into an element of the document with the id "measured".
const char* const measuring = R"js(
(function () {
    const run = document.getElementById('run');
    const shown = (e) => !e.classList.contains('hid');
    const rows = () => Array.from(run.querySelectorAll('#items > g.r')).filter(shown);
    const words = (g) => Array.from(g.lastElementChild.childNodes).map((n) => n.textContent).join(' ');
    const laneOf = (g) => String(Math.round((Number(g.querySelector('circle').getAttribute('cx')) -
        Number(run.dataset.lanes) - 16) / Number(run.dataset.lane)));
    const result = { rows: [], folded: 0, arrows: 0, unshownArrows: Number(run.dataset.unshown || 0),
        overlaps: [], lanes: [], tried: {} };
    rows().forEach((g) => result.rows.push(words(g)));
    run.querySelectorAll('#items > g.fold').forEach((f) => { result.folded += (f.dataset.n - 1) * f.dataset.k; });
    result.arrows = Array.from(run.querySelectorAll('#arrows > .a')).filter(shown).length;
    const boxes = Array.from(run.querySelectorAll('#items text, #head text'))
        .map((e) => ({ text: e.textContent, box: e.getBoundingClientRect() }))
        .filter((b) => b.box.width > 0 && b.box.height > 0)
        .sort((a, b) => a.box.top - b.box.top);
    for (let i = 0; i < boxes.length; ++i)
        for (let j = i + 1; j < boxes.length && boxes[j].box.top < boxes[i].box.bottom - 1; ++j)
            if (boxes[j].box.left < boxes[i].box.right - 1 && boxes[i].box.left < boxes[j].box.right - 1)
                result.overlaps.push(boxes[i].text + ' | ' + boxes[j].text);
    const centre = (e) => { const b = e.getBoundingClientRect(); return (b.top + b.bottom) / 2; };
    run.querySelectorAll('#lanes .life').forEach((life) => {
        const marks = rows().filter((g) => laneOf(g) === life.dataset.l).map((g) => centre(g.querySelector('circle')));
        const box = life.getBoundingClientRect();
        result.lanes.push({ lane: Number(life.dataset.l), end: Number(life.dataset.b), top: box.top,
            bottom: box.bottom, first: Math.min(...marks), last: Math.max(...marks) });
    });
    const info = document.getElementById('info');
    if (info) {
        const t = result.tried;
        t.ready = Number(document.documentElement.dataset.ready);
        const first = rows()[0];
        first.dispatchEvent(new MouseEvent('click', { bubbles: true }));
        t.clickTells = first.classList.contains('sel') && info.textContent.includes(words(first));
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
        t.keyMoves = !first.classList.contains('sel') && run.querySelectorAll('.sel').length === 1;
        const fold = Array.from(run.querySelectorAll('#items > g.fold')).find((f) => f.querySelector('.more'));
        if (fold) {
            const before = rows().length;
            fold.dispatchEvent(new MouseEvent('click', { bubbles: true }));
            t.foldOpens = rows().length > before;
            fold.dispatchEvent(new MouseEvent('click', { bubbles: true }));
            t.foldCloses = rows().length === before;
        }
        const toScale = document.getElementById('to-scale');
        const last = rows()[rows().length - 1];
        const at = last.getAttribute('transform');
        toScale.checked = true;
        toScale.dispatchEvent(new Event('change'));
        t.scaleRedraws = last.getAttribute('transform') !== at;
        toScale.checked = false;
        toScale.dispatchEvent(new Event('change'));
        t.scaleReturns = last.getAttribute('transform') === at;
        const arrow = run.querySelector('#arrows > .a:not(.hid)');
        if (arrow) {
            arrow.dispatchEvent(new MouseEvent('click', { bubbles: true }));
            t.arrowMarks = arrow.classList.contains('hot') && run.querySelectorAll('.cause').length === 1 &&
                run.querySelectorAll('.effect').length === 1 && info.textContent.startsWith('cause: ');
        }
        window.scrollTo(0, 0);
    }
    const out = document.createElementNS(document.documentElement.namespaceURI, 'desc');
    out.id = 'measured';
    out.setAttribute('style', 'display:none'); // out of the screenshot
    out.textContent = JSON.stringify(result);
    document.documentElement.appendChild(out);
})();
)js";

std::string contents(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string pictures_dir()
{
    const char* chosen = std::getenv("POSIX_DEMOS_PICTURES");
    std::string dir = chosen != nullptr && *chosen != '\0' ? chosen : POSIX_DEMOS_PICTURES;
    std::filesystem::create_directories(dir);
    return dir;
}

// A copy of `file` with the measuring script in it, as `script` says, before `closing`.
std::string measurable(const std::string& file, const std::string& closing, const std::string& script)
{
    std::string text = contents(file);
    std::size_t at = text.rfind(closing);
    std::string copy = file + ".measured" + file.substr(file.rfind('.'));
    std::string code = script;
    code.replace(code.find("%s"), 2, measuring);
    std::ofstream(copy) << text.substr(0, at) << code << text.substr(at);
    return copy;
}

std::string unescaped(std::string text)
{
    for (auto [from, to] :
        {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    }
    return text;
}

Json measured(const demo::browser::Visit& visit)
{
    std::size_t at = visit.dom.find("id=\"measured\"");
    if (at == std::string::npos)
        return {};
    at = visit.dom.find('>', at) + 1;
    return Json::parse(unescaped(visit.dom.substr(at, visit.dom.find("</desc>", at) - at)), nullptr, false);
}

// Words as a row's label holds them, wrapped or not: without blanks, numbers aside (a fold keeps one
// of a loop's rows for all, as the chart does).
std::string gist(const std::string& words)
{
    std::string text;
    for (char c : words)
        if (c != ' ')
            text += c >= '0' && c <= '9' ? '#' : c;
    return text;
}

// What the JSON says of the run: the rows (instants), the arrows (flows), and when each lane ended
// (its life's slice, or its last event if that came later).
struct Told {
    std::vector<std::string> rows;
    std::size_t arrows = 0;
    std::vector<double> lane_ends;  // microseconds, lane by lane
};

Told told(const std::string& path)
{
    Json document = Json::parse(contents(path));
    Told run;
    std::map<std::pair<int, int>, std::size_t> lanes;  // a thread's latest lane
    for (const Json& e : document["traceEvents"]) {
        std::pair<int, int> thread{e.value("pid", 0), e.value("tid", 0)};
        if (e["ph"] == "s")
            ++run.arrows;
        if (e["ph"] == "X" && e["cat"] == "life") {  // each lane's, in the lanes' order
            lanes[thread] = run.lane_ends.size();
            run.lane_ends.push_back(e["ts"].get<double>() + e["dur"].get<double>());
        }
        if (e["ph"] == "i" && e["s"] == "t") {
            run.rows.push_back(e["name"].get<std::string>());
            double& end = run.lane_ends.at(lanes.at(thread));
            end = std::max(end, e["ts"].get<double>());
        }
    }
    return run;
}

struct Case {
    const char* program;
    double time_scale;
    std::function<void(Program&)> steer;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.program;
}

class Picture : public testing::TestWithParam<Case> { };

TEST_P(Picture, ShowsEveryRowAndArrowInItsLaneWithNoLabelOverAnother)
{
    const Case& c = GetParam();
    std::string why;
    std::string chromium = demo::browser::chromium(why);
    if (chromium.empty())
        GTEST_SKIP() << why;

    std::string dir = testing::TempDir() + "posix-demos-picture-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string base = dir + "/" + c.program;
    Program trace("posix-demos",
        {.args = {"trace", "--json", base + ".json", "--svg", base + ".svg", "--html", base + ".html",
             c.program},
            .time_scale = c.time_scale});
    if (c.steer)
        c.steer(trace);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(trace.await_end().kind, demo::Ending::Running) << "posix-demos trace did not end";
    ASSERT_TRUE(std::filesystem::exists(base + ".json")) << "posix-demos trace wrote no JSON:\n"
                                                         << trace.transcript();
    Told run = told(base + ".json");

    std::string svg = contents(base + ".svg");
    std::smatch size;
    ASSERT_TRUE(std::regex_search(svg, size, std::regex(R"re(width="([0-9.]+)" height="([0-9.]+)")re")));
    int width = static_cast<int>(std::stod(size[1])) + 16;
    int height = std::min(static_cast<int>(std::stod(size[2])) + 16, 2400);

    struct Look {
        std::string file, closing, script, picture;
    };
    const Look looks[] = {
        {base + ".svg", "</svg>", "<script><![CDATA[%s]]></script>\n", std::string(c.program) + ".svg.png"},
        {base + ".html", "</body>", "<script>%s</script>\n", std::string(c.program) + ".html.png"},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.file);
        // The screenshot is taken once the measuring script has run: it leaves the page as it was,
        // but for the last arrow it clicked, marked with its cause and effect.
        std::string copy = measurable(look.file, look.closing, look.script);
        demo::browser::Visit visit = demo::browser::visit(chromium, copy,
            {.width = width,
                .height = look.closing == "</body>" ? height + 130 : height,  // and the page's bar
                .screenshot = pictures_dir() + "/" + look.picture,
                .deadline = std::chrono::seconds(60)});
        ASSERT_TRUE(visit.ended) << "Chromium did not open " << copy << " in time";
        EXPECT_TRUE(visit.console.empty()) << "the page said: " << visit.console.front();
        Json m = measured(visit);
        ASSERT_TRUE(m.is_object()) << "the measuring script wrote nothing";

        // Every row of the run is drawn, or counted in a fold; every arrow is drawn, or folded away.
        EXPECT_EQ(m["rows"].size() + m["folded"].get<std::size_t>(), run.rows.size());
        std::set<std::string> drawn;
        for (const Json& words : m["rows"])
            drawn.insert(gist(words.get<std::string>()));
        for (const std::string& row : run.rows)
            EXPECT_TRUE(drawn.contains(gist(row))) << "not drawn: " << row;
        EXPECT_EQ(m["arrows"].get<std::size_t>() + m["unshownArrows"].get<std::size_t>(), run.arrows);
        EXPECT_GT(m["arrows"].get<std::size_t>(), 0U);

        for (const Json& overlap : m["overlaps"])
            ADD_FAILURE() << "labels overlap: " << overlap.get<std::string>();

        // Each lane's line holds all its marks and ends when the JSON says its thread ended.
        EXPECT_EQ(m["lanes"].size(), run.lane_ends.size());
        for (const Json& lane : m["lanes"]) {
            std::size_t l = lane["lane"].get<std::size_t>();
            EXPECT_LE(lane["top"].get<double>(), lane["first"].get<double>() + 2.0) << "lane " << l;
            EXPECT_GE(lane["bottom"].get<double>(), lane["last"].get<double>() - 2.0) << "lane " << l;
            ASSERT_LT(l, run.lane_ends.size());
            EXPECT_NEAR(lane["end"].get<double>() / 1000, run.lane_ends[l], 0.01) << "lane " << l;
        }

        const Json& tried = m["tried"];
        if (look.closing == "</body>") {
            for (const char* what : {"clickTells", "keyMoves", "scaleRedraws", "scaleReturns", "arrowMarks"})
                EXPECT_EQ(tried.value(what, false), true) << what;
            if (tried.contains("foldOpens")) {
                EXPECT_TRUE(tried["foldOpens"].get<bool>());
                EXPECT_TRUE(tried["foldCloses"].get<bool>());
            }
        }
    }
    std::filesystem::remove_all(dir);
}

const Case cases[] = {
    {"wait_wake_handoff", 100, nullptr},
    {"enter_gate", 0,
        [](Program& trace) {
            // The worker greets a few times between keys, so that its loop is folded.
            auto greetings = [&trace] {
                for (int i = 0; i < 4; ++i)
                    ASSERT_TRUE(shown(trace.await_line("Hello from da thread!")));
            };
            greetings();
            trace.type("\n");
            ASSERT_TRUE(shown(trace.await_line("Semaphore locked.")));
            trace.type("\n");
            ASSERT_TRUE(shown(trace.await_line("Semaphore unlocked.")));
            greetings();
            trace.type("\n");
        }},
    {"child_exit_notice", 0,
        [](Program& trace) {
            pid_t program = trace.await_child();
            ASSERT_TRUE(shown(trace.await_until(
                "the traced program has forked", [&] { return !demo::children_of(program).empty(); })));
            pid_t child = demo::children_of(program).front();
            ASSERT_TRUE(shown(demo::await_spinning(child, "the child")));
            kill(child, SIGSTOP);
            ASSERT_TRUE(shown(trace.await_line("CHILD")));
            kill(child, SIGCONT);
            ASSERT_TRUE(shown(trace.await_line("CHILD")));
            kill(child, SIGKILL);
        }},
};

INSTANTIATE_TEST_SUITE_P(Runs, Picture, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.program); });

}  // namespace
