#ifndef TOOLS_STALL_PROCESSSTALL_H
#define TOOLS_STALL_PROCESSSTALL_H

// Stalls of a whole process, as a loaded machine inflicts them: every thread stops at once
// (SIGSTOP) and goes on together (SIGCONT). Placed on the codec timeline so that the judge can
// hold a recording's gaps and changes against them.

#include "judge/Recording.h"

#include <sys/types.h>

namespace stall
{

// Stops the process for `ms` milliseconds. The span runs from just before SIGSTOP to just after
// SIGCONT, in codec frames; the label says how long the stall was.
judge::Disturbance StallProcess(pid_t pid, int ms);

// The first child of a process (/proc/PID/task/PID/children), or -1 when it has none: the
// program behind a `timeout` wrapper.
pid_t FirstChildOf(pid_t parent);

} // namespace stall

#endif // TOOLS_STALL_PROCESSSTALL_H
