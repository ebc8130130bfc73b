/*
 * Picks one of three measuring commands by the first argument and hands it the rest of the command
 * line. The chosen command's return value becomes the exit status of the process. Only the help
 * request and the cases where no command can be chosen are answered here.
 */
#include "HW/HWSoundDriver.h"
#include "measure/Commands.h"
#include "measure/Report.h"

#include <cstdio>
#include <cstring>

// The driver's task entries run their task on this object.
CHWSoundDriver g_hwSoundDriver;

namespace
{
const char USAGE[] = "usage: loopcheck-measure COMMAND [OPTION]...\n"
                     "\n"
                     "Measures a board's audio path through loopcheck's own driver.\n"
                     "\n"
                     "Commands:\n"
                     "  device [-s SECONDS]   the streams' true rates, pointer steps, wake-up lateness,\n"
                     "                        xruns, the mixer's controls and the loopback's latency\n"
                     "  path [-s SECONDS]     the 500 Hz tone played and recorded through a loop from\n"
                     "                        the output back to the input (a cable, or speaker and\n"
                     "                        microphone in a closed box), then analysed\n"
                     "  analyse FILE          a raw capture file (S16_LE, mono, 48 kHz) analysed\n"
                     "\n"
                     "'loopcheck-measure COMMAND --help' gives each command's options.\n"
                     "\n"
                     "Exit status: 0 when every check passes, 1 when one fails, 2 when the\n"
                     "command cannot run.\n";
} // namespace

int main(int argc, char** argv)
{
    // This check comes first because argv[1] is a usable string only from argc 2 on.
    if (argc < 2)
    {
        std::fputs(USAGE, stderr);
        return CReport::EXIT_CANNOT_RUN;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0)
    {
        // Help that was asked for is normal output and a pass; the same text after a missing
        // command goes to stderr with the cannot-run status.
        std::fputs(USAGE, stdout);
        return CReport::EXIT_PASSED;
    }
    if (std::strcmp(command, "device") == 0)
    {
        // The shift by one makes the command name the callee's argv[0]: "loopcheck-measure device
        // -s 5" has argc 4 and arrives as argc 3 with "device", "-s", "5".
        return RunDeviceCommand(argc - 1, argv + 1);
    }
    if (std::strcmp(command, "path") == 0)
    {
        return RunPathCommand(argc - 1, argv + 1);
    }
    if (std::strcmp(command, "analyse") == 0 || std::strcmp(command, "analyze") == 0)
    {
        return RunAnalyseCommand(argc - 1, argv + 1);
    }
    // Matching is exact and looks at the first argument alone, so "Device", or an option placed
    // before the command, ends here.
    std::fprintf(stderr, "loopcheck-measure: unknown command '%s'\nTry 'loopcheck-measure --help'.\n", command);
    return CReport::EXIT_CANNOT_RUN;
}
