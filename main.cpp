#include "HW/HWSoundDriver.h"

#include <cstdio>
#include <unistd.h>

// The program's one driver object; the task entry functions reach it by this name.
CHWSoundDriver g_hwSoundDriver;

namespace
{
// stdout's buffer, given before the driver starts anything. Left to stdio, it would be taken from
// the heap by the first line printed. The tasks do not print through stdio (their lines go out
// by the driver's console, HWTaskConsole.h), so stdout serves main's own lines only.
char s_stdoutBuffer[BUFSIZ];
} // namespace

int main()
{
    // The process never exits, so a verdict left in a full-buffered stdout (a pipe, a log file)
    // would never be seen: hand every line over as soon as it is complete.
    (void)setvbuf(stdout, s_stdoutBuffer, _IOLBF, sizeof(s_stdoutBuffer));

    if (g_hwSoundDriver.Initialize() != CHWSoundDriver::ERROR_CODE_NO_ERROR)
    {
        (void)puts("Error starting sound driver.\r");
    }
    else if (g_hwSoundDriver.StartLoopbackTest())
    {
        (void)puts("Loopback test active\r");
    }
    else
    {
        (void)puts("Error starting loopback test\r");
    }

    // The tasks carry the sound from here on; the process ends only by a signal. pause() idles
    // without burning a core and returns only when a caught signal's handler has run.
    for (;;)
    {
        (void)pause();
    }
}
