#ifndef HW_HWWRAPPERFUNCTIONS_H
#define HW_HWWRAPPERFUNCTIONS_H

// Thread entries of the driver's two tasks. They take the thread-entry form (the argument is
// ignored, the result is a null pointer) so that they can be started as COSTask::OSTaskFunction.
extern "C" {
void* HWWRAP_PlaybackTaskFunctionWrapper(void* argument);
void* HWWRAP_CaptureMicAudioTaskFunctionWrapper(void* argument);
}

#endif // HW_HWWRAPPERFUNCTIONS_H
