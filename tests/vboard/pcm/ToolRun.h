#ifndef TESTS_VBOARD_PCM_TOOLRUN_H
#define TESTS_VBOARD_PCM_TOOLRUN_H

// Runs an alsa-utils program on a board (always under `timeout`) and reports how it ended.

#include "support/ChildProcess.h"

#include <string>
#include <vector>

namespace vboardtest
{

struct ToolResult
{
    int exitCode = -1; // -1: killed or did not end
    double seconds = 0.0;
    std::string output; // standard output (and standard error, when asked for)
};

// streams: STDOUT_AND_STDERR for a tool that reports on standard error. The tool is started
// directly, never through a shell: in a ThreadSanitizer build the tool gets the runtime preloaded,
// and a shell cannot start with it (dash calls setjmp before anything has started the runtime, and
// the runtime's setjmp then jumps through a null pointer).
ToolResult RunTool(const std::string& configPath, const std::vector<std::string>& argv, int timeoutSeconds = 30,
                   const std::vector<std::string>& env = {},
                   testsupport::ChildProcess::Streams streams = testsupport::ChildProcess::Streams::STDOUT);

} // namespace vboardtest

#endif // TESTS_VBOARD_PCM_TOOLRUN_H
