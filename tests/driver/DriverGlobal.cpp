#include "HW/HWSoundDriver.h"

// The task entry functions reach the driver by this name; main.cpp, which defines it in the
// program, is not part of the test binaries.
CHWSoundDriver g_hwSoundDriver;
