#include "report.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "escape.hpp"
#include "text.hpp"

namespace check {

namespace {

constexpr std::size_t width = 80;

template <typename... Values> std::string format(const char* pattern, Values... values)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// The steps, as "4/6": those passed of the scene's.
std::string score(const Result& result)
{
    return std::to_string(result.passed) + "/" + std::to_string(result.steps);
}

// A field of a failure, indented, its continuation lines further in and nothing wider than the screen.
std::string field(const std::string& label, const std::string& text)
{
    if (text.empty())
        return "";
    std::string indented;
    std::string_view trimmed(text);
    while (!trimmed.empty() && trimmed.back() == '\n')
        trimmed.remove_suffix(1);
    for (char c : trimmed) {
        if (c == '\n') {
            while (indented.ends_with(" "))  // no blanks left at a line's end
                indented.pop_back();
            indented += "\n    ";
            continue;
        }
        indented.push_back(c);
    }
    std::string head = label;
    if (indented.starts_with("\n") && head.ends_with(" "))
        head.pop_back();
    return folded("  " + head + indented, width, "      ") + "\n";
}

// A failure as one text: for the autograder's output field and JUnit's failure element.
std::string failure_text(const Result& result)
{
    std::string text = result.step + (result.after.empty() ? "" : ", last action: " + result.after);
    auto part = [](const std::string& label, const std::string& said) {
        return "\n" + label + (said.starts_with("\n") ? ":" : ": ") + said;
    };
    if (!result.expected.empty())
        text += part("expected", result.expected);
    text += part("seen", result.seen);
    if (!result.transcript.empty())
        text += "\n" + result.transcript;
    return text;
}

std::string advice_and_notes(const Result& result)
{
    std::string text;
    for (const std::string& line : result.advice)
        text += "\n" + line;
    for (const std::string& line : result.notes)
        text += "\nnote: " + line;
    return text;
}

}  // namespace

void show_progress(std::FILE* to, const std::vector<Result>& results, const std::vector<Stage>& stages)
{
    auto finished = std::count(stages.begin(), stages.end(), Stage::done);
    std::string line = format("checking, %ld of %zu done:", static_cast<long>(finished), results.size());
    for (std::size_t k = 0; k < results.size(); ++k)
        if (stages[k] == Stage::running)
            line += " " + results[k].name;
    if (line.size() > width - 1)
        line = line.substr(0, width - 5) + " ...";
    std::fprintf(to, "\r\033[K%s", line.c_str());
    std::fflush(to);
}

void erase_progress(std::FILE* to)
{
    std::fprintf(to, "\r\033[K");
}

std::string summary_line(const Result& result)
{
    switch (result.status) {
    case Status::passed:
        return format("\u2714 %-18s %s%s", result.name.c_str(), score(result).c_str(),
            result.advice.empty() ? "" : format("  (advice: %zu)", result.advice.size()).c_str());
    case Status::failed:
        return format("\u2718 %-18s %s", result.name.c_str(), score(result).c_str());
    case Status::skipped:
        return format("~ %-18s skipped", result.name.c_str());
    case Status::missing:
        break;
    }
    return format("- %-18s missing", result.name.c_str());
}

std::string details(const std::vector<Result>& results, double seconds)
{
    std::string text;
    int passed = 0, failed = 0, missing = 0, skipped = 0;
    for (const Result& result : results) {
        passed += result.status == Status::passed ? 1 : 0;
        failed += result.status == Status::failed ? 1 : 0;
        missing += result.status == Status::missing ? 1 : 0;
        skipped += result.status == Status::skipped ? 1 : 0;
        if (result.status != Status::failed)
            continue;
        text += "\n\u2718 " + result.name + ", " + (result.step.empty() ? "its checks" : result.step) + "\n";
        text += field("program: ", result.path);
        text += field("last action: ", result.after);
        text += field("expected: ", result.expected);
        text += field("seen: ", result.seen);
        text += field("", result.transcript);
    }
    std::string advice, notes;
    for (const Result& result : results) {
        for (const std::string& line : result.advice)
            advice += folded("  " + result.name + ": " + line, width, "    ") + "\n";
        for (const std::string& line : result.notes)
            notes += folded("  " + result.name + ": " + line, width, "    ") + "\n";
    }
    if (!advice.empty())
        text += "\nAdvice (not failures):\n" + advice;
    if (!notes.empty())
        text += "\nNotes:\n" + notes;
    std::string total =
        format("\n%d checked: %d passed, %d failed", passed + failed + skipped, passed, failed);
    if (skipped > 0)
        total += format(", %d skipped", skipped);
    if (missing > 0)
        total += format("; %d missing", missing);
    return text + total + format(" (%.1f s).\n", seconds);
}

std::string as_json(const std::vector<Result>& results, double seconds)
{
    nlohmann::json tests = nlohmann::json::array();
    int total = 0, most = 0;
    for (const Result& result : results) {
        std::string output;
        const char* status = "failed";
        int points = 0, out_of = result.steps;
        switch (result.status) {
        case Status::passed:
            status = "passed";
            points = result.steps;
            output = "passed, " + score(result) + " steps" + advice_and_notes(result);
            break;
        case Status::failed:
            points = result.passed;
            output = "failed at " + failure_text(result) + advice_and_notes(result);
            break;
        case Status::skipped:
            status = "passed";
            out_of = 0;
            output = "skipped" + advice_and_notes(result);
            break;
        case Status::missing:
            output = "missing: no executable of that name was found";
            break;
        }
        total += points;
        most += out_of;
        tests.push_back({{"name", result.name}, {"score", points}, {"max_score", out_of}, {"status", status},
            {"output", output}});
    }
    nlohmann::json report = {
        {"tests", tests}, {"score", total}, {"max_score", most}, {"execution_time", seconds}};
    return report.dump(2) + "\n";
}

std::string as_junit(const std::vector<Result>& results, double seconds)
{
    int failures = 0, skipped = 0;
    std::string cases;
    for (const Result& result : results) {
        cases += format("    <testcase classname=\"posix-demos.check\" name=\"%s\" time=\"%.3f\"",
            text::xml(result.name).c_str(), result.seconds);
        std::string inside;
        switch (result.status) {
        case Status::passed:
            break;
        case Status::failed:
            ++failures;
            inside += "      <failure message=\"" + text::xml(result.step + ": " + result.expected) + "\">" +
                text::xml(failure_text(result)) + "</failure>\n";
            break;
        case Status::skipped:
            ++skipped;
            inside += "      <skipped message=\"skipped\"/>\n";
            break;
        case Status::missing:
            ++skipped;
            inside += "      <skipped message=\"missing: no executable of that name was found\"/>\n";
            break;
        }
        std::string said = advice_and_notes(result);
        if (!said.empty())
            inside += "      <system-out>" + text::xml(said.substr(1)) + "</system-out>\n";
        cases += inside.empty() ? "/>\n" : ">\n" + inside + "    </testcase>\n";
    }
    std::string counts = format("tests=\"%zu\" failures=\"%d\" errors=\"0\" skipped=\"%d\" time=\"%.3f\"",
        results.size(), failures, skipped, seconds);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"posix-demos check\" " + counts +
        ">\n  <testsuite name=\"posix-demos check\" " + counts + ">\n" + cases +
        "  </testsuite>\n</testsuites>\n";
}

}  // namespace check
