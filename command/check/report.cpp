/*
 * Turns each program's Result into terminal text, autograder JSON and JUnit XML. points,
 * most_points and scored hold the grading rule, and every total printed, whether in details,
 * class_table, the JSON or the JUnit properties, comes from scored. failure_head and failure_text
 * build a failure's text once for the JSON output and the JUnit failure bodies. details lays out
 * the same parts as indented fields, folded to 80 columns. Paths and folder names pass through
 * shown, and XML text also passes through text::xml; the rest of a Result's text arrives escaped
 * already.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "escape.hpp"
#include "text.hpp"

namespace check {

namespace {

// The terminal width that folded, show_progress and summary_line lay out against.
constexpr std::size_t width = 80;

// snprintf into a fixed buffer: output longer than 511 characters is cut at that length.
template <typename... Values> std::string format(const char* pattern, Values... values)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Points to two decimals, so that the totals are the sums of what each line shows.
double rounded(double value)
{
    // Rounding each program's points first, then the sums in scored, keeps 1/3 + 1/3 + 1/3 from
    // showing as 0.99 against lines that each say 0.33.
    return std::round(value * 100) / 100;
}

// A number of points as a person writes it: "12", "11.67".
std::string number(double value)
{
    // Trailing zeros are dropped and then a bare point: 12 gives "12.00", then "12.", then "12".
    // The loop stops at the '.', so 10 stays "10".
    std::string text = format("%.2f", rounded(value));
    while (text.ends_with("0"))
        text.pop_back();
    if (text.ends_with("."))
        text.pop_back();
    return text;
}

// The steps, as "4/6": those passed of the scene's.
std::string steps(const Result& result)
{
    return std::to_string(result.passed) + "/" + std::to_string(result.steps);
}

std::string shown(const std::string& raw)
{
    return text::escaped(raw);
}

// A field of a failure, indented, its continuation lines further in and nothing wider than the screen.
std::string field(const std::string& label, const std::string& text)
{
    // An empty field prints nothing, so details can pass optional parts without testing them.
    if (text.empty())
        return "";
    std::string indented;
    std::string_view trimmed(text);
    // Trailing newlines are dropped so that no empty continuation line is left.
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
    // A text that begins with a newline puts its whole block under the label, so "seen: " becomes
    // "seen:" with no blank at the end of the line.
    if (indented.starts_with("\n") && head.ends_with(" "))
        head.pop_back();
    // Example: field("seen: ", "a\nb\n") gives "  seen: a\n    b\n". folded then breaks anything
    // wider than 80 columns with a six-space indent.
    return folded("  " + head + indented, width, "      ") + "\n";
}

// Where a failure happened, never empty: "step 5 of 6" or, when the worker could not say, what it saw.
std::string failure_head(const Result& result)
{
    if (!result.step.empty())
        return result.step;
    // Only the first line of `seen`, since the head is a single line.
    std::string seen = result.seen.substr(0, result.seen.find('\n'));
    return seen.empty() ? "its checks failed without saying why" : seen;
}

// A failure as one text: for the autograder's output field and JUnit's failure element.
std::string failure_text(const Result& result)
{
    std::string text = failure_head(result) + (result.after.empty() ? "" : ", last action: " + result.after);
    auto part = [](const std::string& label, const std::string& said) {
        return "\n" + label + (said.starts_with("\n") ? ":" : ": ") + said;
    };
    if (!result.expected.empty())
        text += part("expected", result.expected);
    // Without a step, `seen` already heads the text through failure_head, so it isn't repeated.
    if (!result.step.empty() && !result.seen.empty())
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

// The autograder's "output" of one program.
std::string output_of(const Result& result)
{
    switch (result.status) {
    case Status::passed:
        return "passed, " + steps(result) + " steps" + advice_and_notes(result);
    case Status::failed:
        return "failed at " + failure_text(result) + advice_and_notes(result);
    case Status::skipped:
        return "skipped" + advice_and_notes(result);
    case Status::missing:
        return "not handed in: " + result.seen;
    case Status::unusable:
        // unusable is handled after the switch so that every enumerator is named and the function
        // still returns on all paths.
        break;
    }
    return "handed in but not checked: " + result.seen + "\nprogram: " + shown(result.path) +
        advice_and_notes(result);
}

nlohmann::ordered_json report_of(const Learner& learner)
{
    nlohmann::ordered_json tests = nlohmann::ordered_json::array();
    nlohmann::ordered_json not_handed_in = nlohmann::ordered_json::array();
    for (const Result& result : learner.results) {
        // A skipped program gets the status "passed"; its score and max_score are both 0 through
        // points and most_points.
        nlohmann::ordered_json test = {
            {"name", result.name}, {"score", points(result)}, {"max_score", most_points(result)}};
        // A program not handed in is neither passed nor failed: the format's status is left out.
        if (result.status == Status::missing)
            not_handed_in.push_back(result.name);
        else
            test["status"] =
                result.status == Status::failed || result.status == Status::unusable ? "failed" : "passed";
        test["output"] = output_of(result);
        tests.push_back(test);
    }
    Score score = scored(learner.results);
    return {{"tests", tests}, {"score", score.score}, {"max_score", score.max_score},
        {"execution_time", learner.seconds},
        {"handed_in",
            {{"programs", score.handed_in}, {"score", score.handed_in_score},
                {"max_score", score.handed_in_max}}},
        {"not_handed_in", not_handed_in}};
}

std::string score_line(const Score& score)
{
    std::string line = "Score: " + number(score.score) + " of " + number(score.max_score);
    // The part about handed-in programs appears only when something is missing, as in "Score: 7 of
    // 10; of the 8 handed in, 7 of 8."
    if (score.missing > 0)
        line += format("; of the %d handed in, ", score.handed_in) + number(score.handed_in_score) + " of " +
            number(score.handed_in_max);
    return line + ".";
}

}  // namespace

double points(const Result& result)
{
    switch (result.status) {
    case Status::passed:
        return rounded(result.weight);
    case Status::failed:
        // Example: a weight of 1 with 4 of 15 steps passed gives 0.2667, shown as 0.27. A scene
        // with zero steps earns 0 rather than dividing by zero.
        return result.steps > 0 ? rounded(result.weight * result.passed / result.steps) : 0;
    case Status::skipped:
    case Status::missing:
    case Status::unusable:
        break;
    }
    return 0;
}

double most_points(const Result& result)
{
    // Only a skipped program drops out of max_score; a missing or unusable one still counts toward
    // it, but earns nothing.
    return result.status == Status::skipped ? 0 : rounded(result.weight);
}

Score scored(const std::vector<Result>& results)
{
    Score score;
    for (const Result& result : results) {
        score.score += points(result);
        score.max_score += most_points(result);
        if (result.status == Status::missing) {
            ++score.missing;
            continue;
        }
        ++score.handed_in;
        score.handed_in_score += points(result);
        score.handed_in_max += most_points(result);
    }
    // The sums are rounded again to clear floating-point drift from adding many two-decimal
    // values.
    score.score = rounded(score.score);
    score.max_score = rounded(score.max_score);
    score.handed_in_score = rounded(score.handed_in_score);
    score.handed_in_max = rounded(score.handed_in_max);
    return score;
}

void show_progress(std::FILE* to, const std::vector<Result>& results, const std::vector<Stage>& stages)
{
    // `stages` must have one entry per result, since it is indexed by the same k.
    auto finished = std::count(stages.begin(), stages.end(), Stage::done);
    std::string line = format("checking, %ld of %zu done:", static_cast<long>(finished), results.size());
    for (std::size_t k = 0; k < results.size(); ++k)
        if (stages[k] == Stage::running)
            line += " " + results[k].name;
    // A line longer than 79 columns is cut to 75 and " ..." is added, ending at 79 so that the
    // terminal does not wrap.
    if (line.size() > width - 1)
        line = line.substr(0, width - 5) + " ...";
    // "\r" returns to column 0 and ESC[K erases the rest of the line, so each call replaces the
    // last one in place.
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
        return format("\u2714 %-18s %s%s", result.name.c_str(), steps(result).c_str(),
            result.advice.empty() ? "" : format("  (advice: %zu)", result.advice.size()).c_str());
    case Status::failed:
        return format("\u2718 %-18s %s", result.name.c_str(), steps(result).c_str());
    case Status::skipped:
        return format("~ %-18s skipped", result.name.c_str());
    case Status::unusable:
        // "! ", the name padded to 18 and one blank make 21 columns, so the continuation lines of
        // `seen` line up under its first line.
        return folded(format("! %-18s ", result.name.c_str()) + result.seen, width, std::string(21, ' '));
    case Status::missing:
        break;
    }
    return format("- %-18s missing", result.name.c_str());
}

std::string details(const Learner& learner, double seconds)
{
    std::string text;
    int passed = 0, failed = 0, missing = 0, skipped = 0, unusable = 0;
    for (const Result& result : learner.results) {
        passed += result.status == Status::passed ? 1 : 0;
        failed += result.status == Status::failed ? 1 : 0;
        missing += result.status == Status::missing ? 1 : 0;
        skipped += result.status == Status::skipped ? 1 : 0;
        unusable += result.status == Status::unusable ? 1 : 0;
        if (result.status == Status::unusable) {
            text += "\n! " + result.name + ", not checked\n";
            text += field("program: ", shown(result.path));
            text += field("why: ", result.seen);
        }
        if (result.status != Status::failed)
            continue;
        text += "\n\u2718 " + result.name + ", " + failure_head(result) + "\n";
        text += field("program: ", shown(result.path));
        text += field("last action: ", result.after);
        text += field("expected: ", result.expected);
        // As in failure_text, `seen` is left out when it already served as the head.
        if (!result.step.empty())
            text += field("seen: ", result.seen);
        // The empty label gives the transcript only the two-space indent from field.
        text += field("", result.transcript);
    }
    std::string advice, notes;
    for (const Result& result : learner.results) {
        for (const std::string& line : result.advice)
            advice += folded("  " + result.name + ": " + line, width, "    ") + "\n";
        for (const std::string& line : result.notes)
            notes += folded("  " + result.name + ": " + line, width, "    ") + "\n";
    }
    if (!advice.empty())
        text += "\nAdvice (not failures):\n" + advice;
    if (!notes.empty())
        text += "\nNotes:\n" + notes;
    // "checked" counts passed, failed and skipped programs; missing and unusable ones are listed
    // on their own after the semicolons.
    std::string total =
        format("\n%d checked: %d passed, %d failed", passed + failed + skipped, passed, failed);
    if (skipped > 0)
        total += format(", %d skipped", skipped);
    if (unusable > 0)
        total += format("; %d handed in but not checked", unusable);
    if (missing > 0)
        total += format("; %d missing", missing);
    total += format(" (%.1f s).\n", seconds);
    return text + total + score_line(scored(learner.results)) + "\n";
}

std::string class_table(const std::vector<Learner>& learners)
{
    // Columns: the folder (cut when too long for its column), the score, what was handed in.
    std::size_t names = 6;
    for (const Learner& learner : learners)
        names = std::max(names, text::width(shown(learner.folder)));
    // The column is at least 6 and at most 32 columns wide; longer folder names are cut to it by
    // text::fitted.
    names = std::min<std::size_t>(names, 32);
    std::string text = format("\n%zu folders:\n", learners.size());
    for (const Learner& learner : learners) {
        Score score = scored(learner.results);
        int failed = 0, unusable = 0;
        for (const Result& result : learner.results) {
            failed += result.status == Status::failed ? 1 : 0;
            unusable += result.status == Status::unusable ? 1 : 0;
        }
        std::string points = number(score.score) + " of " + number(score.max_score);
        std::string said = format("%d handed in, %d failed", score.handed_in, failed);
        if (unusable > 0)
            said += format(", %d not checked", unusable);
        std::string name = text::fitted(shown(learner.folder), names);
        text += "  ";
        text += name;
        // The padding is measured in display columns, not bytes, so a multibyte name stays
        // aligned.
        text += std::string(names - text::width(name) + 2, ' ');
        text += format("%-14s ", points.c_str());
        text += said;
        text += "\n";
    }
    return text;
}

std::string as_json(const std::vector<Learner>& learners, double seconds)
{
    // A single learner's report is the top-level object, and its execution_time is replaced with
    // the whole run's seconds. With several learners, each one keeps its own time and the total is
    // kept apart.
    if (learners.size() == 1) {
        nlohmann::ordered_json report = report_of(learners[0]);
        report["execution_time"] = seconds;
        return report.dump(2) + "\n";
    }
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const Learner& learner : learners) {
        nlohmann::ordered_json report = report_of(learner);
        report["folder"] = shown(learner.folder);
        all.push_back(report);
    }
    return nlohmann::ordered_json{{"learners", all}, {"execution_time", seconds}}.dump(2) + "\n";
}

std::string as_junit(const std::vector<Learner>& learners, double seconds)
{
    std::string suites;
    int all_tests = 0, all_failures = 0, all_skipped = 0;
    for (const Learner& learner : learners) {
        int failures = 0, skipped = 0;
        std::string cases;
        for (const Result& result : learner.results) {
            cases += format("    <testcase classname=\"posix-demos.check\" name=\"%s\" time=\"%.3f\"",
                text::xml(result.name).c_str(), result.seconds);
            std::string inside;
            switch (result.status) {
            case Status::passed:
                break;
            case Status::failed:
                ++failures;
                inside += "      <failure message=\"" + text::xml(failure_head(result)) + "\">" +
                    text::xml(failure_text(result)) + "</failure>\n";
                break;
            case Status::unusable:
                ++failures;
                // An unusable program counts as a JUnit failure, which matches the "failed" status
                // report_of gives it.
                inside += "      <failure message=\"" + text::xml("not checked: " + result.seen) + "\">" +
                    text::xml(output_of(result)) + "</failure>\n";
                break;
            case Status::skipped:
                ++skipped;
                inside += "      <skipped message=\"skipped\"/>\n";
                break;
            case Status::missing:
                // A missing program is skipped, not failed, so CI does not count an unsubmitted
                // file as broken.
                ++skipped;
                inside += "      <skipped message=\"" + text::xml("not handed in: " + result.seen) + "\"/>\n";
                break;
            }
            std::string said = advice_and_notes(result);
            // advice_and_notes starts with a newline, which substr(1) drops before the text goes
            // into system-out.
            if (!said.empty())
                inside += "      <system-out>" + text::xml(said.substr(1)) + "</system-out>\n";
            // A test case with nothing inside closes itself; otherwise it gets a body and a
            // closing tag.
            cases += inside.empty() ? "/>\n" : ">\n" + inside + "    </testcase>\n";
        }
        Score score = scored(learner.results);
        // Suite names include the folder only when there are several learners, to tell the suites
        // apart.
        std::string name = "posix-demos check" + (learners.size() > 1 ? ": " + shown(learner.folder) : "");
        suites += "  <testsuite name=\"" + text::xml(name) + "\" " +
            format("tests=\"%zu\" failures=\"%d\" errors=\"0\" skipped=\"%d\" time=\"%.3f\">\n",
                learner.results.size(), failures, skipped, learner.seconds) +
            "    <properties>\n      <property name=\"score\" value=\"" + number(score.score) +
            "\"/>\n      <property name=\"max_score\" value=\"" + number(score.max_score) + "\"/>\n" +
            "    </properties>\n" + cases + "  </testsuite>\n";
        all_tests += static_cast<int>(learner.results.size());
        all_failures += failures;
        all_skipped += skipped;
    }
    std::string counts = format("tests=\"%d\" failures=\"%d\" errors=\"0\" skipped=\"%d\" time=\"%.3f\"",
        all_tests, all_failures, all_skipped, seconds);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"posix-demos check\" " + counts +
        ">\n" + suites + "</testsuites>\n";
}

}  // namespace check
