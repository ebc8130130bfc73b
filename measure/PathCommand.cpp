#include "measure/Commands.h"
#include "measure/Report.h"

#include <cstdio>

int RunPathCommand(int /*argc*/, char** /*argv*/)
{
    std::fputs("loopcheck-measure: path is not built yet\n", stderr);
    return CReport::EXIT_CANNOT_RUN;
}
