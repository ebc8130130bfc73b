#include "measure/Commands.h"
#include "measure/Report.h"

#include <cstdio>

int RunDeviceCommand(int /*argc*/, char** /*argv*/)
{
    std::fputs("loopcheck-measure: device is not built yet\n", stderr);
    return CReport::EXIT_CANNOT_RUN;
}
