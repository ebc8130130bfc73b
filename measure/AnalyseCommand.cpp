#include "measure/Commands.h"
#include "measure/Report.h"

#include <cstdio>

int RunAnalyseCommand(int /*argc*/, char** /*argv*/)
{
    std::fputs("loopcheck-measure: analyse is not built yet\n", stderr);
    return CReport::EXIT_CANNOT_RUN;
}
