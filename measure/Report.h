#ifndef MEASURE_REPORT_H
#define MEASURE_REPORT_H

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

// What a command measured: one line per figure, each with PASS, FAIL or a plain value, then one
// verdict line; the same figures, thresholds and details as JSON for a lab's tools.
class CReport
{
public:
    // The exit statuses every command ends with.
    static const int EXIT_PASSED = 0;
    static const int EXIT_FAILED = 1;
    static const int EXIT_CANNOT_RUN = 2;

    // `command`: "device", "path" or "analyse"; it heads the verdict and the JSON.
    explicit CReport(std::string command);

    // A figure checked against its threshold. `key` is its JSON name ("capture.rate_hz"),
    // `label` its human name ("capture rate"), `shown` the value as the line prints it
    // ("48000.4 Hz (+8.3 ppm +- 0.9)"), `limit` the threshold in words ("within 0.01 %").
    void Check(const std::string& key, const std::string& label, double value, const std::string& unit,
               const std::string& shown, const std::string& limit, bool passed);
    // A figure given for information, with no threshold.
    void Inform(const std::string& key, const std::string& label, double value, const std::string& unit,
                const std::string& shown);
    // A line of words under the figure before it (one glitch, one dropout), for a person only:
    // the JSON holds the same facts as details.
    void Note(const std::string& text);
    // Details that have no line of their own (each glitch, each dropout): JSON only.
    void Detail(const std::string& key, nlohmann::json value);

    bool Passed() const;
    // The figures' lines and the verdict line, as a person reads them.
    void Print(std::FILE* out) const;
    // Every figure, threshold and detail; false with `error` set when the file cannot be written.
    bool WriteJson(const std::string& path, std::string& error) const;
    // EXIT_PASSED or EXIT_FAILED.
    int ExitStatus() const;

private:
    struct Line
    {
        std::string key;
        std::string label;
        double value;
        std::string unit;
        std::string shown;
        std::string limit;
        bool checked;
        bool passed;
    };

    std::string m_command;
    std::vector<Line> m_lines;
    nlohmann::json m_details;
};

#endif // MEASURE_REPORT_H
