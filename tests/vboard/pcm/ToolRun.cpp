/*
 * Runs a tool against a given ALSA configuration and reports its output, exit status and running
 * time. RunTool puts the command under timeout, merges the caller's environment entries into the
 * one for foreign programs, reads the output to its end and then waits for the process to finish.
 * The exit code is filled in only after a normal exit.
 */
#include "ToolRun.h"

#include "support/ChildProcess.h"

#include <algorithm>
#include <chrono>
#include <sys/wait.h>
#include <thread>

namespace vboardtest
{

ToolResult RunTool(const std::string& configPath, const std::vector<std::string>& argv, int timeoutSeconds,
                   const std::vector<std::string>& env, testsupport::ChildProcess::Streams streams)
{
    std::vector<std::string> command = {"timeout", "-s", "KILL", std::to_string(timeoutSeconds)};
    command.insert(command.end(), argv.begin(), argv.end());
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> environment = testsupport::ForeignProgramEnvironment();
    for (const std::string& entry : env)
    {
        // A preload of the test's own goes after a sanitizer's runtime, which must come first.
        const std::string preload = "LD_PRELOAD=";
        const auto earlier = std::find_if(environment.begin(), environment.end(),
                                          [&](const std::string& e) { return e.rfind(preload, 0) == 0; });
        // An existing LD_PRELOAD=/a.so and an entry LD_PRELOAD=/b.so become
        // LD_PRELOAD=/a.so:/b.so.
        if (entry.rfind(preload, 0) == 0 && earlier != environment.end())
        {
            *earlier += ":" + entry.substr(preload.size());
            continue;
        }
        environment.push_back(entry);
    }
    environment.push_back("ALSA_CONFIG_PATH=" + configPath);
    testsupport::ChildProcess child(command, environment, streams);
    ToolResult result;
    // Five seconds more than the tool's own limit, so that timeout strikes first.
    result.output = child.DrainOutput((timeoutSeconds + 5) * 1000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The output can end shortly before the process does, so its exit gets a few seconds of grace.
    while (child.IsAlive() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!child.IsAlive() && WIFEXITED(child.WaitStatus()))
    {
        result.exitCode = WEXITSTATUS(child.WaitStatus());
    }
    return result;
}

} // namespace vboardtest
