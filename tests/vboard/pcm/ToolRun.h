#ifndef TESTS_VBOARD_PCM_TOOLRUN_H
#define TESTS_VBOARD_PCM_TOOLRUN_H

// Runs an alsa-utils program on a board (always under `timeout`) and reports how it ended.

#include <string>
#include <vector>

namespace vboardtest
{

struct ToolResult
{
    int exitCode = -1; // -1: killed or did not end
    double seconds = 0.0;
    std::string output; // standard output
};

ToolResult RunTool(const std::string& configPath, const std::vector<std::string>& argv, int timeoutSeconds = 30,
                   const std::vector<std::string>& env = {});

} // namespace vboardtest

#endif // TESTS_VBOARD_PCM_TOOLRUN_H
