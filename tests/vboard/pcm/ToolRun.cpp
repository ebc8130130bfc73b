/*
 * Runs a command line tool as a child process with a time limit and its own ALSA configuration,
 * and gathers its output, run time and exit code.
 */
#include "ToolRun.h"

#include "support/ChildProcess.h"

#include <chrono>
#include <sys/wait.h>
#include <thread>

namespace vboardtest
{

ToolResult RunTool(const std::string& configPath, const std::vector<std::string>& argv, int timeoutSeconds,
                   const std::vector<std::string>& env, testsupport::ChildProcess::Streams streams)
{
    // KILL cannot be caught or ignored, so even a stuck tool ends at the limit.
    std::vector<std::string> command = {"timeout", "-s", "KILL", std::to_string(timeoutSeconds)};
    command.insert(command.end(), argv.begin(), argv.end());
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> environment = testsupport::ForeignProgramEnvironment();
    environment.insert(environment.end(), env.begin(), env.end());
    // Added last, after the caller's own variables.
    environment.push_back("ALSA_CONFIG_PATH=" + configPath);
    testsupport::ChildProcess child(command, environment, streams);
    ToolResult result;
    // Draining comes before waiting, because a tool blocked on a full pipe would never exit. The 5
    // extra seconds let the limit strike first.
    result.output = child.DrainOutput((timeoutSeconds + 5) * 1000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (child.IsAlive() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Without a normal exit, exitCode keeps its initial value.
    if (!child.IsAlive() && WIFEXITED(child.WaitStatus()))
    {
        result.exitCode = WEXITSTATUS(child.WaitStatus());
    }
    return result;
}

} // namespace vboardtest
