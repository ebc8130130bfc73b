/*
 * Gathers a command's results as an ordered list of lines plus a JSON object of details, and turns
 * them into text, a JSON document and an exit status. Check, Inform and Note append to the same
 * list and differ in the flags and empty fields they set, by which the output methods tell them
 * apart. No value is compared with its threshold here: the caller supplies the verdict.
 */
#include "measure/Report.h"

#include <fstream>
#include <utility>

CReport::CReport(std::string command)
    : m_command(std::move(command)),
      m_details(nlohmann::json::object())
{
}

void CReport::Check(const std::string& key, const std::string& label, double value, const std::string& unit,
                    const std::string& shown, const std::string& limit, bool passed)
{
    m_lines.push_back(Line {key, label, value, unit, shown, limit, true, passed});
}

void CReport::Inform(const std::string& key, const std::string& label, double value, const std::string& unit,
                     const std::string& shown)
{
    m_lines.push_back(Line {key, label, value, unit, shown, "", false, true});
}

void CReport::Note(const std::string& text)
{
    // The empty key marks a note: Print indents it without a mark and WriteJson leaves it out. A
    // figure therefore needs a key that is not empty.
    m_lines.push_back(Line {"", "", 0.0, "", text, "", false, true});
}

void CReport::Detail(const std::string& key, nlohmann::json value)
{
    // A second value under the same key replaces the first.
    m_details[key] = std::move(value);
}

bool CReport::Passed() const
{
    // Unchecked lines are skipped, so a report without checks passes.
    for (const Line& line : m_lines)
    {
        if (line.checked && !line.passed)
        {
            return false;
        }
    }
    return true;
}

int CReport::ExitStatus() const
{
    return Passed() ? EXIT_PASSED : EXIT_FAILED;
}

void CReport::Print(std::FILE* out) const
{
    unsigned checks = 0;
    std::string failed;
    for (const Line& line : m_lines)
    {
        const char* mark = !line.checked ? "    " : (line.passed ? "PASS" : "FAIL");
        if (line.key.empty())
        {
            std::fprintf(out, "        %s\n", line.shown.c_str());
        }
        else if (line.limit.empty())
        {
            std::fprintf(out, "%s  %-28s %s\n", mark, line.label.c_str(), line.shown.c_str());
        }
        else
        {
            // The widths are minimums: longer text is printed whole and pushes the limit to the
            // right.
            std::fprintf(out, "%s  %-28s %-36s %s\n", mark, line.label.c_str(), line.shown.c_str(), line.limit.c_str());
        }
        if (line.checked)
        {
            ++checks;
            if (!line.passed)
            {
                failed += (failed.empty() ? "" : ", ") + line.label;
            }
        }
    }
    // The verdict goes by the labels gathered above, so a failing check needs a label to be
    // counted here.
    if (failed.empty())
    {
        std::fprintf(out, "loopcheck-measure %s: PASS, %u checks\n", m_command.c_str(), checks);
    }
    else
    {
        std::fprintf(out, "loopcheck-measure %s: FAIL: %s\n", m_command.c_str(), failed.c_str());
    }
}

bool CReport::WriteJson(const std::string& path, std::string& error) const
{
    nlohmann::json figures = nlohmann::json::array();
    for (const Line& line : m_lines)
    {
        if (line.key.empty())
        {
            continue;
        }
        nlohmann::json figure = {{"key", line.key},
                                 {"label", line.label},
                                 {"value", line.value},
                                 {"unit", line.unit},
                                 {"shown", line.shown}};
        // A figure from Inform gets neither field, so a reader of the JSON can tell it from a
        // check.
        if (line.checked)
        {
            figure["threshold"] = line.limit;
            figure["result"] = line.passed ? "pass" : "fail";
        }
        figures.push_back(figure);
    }
    const nlohmann::json document = {
        {"command", m_command}, {"result", Passed() ? "pass" : "fail"}, {"figures", figures}, {"details", m_details}};
    std::ofstream file(path);
    file << document.dump(2) << '\n';
    // Closing flushes what is still buffered, so the test after it catches a failed last write,
    // such as on a full disk, as well as a failed open.
    file.close();
    if (!file)
    {
        error = "cannot write " + path;
        return false;
    }
    return true;
}
