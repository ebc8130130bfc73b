/*
 * Each entry forwards its thread to a member of the global g_hwSoundDriver, which must outlive
 * both threads.
 */
#include "HW/HWWrapperFunctions.h"

#include "HW/HWSoundDriver.h"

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
