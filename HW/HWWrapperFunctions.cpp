#include "HW/HWWrapperFunctions.h"

#include "HW/HWSoundDriver.h"

// The program's one driver object, defined beside main.
extern CHWSoundDriver g_hwSoundDriver;

extern "C" void* HWWRAP_PlaybackTaskFunctionWrapper(void* /*argument*/)
{
    g_hwSoundDriver.PlaybackTaskFunction();
    return NULL_PTR;
}

extern "C" void* HWWRAP_CaptureMicAudioTaskFunctionWrapper(void* /*argument*/)
{
    g_hwSoundDriver.CaptureTaskFunction();
    return NULL_PTR;
}
