/*
 * Runs the measuring program as a child process and turns its exit status, printed text and JSON
 * report into values that tests can compare. RunMeasure fills a MeasureRun, whose lookups then
 * search the report's "figures" array and answer with a neutral value when something is absent.
 * XrunsUntil gives the independent count from the board's event log, to hold against the reported
 * one.
 */
#include "measure/MeasureRun.h"

#include "judge/Recording.h"
#include "support/ChildProcess.h"
#include "support/TestFiles.h"

#include "vboard/pcm/codec_clock.h"

#include <cmath>
#include <sys/wait.h>

namespace measuretest
{

const nlohmann::json* MeasureRun::Figure(const std::string& key) const
{
    if (!json.is_object() || !json.contains("figures"))
    {
        return nullptr;
    }
    for (const nlohmann::json& figure : json["figures"])
    {
        if (figure.contains("key") && figure["key"] == key)
        {
            // Points into this run's own json, so it is good only while that document lives
            // unchanged.
            return &figure;
        }
    }
    return nullptr;
}

double MeasureRun::Value(const std::string& key) const
{
    const nlohmann::json* figure = Figure(key);
    if (figure == nullptr || !figure->contains("value") || !(*figure)["value"].is_number())
    {
        // NaN equals nothing, itself included, so an equality check on an absent figure fails
        // where 0 could pass.
        return std::nan("");
    }
    return (*figure)["value"].get<double>();
}

std::string MeasureRun::Result(const std::string& key) const
{
    const nlohmann::json* figure = Figure(key);
    const std::string* result =
        figure != nullptr && figure->contains("result") ? (*figure)["result"].get_ptr<const std::string*>() : nullptr;
    return result != nullptr ? *result : "";
}

std::vector<std::string> MeasureRun::FailedKeys() const
{
    std::vector<std::string> keys;
    if (json.is_object() && json.contains("figures"))
    {
        for (const nlohmann::json& figure : json["figures"])
        {
            if (figure.contains("result") && figure["result"] == "fail" && figure.contains("key"))
            {
                const std::string* key = figure["key"].get_ptr<const std::string*>();
                // A failed figure whose key is not a string still takes a place in the list, as
                // "".
                keys.push_back(key != nullptr ? *key : "");
            }
        }
    }
    return keys;
}

MeasureRun RunMeasure(const testsupport::BoardDir& board, const std::vector<std::string>& arguments, bool withJson,
                      const std::vector<std::string>& wrapper)
{
    const std::string jsonPath = board.Dir() + "/measure.json";
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "60"};
    // The wrapper goes after timeout, so the time limit covers it too: timeout -s KILL 60 prlimit
    // --rtprio=0 program device.
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.emplace_back(LOOPCHECK_MEASURE_PROGRAM);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (withJson)
    {
        argv.insert(argv.end(), {"--json", jsonPath});
    }
    testsupport::ChildProcess program(argv, {"ALSA_CONFIG_PATH=" + board.ConfigPath()},
                                      testsupport::ChildProcess::Streams::STDOUT_AND_STDERR);
    MeasureRun run;
    run.output = program.DrainOutput(70000);
    // The pipe has closed: the program is gone, or going.
    if (program.SignalAndWait(0, 5000) && WIFEXITED(program.WaitStatus()))
    {
        run.exitStatus = WEXITSTATUS(program.WaitStatus());
    }
    if (withJson && testsupport::FileExists(jsonPath))
    {
        // With exceptions off, malformed JSON gives a discarded value, for which is_object() is
        // false.
        run.json = nlohmann::json::parse(testsupport::ReadTextFile(jsonPath), nullptr, false);
    }
    return run;
}

size_t XrunsUntil(const std::string& eventLog, const std::string& stream, int64_t untilNs, int64_t ppm)
{
    // Logged events carry frames, not times, so the limit is converted on the board's clock; 30
    // ppm is passed as 30000.
    const int64_t until = vboard::CodecClock(ppm * 1000).FrameOfNs(untilNs);
    size_t xruns = 0;
    for (const judge::StreamEvent& event : judge::ReadStreamEvents(eventLog).events)
    {
        // An xrun on the limit's own frame counts.
        xruns += event.stream == stream && event.event == "xrun" && event.frame <= until ? 1U : 0U;
    }
    return xruns;
}

} // namespace measuretest
