#include "HW/HWSoundDriver.h"

#include "HW/HWWrapperFunctions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Constructed in this order during static initialisation.
const std::string CHWSoundDriver::DEFAULT_HCTL_NAME = "hw:0";
const std::string CHWSoundDriver::PLAYBACK_VOLUME_CONTROL_NAME = "PCM";
const std::string CHWSoundDriver::CAPTURE_VOLUME_CONTROL_NAME = "PGA";
const std::string CHWSoundDriver::LEFT_PGA_MIXER_MIC3R_SWITCH_CONTROL_NAME = "Left PGA Mixer Mic3R";
const std::string CHWSoundDriver::RIGHT_PGA_MIXER_MIC3R_SWITCH_CONTROL_NAME = "Right PGA Mixer Mic3R";
const std::string CHWSoundDriver::CAPTURE_DATA_FILE_NAME = "/home/capture.dat";

const std::string CHWSoundDriver::ERROR_STRINGS[ERROR_CODE_MAX_VALUE] = {
    "No Error",
    "Unable to fill parms",
    "Unable to set access type",
    "Unable to set format",
    "Unable to set sample rate",
    "Unable to set number of channels",
    "Unable to set buffer time",
    "Unable to set buffer size",
    "Unable to set period time",
    "Unable to set period size",
    "Unable to set parameters",
    "Unable to open playback device",
    "Unable to open capture device",
    "Unable to open mixer device",
    "Write error",
    "Not all frames written",
    "Read error",
    "Not all frames read",
    "Too many poll descriptors",
    "Unable to get poll descriptors",
    "Unable to start capture",
    "Unable to open capture file",
    "Unable to recover",
    "Underrun unknown state",
    "Unable to attach mixer",
    "Unable to register mixer",
    "Unable to load mixer",
    "Unable to find control element",
    "Unable to get control value",
    "Unable to set control value",
    "Unable to create capture file mutex",
};

// The two tone tables keep rows of twelve, as they are written down.
// clang-format off
// One cycle of 500 Hz at 48 kHz, peak 14680. Used exactly as listed.
const int16_t CHWSoundDriver::m_sineWave500Hz[SAMPLES_FOR_500_HZ_SINE_WAVE] = {
    0,      960,    1916,   2863,   3799,   4718,   5617,   6492,   7340,   8155,   8936,   9679,
    10380,  11037,  11646,  12206,  12713,  13166,  13562,  13900,  14179,  14397,  14554,  14648,
    14680,  14648,  14554,  14397,  14179,  13901,  13562,  13166,  12713,  12206,  11646,  11037,
    10380,  9679,   8936,   8155,   7340,   6492,   5617,   4718,   3799,   2863,   1916,   960,
    0,      -960,   -1916,  -2863,  -3799,  -4718,  -5617,  -6492,  -7339,  -8155,  -8936,  -9679,
    -10380, -11037, -11646, -12205, -12713, -13166, -13562, -13900, -14179, -14397, -14554, -14648,
    -14680, -14648, -14554, -14398, -14179, -13901, -13562, -13166, -12713, -12206, -11646, -11037,
    -10380, -9679,  -8936,  -8155,  -7340,  -6492,  -5617,  -4718,  -3799,  -2864,  -1916,  -960,
};

// One cycle of 1000 Hz at 48 kHz: the even entries of the 500 Hz table.
const int16_t CHWSoundDriver::m_sineWave1000Hz[SAMPLES_FOR_1000_HZ_SINE_WAVE] = {
    0,      1916,   3799,   5617,   7340,   8936,   10380,  11646,  12713,  13562,  14179,  14554,
    14680,  14554,  14179,  13562,  12713,  11646,  10380,  8936,   7340,   5617,   3799,   1916,
    0,      -1916,  -3799,  -5617,  -7339,  -8936,  -10380, -11646, -12713, -13562, -14179, -14554,
    -14680, -14554, -14179, -13562, -12713, -11646, -10380, -8936,  -7340,  -5617,  -3799,  -1916,
};
// clang-format on

namespace
{
// Writes one whole capture record of `recordBytes`. A short write is completed; if the file
// refuses the rest, the partial record is cut off again so that the file stays on the record grid.
void WriteWholeRecord(int32_t fileDescriptor, const int16_t* block, size_t recordBytes)
{
    const char* bytes = reinterpret_cast<const char*>(block);
    size_t done = 0;
    while (done < recordBytes)
    {
        const ssize_t written = write(fileDescriptor, bytes + done, recordBytes - done);
        if (written > 0)
        {
            done += static_cast<size_t>(written);
        }
        else if (!(written < 0 && errno == EINTR))
        {
            break;
        }
    }
    if (done > 0 && done < recordBytes)
    {
        const off_t end = lseek(fileDescriptor, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(done))
        {
            const off_t recordStart = end - static_cast<off_t>(done);
            (void)ftruncate(fileDescriptor, recordStart);
            (void)lseek(fileDescriptor, recordStart, SEEK_SET);
        }
    }
}
} // namespace

CHWSoundDriver::CHWSoundDriver()
    : m_playbackThreadHandle(0),
      m_captureThreadHandle(0),
      m_playbackFileHandle(nullptr),
      m_captureFileHandle(nullptr),
      m_mixerFileHandle(nullptr),
      m_playbackType(PLAYBACK_TYPE_500_HZ_TONE),
      m_captureType(CAPTURE_TYPE_NONE),
      m_playbackThreadActive(false),
      m_captureThreadActive(false),
      m_captureDataFileDescriptor(0),
      m_currentCaptureIndex(CIRCULAR_BUFFER_CAPTURE_STARTING_INDEX),
      m_currentPlaybackIndex(CIRCULAR_BUFFER_PLAYBACK_STARTING_INDEX),
      m_tone500HzPlaybackIndex(0),
      m_captureFrames(0),
      m_captureRun(0),
      m_loopbackPlacement(PCM_PARAMS_PERIOD_SIZE_IN_FRAMES, PCM_PARAMS_BUFFER_SIZE_IN_FRAMES),
      m_loopbackRing(m_captureCircularBuffer, m_currentCaptureIndex, m_currentPlaybackIndex, m_loopbackPlacement),
      m_playbackWaitsSinceStall(0),
      m_playbackTaskEndCause(ERROR_CODE_NO_ERROR),
      m_captureTaskEndCause(ERROR_CODE_NO_ERROR),
      m_playbackTaskPhase(TASK_PHASE_NONE),
      m_captureTaskPhase(TASK_PHASE_NONE),
      m_captureFileMutexCreated(false)
{
    memset(m_captureCircularBuffer, 0, sizeof(m_captureCircularBuffer));
}

uint8_t CHWSoundDriver::Initialize()
{
    // Before anything opens a file: a standard descriptor the program was started without would
    // be taken by the next file opened (a codec's register file as descriptor 1 would be
    // overwritten by main's lines).
    (void)CHWTaskConsole::OpenClosedStandardDescriptors();
    // Already up: a second call opens nothing more (the handles would otherwise leak).
    if (m_captureFileMutexCreated)
    {
        return ERROR_CODE_NO_ERROR;
    }
    // A failed earlier attempt leaves what it opened; release it before starting afresh.
    ReleaseDevices();
    m_taskConsole.Open();

    if (snd_pcm_open(&m_playbackFileHandle, "default", SND_PCM_STREAM_PLAYBACK, 0) != 0)
    {
        m_playbackFileHandle = nullptr;
        return ERROR_CODE_UNABLE_TO_OPEN_PLAYBACK_DEVICE;
    }
    uint8_t errorCode = SetUpPCMDevice(m_playbackFileHandle);
    if (errorCode != ERROR_CODE_NO_ERROR)
    {
        return errorCode;
    }
    if (snd_pcm_open(&m_captureFileHandle, "default", SND_PCM_STREAM_CAPTURE, 0) != 0)
    {
        m_captureFileHandle = nullptr;
        return ERROR_CODE_UNABLE_TO_OPEN_CAPTURE_DEVICE;
    }
    errorCode = SetUpPCMDevice(m_captureFileHandle);
    if (errorCode != ERROR_CODE_NO_ERROR)
    {
        return errorCode;
    }
    if (snd_mixer_open(&m_mixerFileHandle, 0) != 0)
    {
        m_mixerFileHandle = nullptr;
        return ERROR_CODE_UNABLE_TO_OPEN_MIXER_DEVICE;
    }
    errorCode = SetUpMixerDevice(m_mixerFileHandle);
    if (errorCode != ERROR_CODE_NO_ERROR)
    {
        return errorCode;
    }
    if (!COSMutex::CreateMutex(&m_captureFileMutex))
    {
        return ERROR_CODE_UNABLE_TO_CREATE_CAPTURE_FILE_MUTEX;
    }
    m_captureFileMutexCreated = true;
    return ERROR_CODE_NO_ERROR;
}

uint8_t CHWSoundDriver::SetUpPCMDevice(snd_pcm_t* handle)
{
    snd_pcm_hw_params_t* parms = nullptr;
    snd_pcm_hw_params_alloca(&parms);

    if (snd_pcm_hw_params_any(handle, parms) != 0)
    {
        return ERROR_CODE_UNABLE_TO_FILL_PARMS;
    }
    if (snd_pcm_hw_params_set_access(handle, parms, PCM_PARAMS_ACCESS_TYPE) != 0)
    {
        return ERROR_CODE_UNABLE_TO_SET_ACCESS_TYPE;
    }
    if (snd_pcm_hw_params_set_format(handle, parms, PCM_PARAMS_FORMAT_TYPE) != 0)
    {
        return ERROR_CODE_UNABLE_TO_SET_FORMAT_TYPE;
    }
    // Exact values only: the tasks depend on 240-frame periods at 48 kHz, so no nearest match.
    if (snd_pcm_hw_params_set_rate(handle, parms, PCM_PARAMS_SAMPLING_RATE, 0) != 0)
    {
        return ERROR_CODE_UNABLE_TO_SET_SAMPLING_RATE;
    }
    if (snd_pcm_hw_params_set_channels(handle, parms, PCM_PARAMS_NUMBER_OF_CHANNELS) != 0)
    {
        return ERROR_CODE_UNABLE_TO_SET_NUMBER_OF_CHANNELS;
    }
    if (snd_pcm_hw_params_set_period_size(handle, parms, PCM_PARAMS_PERIOD_SIZE_IN_FRAMES, 0) != 0)
    {
        return ERROR_CODE_UNABLE_TO_SET_PERIOD_TIME;
    }
    if (snd_pcm_hw_params_set_buffer_size(handle, parms, PCM_PARAMS_BUFFER_SIZE_IN_FRAMES) != 0)
    {
        return ERROR_CODE_UNABLE_TO_SET_BUFFER_TIME;
    }
    if (snd_pcm_hw_params(handle, parms) != 0)
    {
        return ERROR_CODE_UNABLE_TO_SET_PARAMETERS;
    }
    // Positions dated on CLOCK_MONOTONIC: a kernel device dates its position only when the
    // software parameters ask for it, and then at the moment the position was taken. Without a
    // date the loopback places its blocks by the moment it asks, which is later than the position
    // on a device that updates its position a period at a time. A device that refuses keeps the
    // default parameters, and the loopback that way of placing.
    snd_pcm_sw_params_t* software = nullptr;
    snd_pcm_sw_params_alloca(&software);
    if (snd_pcm_sw_params_current(handle, software) == 0 &&
        snd_pcm_sw_params_set_tstamp_mode(handle, software, SND_PCM_TSTAMP_ENABLE) == 0 &&
        snd_pcm_sw_params_set_tstamp_type(handle, software, SND_PCM_TSTAMP_TYPE_MONOTONIC) == 0)
    {
        (void)snd_pcm_sw_params(handle, software);
    }
    return ERROR_CODE_NO_ERROR;
}

uint8_t CHWSoundDriver::SetUpMixerDevice(snd_mixer_t* handle)
{
    if (snd_mixer_attach(handle, DEFAULT_HCTL_NAME.c_str()) != 0)
    {
        return ERROR_CODE_UNABLE_TO_ATTACH_MIXER;
    }
    if (snd_mixer_selem_register(handle, nullptr, nullptr) != 0)
    {
        return ERROR_CODE_UNABLE_TO_REGISTER_MIXER;
    }
    if (snd_mixer_load(handle) != 0)
    {
        return ERROR_CODE_UNABLE_TO_LOAD_MIXER;
    }
    return ERROR_CODE_NO_ERROR;
}

void CHWSoundDriver::Cleanup()
{
    // The tasks use the streams and the file: stop them and wait until they have left. A task
    // that does not leave in time is stuck in a call on its stream; what it uses stays open (a
    // later Cleanup tries again) rather than being freed under it.
    StopSoundTask();
    const bool playbackLeft = ReclaimStoppedTask(m_playbackThreadActive, m_playbackThreadHandle);
    const bool captureLeft = ReclaimStoppedTask(m_captureThreadActive, m_captureThreadHandle);
    if (!playbackLeft || !captureLeft)
    {
        return;
    }

    if (m_captureFileHandle != nullptr)
    {
        (void)snd_pcm_drop(m_captureFileHandle);
    }
    if (m_captureFileMutexCreated && COSMutex::LockMutex(&m_captureFileMutex))
    {
        if (m_captureDataFileDescriptor > 0)
        {
            (void)close(m_captureDataFileDescriptor);
        }
        m_captureDataFileDescriptor = 0;
        (void)COSMutex::UnlockMutex(&m_captureFileMutex);
        COSMutex::DestroyMutex(&m_captureFileMutex);
        m_captureFileMutexCreated = false;
    }
    ReleaseDevices();
}

void CHWSoundDriver::ReleaseDevices()
{
    // Each handle is released once and then forgotten, so a second call closes nothing twice.
    if (m_playbackFileHandle != nullptr)
    {
        (void)snd_pcm_hw_free(m_playbackFileHandle);
    }
    if (m_captureFileHandle != nullptr)
    {
        (void)snd_pcm_hw_free(m_captureFileHandle);
    }
    if (m_playbackFileHandle != nullptr)
    {
        (void)snd_pcm_close(m_playbackFileHandle);
        m_playbackFileHandle = nullptr;
    }
    if (m_captureFileHandle != nullptr)
    {
        (void)snd_pcm_close(m_captureFileHandle);
        m_captureFileHandle = nullptr;
    }
    if (m_mixerFileHandle != nullptr)
    {
        (void)snd_mixer_close(m_mixerFileHandle);
        m_mixerFileHandle = nullptr;
    }
    m_taskConsole.Close();
}

std::string CHWSoundDriver::GetErrorCodeString(uint8_t errorEnum)
{
    if (errorEnum < ERROR_CODE_MAX_VALUE)
    {
        return ERROR_STRINGS[errorEnum];
    }
    return "Unknown error";
}

// ---------------------------------------------------------------------------------------------
// Mixer controls

namespace
{
snd_mixer_elem_t* FindControl(snd_mixer_t* mixer, const std::string& name)
{
    snd_mixer_selem_id_t* id = nullptr;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_index(id, 0);
    snd_mixer_selem_id_set_name(id, name.c_str());
    return snd_mixer_find_selem(mixer, id);
}

// Writes channel 0 and, for a stereo control, channel 1 only when channel 0 took the value.
template <typename ValueType>
uint8_t SetControlValue(snd_mixer_t* mixer, const std::string& name,
                        int (*setValue)(snd_mixer_elem_t*, snd_mixer_selem_channel_id_t, ValueType), uint8_t byte,
                        bool stereo)
{
    snd_mixer_elem_t* element = FindControl(mixer, name);
    if (element == nullptr)
    {
        return CHWSoundDriver::ERROR_CODE_UNABLE_TO_FIND_CONTROL_ELEMENT;
    }
    const ValueType value = static_cast<ValueType>(byte);
    if (setValue(element, SND_MIXER_SCHN_FRONT_LEFT, value) != 0)
    {
        return CHWSoundDriver::ERROR_CODE_UNABLE_TO_SET_CONTROL_VALUE;
    }
    if (stereo && setValue(element, SND_MIXER_SCHN_FRONT_RIGHT, value) != 0)
    {
        return CHWSoundDriver::ERROR_CODE_UNABLE_TO_SET_CONTROL_VALUE;
    }
    return CHWSoundDriver::ERROR_CODE_NO_ERROR;
}

// Reads channel 0; the value crosses the interface as its low 8 bits.
template <typename ValueType>
uint8_t GetControlValue(snd_mixer_t* mixer, const std::string& name,
                        int (*getValue)(snd_mixer_elem_t*, snd_mixer_selem_channel_id_t, ValueType*), uint8_t* byte)
{
    snd_mixer_elem_t* element = FindControl(mixer, name);
    if (element == nullptr)
    {
        return CHWSoundDriver::ERROR_CODE_UNABLE_TO_FIND_CONTROL_ELEMENT;
    }
    ValueType value = 0;
    if (getValue(element, SND_MIXER_SCHN_FRONT_LEFT, &value) != 0)
    {
        return CHWSoundDriver::ERROR_CODE_UNABLE_TO_GET_CONTROL_VALUE;
    }
    *byte = static_cast<uint8_t>(value);
    return CHWSoundDriver::ERROR_CODE_NO_ERROR;
}
} // namespace

// The four controls the driver sets and reads: volumes on both channels, the microphone-input
// switches (driven with the playback-switch calls, as the codec exposes them) on the first.
const CHWSoundDriver::MixerControl CHWSoundDriver::MIXER_CONTROLS[MIXER_CONTROL_COUNT] = {
    {&PLAYBACK_VOLUME_CONTROL_NAME, snd_mixer_selem_set_playback_volume, snd_mixer_selem_get_playback_volume, nullptr,
     nullptr},
    {&CAPTURE_VOLUME_CONTROL_NAME, snd_mixer_selem_set_capture_volume, snd_mixer_selem_get_capture_volume, nullptr,
     nullptr},
    {&LEFT_PGA_MIXER_MIC3R_SWITCH_CONTROL_NAME, nullptr, nullptr, snd_mixer_selem_set_playback_switch,
     snd_mixer_selem_get_playback_switch},
    {&RIGHT_PGA_MIXER_MIC3R_SWITCH_CONTROL_NAME, nullptr, nullptr, snd_mixer_selem_set_playback_switch,
     snd_mixer_selem_get_playback_switch},
};

uint8_t CHWSoundDriver::SetMixerControl(MixerControlIndex index, uint8_t value)
{
    const MixerControl& control = MIXER_CONTROLS[index];
    return control.setVolume != nullptr
               ? SetControlValue<long>(m_mixerFileHandle, *control.name, control.setVolume, value, true)
               : SetControlValue<int>(m_mixerFileHandle, *control.name, control.setSwitch, value, false);
}

uint8_t CHWSoundDriver::GetMixerControl(MixerControlIndex index, uint8_t* value)
{
    const MixerControl& control = MIXER_CONTROLS[index];
    return control.getVolume != nullptr
               ? GetControlValue<long>(m_mixerFileHandle, *control.name, control.getVolume, value)
               : GetControlValue<int>(m_mixerFileHandle, *control.name, control.getSwitch, value);
}

uint8_t CHWSoundDriver::SetPlaybackVolume(uint8_t volume)
{
    return SetMixerControl(MIXER_CONTROL_PLAYBACK_VOLUME, volume);
}

uint8_t CHWSoundDriver::GetPlaybackVolume(uint8_t* volume)
{
    return GetMixerControl(MIXER_CONTROL_PLAYBACK_VOLUME, volume);
}

uint8_t CHWSoundDriver::SetCaptureVolume(uint8_t volume)
{
    return SetMixerControl(MIXER_CONTROL_CAPTURE_VOLUME, volume);
}

uint8_t CHWSoundDriver::GetCaptureVolume(uint8_t* volume)
{
    return GetMixerControl(MIXER_CONTROL_CAPTURE_VOLUME, volume);
}

uint8_t CHWSoundDriver::SetLeftPGAMixerMic3RSwitch(uint8_t switchValue)
{
    return SetMixerControl(MIXER_CONTROL_LEFT_MIC3R_SWITCH, switchValue);
}

uint8_t CHWSoundDriver::GetLeftPGAMixerMic3RSwitch(uint8_t* switchValue)
{
    return GetMixerControl(MIXER_CONTROL_LEFT_MIC3R_SWITCH, switchValue);
}

uint8_t CHWSoundDriver::SetRightPGAMixerMic3RSwitch(uint8_t switchValue)
{
    return SetMixerControl(MIXER_CONTROL_RIGHT_MIC3R_SWITCH, switchValue);
}

uint8_t CHWSoundDriver::GetRightPGAMixerMic3RSwitch(uint8_t* switchValue)
{
    return GetMixerControl(MIXER_CONTROL_RIGHT_MIC3R_SWITCH, switchValue);
}

void CHWSoundDriver::PrintControlElements(const char* filename)
{
    bool writeToFile = filename[0] != '\0';
    int fileDescriptor = ERROR_VALUE;
    if (writeToFile)
    {
        // Truncated: a shorter listing must not leave an earlier listing's tail behind it.
        fileDescriptor = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fileDescriptor == ERROR_VALUE)
        {
            writeToFile = false;
            (void)puts("Error opening mixer control elements text file\r");
        }
    }

    uint8_t i = 0;
    for (snd_mixer_elem_t* element = snd_mixer_first_elem(m_mixerFileHandle); element != nullptr;
         element = snd_mixer_elem_next(element))
    {
        const char* name = snd_mixer_selem_get_name(element);
        if (writeToFile)
        {
            char testString[150];
            int strLength = snprintf(testString, sizeof(testString), "Element %d name: %s\r\n", i, name);
            if (strLength >= static_cast<int>(sizeof(testString)))
            {
                // Too long for the line buffer: the name is cut, the line keeps its ending.
                strLength = static_cast<int>(sizeof(testString)) - 1;
                testString[strLength - 2] = '\r';
                testString[strLength - 1] = '\n';
            }
            if (strLength > 0)
            {
                (void)write(fileDescriptor, testString, static_cast<size_t>(strLength));
            }
        }
        (void)printf("Element %d name: %s\r\n", i, name);
        ++i;
    }

    if (writeToFile)
    {
        (void)close(fileDescriptor);
    }
}

// ---------------------------------------------------------------------------------------------
// Tasks

bool CHWSoundDriver::StartTask(std::atomic<bool>& activeFlag, COSTask::OSTaskHandle& handle,
                               std::atomic<uint8_t>& phase, COSTask::OSTaskFunction entry)
{
    if (activeFlag.load())
    {
        // Running, or ended on a failure: either way no second task until StopSoundTask.
        return true;
    }
    // Two tasks of one kind never share a stream: a task told to stop that has not left yet
    // keeps the new one from being created.
    if (!ReclaimStoppedTask(activeFlag, handle))
    {
        return false;
    }
    // The new task runs at once at priority 80 and may test its flag before CreateTask has
    // returned, so the flag is raised first and taken back only if the creation fails.
    phase.store(TASK_PHASE_SETTING_UP);
    activeFlag.store(true);
    const bool created =
        COSTask::CreateTask(entry, COSTask::GetMinimumDefaultTaskStackSize(), NULL_PTR, THREAD_PRIORITY, &handle);
    if (!created)
    {
        handle = 0;
        activeFlag.store(false);
        phase.store(TASK_PHASE_NONE);
    }
    return activeFlag.load();
}

bool CHWSoundDriver::ReclaimStoppedTask(const std::atomic<bool>& activeFlag, COSTask::OSTaskHandle& handle)
{
    // A task told to stop may still be in its last pass on this stream: wait for it to leave.
    // Its waits are bounded, so it leaves within a poll time-out or a resume's one-second sleep;
    // one that does not is stuck in a call on its stream, and the caller learns so.
    if (!activeFlag.load() && handle != 0)
    {
        if (!COSTask::JoinTask(handle, TASK_STOP_TIMEOUT_IN_MS))
        {
            return false;
        }
        handle = 0;
    }
    return true;
}

bool CHWSoundDriver::WaitForTasksRunning()
{
    // Each task leaves its set-up within the time its mixer writes and its stream's start take;
    // the bound keeps a task stuck in a call from holding up the caller.
    static const uint32_t POLL_INTERVAL_IN_MS = 1;
    for (uint32_t waited = 0; waited < TASK_SET_UP_TIMEOUT_IN_MS; waited += POLL_INTERVAL_IN_MS)
    {
        if (m_playbackTaskPhase.load() != TASK_PHASE_SETTING_UP && m_captureTaskPhase.load() != TASK_PHASE_SETTING_UP)
        {
            break;
        }
        COSTask::TaskSleep(POLL_INTERVAL_IN_MS);
    }
    return m_playbackTaskPhase.load() == TASK_PHASE_RUNNING && m_captureTaskPhase.load() == TASK_PHASE_RUNNING;
}

bool CHWSoundDriver::StartPlaybackTask(uint8_t playbackType)
{
    if (playbackType >= PLAYBACK_TYPE_MAX_VALUE)
    {
        m_playbackType.store(PLAYBACK_TYPE_500_HZ_TONE);
        m_tone500HzPlaybackIndex.store(0);
    }
    else
    {
        m_playbackType.store(playbackType);
    }
    return StartTask(m_playbackThreadActive, m_playbackThreadHandle, m_playbackTaskPhase,
                     HWWRAP_PlaybackTaskFunctionWrapper);
}

void CHWSoundDriver::PlaybackTaskFunction()
{
    m_taskConsole.EnterTask(CHWTaskConsole::TASK_WRITER_PLAYBACK);
    snd_pcm_t* playbackHandle = m_playbackFileHandle;
    pollfd playbackPollFD {};
    m_playbackWaitsSinceStall = 0;
    m_playbackTaskEndCause.store(ERROR_CODE_NO_ERROR);

    // The first failure is the cause the task ends with.
    uint8_t endCause = SetUpPlaybackTask(playbackHandle, &playbackPollFD);
    if (endCause != ERROR_CODE_NO_ERROR)
    {
        m_playbackTaskPhase.store(TASK_PHASE_ENDED);
    }

    while (m_playbackThreadActive.load() && endCause == ERROR_CODE_NO_ERROR)
    {
        m_taskConsole.FlushPending();
        const uint8_t writeErrorCode = GenerateOutput(playbackHandle);
        if (writeErrorCode == ERROR_CODE_WRITE_ERROR && !RecoverPlayback(playbackHandle, snd_pcm_state(playbackHandle)))
        {
            endCause = ERROR_CODE_UNABLE_TO_RECOVER;
        }
        if (endCause == ERROR_CODE_NO_ERROR)
        {
            // Through the set-up: the first block went out, and started the stream.
            uint8_t settingUp = TASK_PHASE_SETTING_UP;
            (void)m_playbackTaskPhase.compare_exchange_strong(settingUp, TASK_PHASE_RUNNING);
        }

        const StreamWait waited = WaitForPollEvent(playbackHandle, &playbackPollFD, 1U);
        if (waited == STREAM_WAIT_READY)
        {
            ObservePlaybackWakeUp(playbackHandle);
        }
        else
        {
            const uint8_t cause = RecoverPlaybackWait(playbackHandle, waited);
            if (endCause == ERROR_CODE_NO_ERROR)
            {
                endCause = cause;
            }
        }
    }
    m_playbackTaskEndCause.store(endCause);
    m_playbackTaskPhase.store(TASK_PHASE_ENDED);
}

uint8_t CHWSoundDriver::SetUpPlaybackTask(snd_pcm_t* handle, pollfd* descriptor)
{
    uint8_t result = GetSinglePollDescriptor(handle, descriptor);
    if (result == ERROR_CODE_NO_ERROR)
    {
        result = SetPlaybackVolume(DEFAULT_PLAYBACK_VOLUME);
    }
    // A task stopped earlier leaves the stream running with its buffer full: the first write,
    // which comes before any wait, would wait inside libasound (for ever, on a codec whose clock
    // stopped). The stream is brought back to prepared, and the first write starts it.
    if (result == ERROR_CODE_NO_ERROR && snd_pcm_state(handle) != SND_PCM_STATE_PREPARED &&
        (snd_pcm_drop(handle) != 0 || snd_pcm_prepare(handle) != 0))
    {
        result = ERROR_CODE_UNABLE_TO_RECOVER;
    }
    ForgetPlaybackPlace(handle);
    return result;
}

void CHWSoundDriver::ObservePlaybackWakeUp(snd_pcm_t* handle)
{
    if (m_playbackWaitsSinceStall < PLAYBACK_WAITS_TO_PROVE_PROGRESS)
    {
        ++m_playbackWaitsSinceStall;
    }
    // The position is read as the wake-up finds it, as the capture task reads its own: on a kernel
    // device that is the period interrupt's own reading, dated at the interrupt. A stream
    // restarted for a stall may still stand, its pointer with it: it is read only once it has made
    // room.
    int64_t readingTime = 0;
    int64_t readingAvail = 0;
    if (m_playbackWaitsSinceStall >= PLAYBACK_WAITS_TO_PROVE_PROGRESS &&
        m_playbackType.load() == PLAYBACK_TYPE_MIC_AUDIO && ReadStreamPosition(handle, readingTime, readingAvail))
    {
        m_loopbackPlacement.ObservePlayback(readingTime, readingAvail);
    }
}

uint8_t CHWSoundDriver::RecoverPlaybackWait(snd_pcm_t* handle, StreamWait waited)
{
    const snd_pcm_state_t state = snd_pcm_state(handle);
    if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED)
    {
        m_taskConsole.Print("Recovery attempt: %d\r\n", static_cast<int>(state));
        if (!RecoverPlayback(handle, state))
        {
            return ERROR_CODE_UNABLE_TO_RECOVER;
        }
        m_taskConsole.Print("Recovered? %d\r\n", static_cast<int>(snd_pcm_state(handle)));
        return ERROR_CODE_NO_ERROR;
    }
    if (waited == STREAM_WAIT_STALLED && state == SND_PCM_STATE_RUNNING)
    {
        // The codec stopped moving the stream, with no error to say so: started afresh, reported
        // as the recovery of a running stream.
        m_taskConsole.Print("Recovery attempt: %d\r\n", static_cast<int>(state));
        m_playbackWaitsSinceStall = 0;
        const bool restarted = RestartStalledStream(handle, true);
        ForgetPlaybackPlace(handle);
        if (!restarted)
        {
            return ERROR_CODE_UNABLE_TO_RECOVER;
        }
        m_taskConsole.Print("Recovered? %d\r\n", static_cast<int>(snd_pcm_state(handle)));
        return ERROR_CODE_NO_ERROR;
    }
    if (waited == STREAM_WAIT_STALLED)
    {
        // It left the running state while the wait gave up on it: the next pass meets it.
        return ERROR_CODE_NO_ERROR;
    }
    m_taskConsole.Print("Critical error\r\n");
    return ERROR_CODE_UNDERRUN_UNKNOWN_STATE;
}

uint8_t CHWSoundDriver::GetSinglePollDescriptor(snd_pcm_t* handle, pollfd* descriptor)
{
    // The tasks wait on one descriptor only.
    const int32_t count = snd_pcm_poll_descriptors_count(handle);
    if (count != 1)
    {
        return ERROR_CODE_TOO_MANY_POLL_DESCRIPTORS;
    }
    if (snd_pcm_poll_descriptors(handle, descriptor, static_cast<unsigned int>(count)) != count)
    {
        return ERROR_CODE_UNABLE_TO_GET_POLL_DESCRIPTORS;
    }
    return ERROR_CODE_NO_ERROR;
}

bool CHWSoundDriver::RecoverPlayback(snd_pcm_t* handle, snd_pcm_state_t state)
{
    const bool recovered = RecoverStream(handle, state, m_playbackType.load() == PLAYBACK_TYPE_MIC_AUDIO);
    // A recovered stream plays on at a new place on the codec clock: read again.
    ForgetPlaybackPlace(handle);
    return recovered;
}

bool CHWSoundDriver::FillOutputBlock(snd_pcm_t* handle, int16_t* block)
{
    switch (m_playbackType.load())
    {
    case PLAYBACK_TYPE_500_HZ_TONE:
        FillTone500Hz(block);
        break;
    case PLAYBACK_TYPE_1000_HZ_TONE:
        FillTone1000Hz(block);
        break;
    case PLAYBACK_TYPE_MIC_AUDIO:
    {
        const LoopbackTake take = TakeLoopbackBlock(handle, block);
        if (take == LOOPBACK_TAKE_NOTHING)
        {
            return false;
        }
        if (take == LOOPBACK_TAKE_SILENCE)
        {
            memset(block, 0, PCM_PARAMS_EXPECTED_PERIOD_SAMPLES * sizeof(int16_t));
        }
        break;
    }
    default:
        memset(block, 0, PCM_PARAMS_EXPECTED_PERIOD_SAMPLES * sizeof(int16_t));
        break;
    }
    return true;
}

void CHWSoundDriver::FillTone500Hz(int16_t* block)
{
    // The index carries over: periods start alternately at entries 0 and 48. A reset made by
    // StartPlaybackTask while this block is built wins over this block's advance.
    uint8_t startIndex = m_tone500HzPlaybackIndex.load();
    uint8_t toneIndex = startIndex;
    for (uint32_t i = 0; i < PCM_PARAMS_EXPECTED_PERIOD_SAMPLES; ++i)
    {
        block[i] = m_sineWave500Hz[toneIndex];
        toneIndex = static_cast<uint8_t>((toneIndex + 1U) % SAMPLES_FOR_500_HZ_SINE_WAVE);
    }
    (void)m_tone500HzPlaybackIndex.compare_exchange_strong(startIndex, toneIndex);
}

void CHWSoundDriver::FillTone1000Hz(int16_t* block)
{
    uint16_t toneIndex = 0;
    for (uint32_t i = 0; i < PCM_PARAMS_EXPECTED_PERIOD_SAMPLES; ++i)
    {
        block[i] = m_sineWave1000Hz[toneIndex];
        toneIndex = static_cast<uint16_t>((toneIndex + 1U) % SAMPLES_FOR_1000_HZ_SINE_WAVE);
    }
}

uint8_t CHWSoundDriver::GenerateOutput(snd_pcm_t* handle)
{
    int16_t buffer[PCM_PARAMS_EXPECTED_PERIOD_SAMPLES];
    if (!FillOutputBlock(handle, buffer))
    {
        return ERROR_CODE_NO_ERROR;
    }

    const int32_t result = WritePlaybackBlock(handle, buffer);
    if (result > 0)
    {
        m_loopbackPlacement.Written(result);
    }
    // A part of a block moves the stream off its place against the capture: placed again.
    if (result != static_cast<int32_t>(PCM_PARAMS_EXPECTED_PERIOD_SAMPLES))
    {
        m_loopbackPlacement.Unplace();
    }
    if (result < 0)
    {
        m_taskConsole.Print("snd_pcm_writei error %s\r\n", snd_strerror(result));
        return ERROR_CODE_WRITE_ERROR;
    }
    if (result != static_cast<int32_t>(PCM_PARAMS_EXPECTED_PERIOD_SAMPLES))
    {
        m_taskConsole.Print("snd_pcm_writei not all frames %d\r\n", result);
        return ERROR_CODE_NOT_ALL_FRAMES_WRITTEN;
    }
    if (m_playbackType.load() == PLAYBACK_TYPE_MIC_AUDIO)
    {
        m_loopbackRing.CopyBlockAhead();
    }
    return ERROR_CODE_NO_ERROR;
}

int32_t CHWSoundDriver::WritePlaybackBlock(snd_pcm_t* handle, const int16_t* block)
{
    // The first write since a prepare starts the stream: the loopback's playback reads that start.
    // Not after a stall's restart, whose clock may still stand (m_playbackWaitsSinceStall).
    const bool starts = m_playbackType.load() == PLAYBACK_TYPE_MIC_AUDIO &&
                        m_playbackWaitsSinceStall >= PLAYBACK_WAITS_TO_PROVE_PROGRESS &&
                        m_loopbackPlacement.PlaybackFrames() == 0 && snd_pcm_state(handle) == SND_PCM_STATE_PREPARED;
    const int64_t before = starts ? MonotonicSubframes() : 0;
    const int32_t result = static_cast<int32_t>(snd_pcm_writei(handle, block, PCM_PARAMS_EXPECTED_PERIOD_SAMPLES));
    if (starts && result > 0 && snd_pcm_state(handle) == SND_PCM_STATE_RUNNING)
    {
        m_loopbackPlacement.ObservePlaybackStart(before, MonotonicSubframes());
    }
    return result;
}

CHWSoundDriver::StreamWait CHWSoundDriver::WaitForPollEvent(snd_pcm_t* handle, pollfd* fileDescriptor,
                                                            uint32_t descriptorCount)
{
    return WaitForStream(handle, fileDescriptor, descriptorCount, m_playbackThreadActive, true);
}

namespace
{
int64_t MonotonicMilliseconds()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_nsec) / 1000000;
}
} // namespace

CHWSoundDriver::StreamWait CHWSoundDriver::WaitForStream(snd_pcm_t* handle, pollfd* fileDescriptor,
                                                         uint32_t descriptorCount, const std::atomic<bool>& activeFlag,
                                                         bool playback)
{
    const uint16_t ready = playback ? POLLOUT : POLLIN;
    const int64_t began = MonotonicMilliseconds();
    while (activeFlag.load())
    {
        const int32_t woken = poll(fileDescriptor, descriptorCount, POLL_TIMEOUT_VALUE_IN_MS);
        uint16_t returnedEvents = 0;
        if (snd_pcm_poll_descriptors_revents(handle, fileDescriptor, descriptorCount, &returnedEvents) < 0)
        {
            // The stream cannot tell what woke the poll: its state says whether there is anything
            // to recover from (an xrun, a suspend, a device that is gone). A stream that still runs
            // is waited on further; when the descriptor keeps waking at once, at the pace of the
            // poll time-out, so that this real-time task never spins on it.
            const snd_pcm_state_t state = snd_pcm_state(handle);
            if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_PREPARED)
            {
                return STREAM_WAIT_ERROR;
            }
            if (woken > 0)
            {
                COSTask::TaskSleep(static_cast<uint32_t>(POLL_TIMEOUT_VALUE_IN_MS));
            }
        }
        else if ((returnedEvents & POLLERR) != 0)
        {
            if (playback)
            {
                m_taskConsole.Print("Poll Error. E = %04X\r\n", static_cast<unsigned int>(returnedEvents));
            }
            return STREAM_WAIT_ERROR;
        }
        else if ((returnedEvents & ready) != 0)
        {
            return STREAM_WAIT_READY;
        }
        // Nothing for a stall's worth of time: a codec whose clock stopped gives no error, and
        // libasound's own blocking transfers would wait for it for ever.
        if (MonotonicMilliseconds() - began >= static_cast<int64_t>(STREAM_STALL_TIMEOUT_IN_MS))
        {
            return STREAM_WAIT_STALLED;
        }
    }
    return STREAM_WAIT_READY;
}

bool CHWSoundDriver::RestartStalledStream(snd_pcm_t* handle, bool playback)
{
    // A running stream is neither prepared nor resumed in place: it is stopped first. A capture
    // stream is started at once, a playback stream by the next write.
    if (snd_pcm_drop(handle) < 0 || snd_pcm_prepare(handle) < 0)
    {
        return false;
    }
    return playback || snd_pcm_start(handle) >= 0;
}

bool CHWSoundDriver::AttemptToRecover(snd_pcm_t* handle, snd_pcm_state_t currentState)
{
    if (currentState == SND_PCM_STATE_XRUN)
    {
        if (snd_pcm_prepare(handle) < 0)
        {
            m_taskConsole.Print("Cannot recover from underrun\r\n");
            return false;
        }
        return true;
    }
    if (currentState == SND_PCM_STATE_SUSPENDED)
    {
        int result = snd_pcm_resume(handle);
        // The hardware may need time to wake up; the playback flag bounds the wait.
        while (result == -EAGAIN && m_playbackThreadActive.load())
        {
            (void)sleep(1); // NOLINT(concurrency-mt-unsafe): glibc sleeps by nanosleep, no shared state
            result = snd_pcm_resume(handle);
        }
        // A resume that answers success may have left the stream suspended all the same
        // (libasound's plugin layer answers 0 whatever the hardware did): only a stream that
        // left the suspend is back; one still in it is prepared like one whose resume failed.
        if (result >= 0 && snd_pcm_state(handle) != SND_PCM_STATE_SUSPENDED)
        {
            return true;
        }
        if (snd_pcm_prepare(handle) < 0)
        {
            m_taskConsole.Print("Cannot recover from suspend.\r\n");
            return false;
        }
        return true;
    }
    return false;
}

bool CHWSoundDriver::RecoverStream(snd_pcm_t* handle, snd_pcm_state_t currentState, bool loopback)
{
    // A resumed stream goes on with what it held before the suspend: the output plays its queue as
    // late as the suspend lasted, the input hands over blocks captured before it. For a tone or a
    // recording that is the sound going on; the loopback would play those blocks stale. It starts
    // the stream afresh instead, as a prepare does with a suspended stream.
    if (loopback && currentState == SND_PCM_STATE_SUSPENDED)
    {
        if (snd_pcm_prepare(handle) < 0)
        {
            m_taskConsole.Print("Cannot recover from suspend.\r\n");
            return false;
        }
        return true;
    }
    return AttemptToRecover(handle, currentState);
}

bool CHWSoundDriver::StartCaptureTask()
{
    m_captureType.store(CAPTURE_TYPE_FILE);
    bool captureDataFileValid = false;
    if (COSMutex::LockMutex(&m_captureFileMutex))
    {
        if (m_captureDataFileDescriptor <= 0)
        {
            int32_t fileDescriptor =
                open(CAPTURE_DATA_FILE_NAME.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
            if (fileDescriptor == 0)
            {
                // Started with standard input closed: 0 would read as "no file" and the recording
                // would silently never happen. Move the file to a descriptor above 0.
                const int32_t moved = fcntl(fileDescriptor, F_DUPFD_CLOEXEC, 1);
                (void)close(fileDescriptor);
                fileDescriptor = moved;
            }
            m_captureDataFileDescriptor = fileDescriptor;
            captureDataFileValid = fileDescriptor != ERROR_VALUE;
        }
        (void)COSMutex::UnlockMutex(&m_captureFileMutex);
    }
    const bool taskActive = StartTask(m_captureThreadActive, m_captureThreadHandle, m_captureTaskPhase,
                                      HWWRAP_CaptureMicAudioTaskFunctionWrapper);
    return taskActive && captureDataFileValid;
}

bool CHWSoundDriver::StopMicCapture()
{
    bool success = false;
    if (COSMutex::LockMutex(&m_captureFileMutex))
    {
        if (m_captureDataFileDescriptor > 0)
        {
            (void)close(m_captureDataFileDescriptor);
            m_captureDataFileDescriptor = 0;
            success = true;
        }
        (void)COSMutex::UnlockMutex(&m_captureFileMutex);
    }
    m_captureType.store(CAPTURE_TYPE_NONE);
    return success;
}

void CHWSoundDriver::CaptureTaskFunction()
{
    m_taskConsole.EnterTask(CHWTaskConsole::TASK_WRITER_CAPTURE);
    snd_pcm_t* captureHandle = m_captureFileHandle;
    // Waited on before each read: a blocking read alone would wait for a stalled codec for ever.
    pollfd capturePollFD {};
    m_captureTaskEndCause.store(ERROR_CODE_NO_ERROR);

    // The first failure is the cause the task ends with.
    uint8_t endCause = SetUpCaptureTask(captureHandle, &capturePollFD);
    m_captureTaskPhase.store(endCause == ERROR_CODE_NO_ERROR ? TASK_PHASE_RUNNING : TASK_PHASE_ENDED);

    while (m_captureThreadActive.load() && endCause == ERROR_CODE_NO_ERROR)
    {
        m_taskConsole.FlushPending();
        // A recovery leaves the stream prepared. It is started here rather than by the read: a
        // blocking read waits inside libasound with no bound, the task's own wait has one.
        if (snd_pcm_state(captureHandle) == SND_PCM_STATE_PREPARED && StartCaptureStream(captureHandle) < 0)
        {
            endCause = ERROR_CODE_UNABLE_TO_RECOVER;
            break;
        }
        const StreamWait waited = WaitForStream(captureHandle, &capturePollFD, 1U, m_captureThreadActive, false);
        if (waited == STREAM_WAIT_STALLED)
        {
            if (snd_pcm_state(captureHandle) == SND_PCM_STATE_RUNNING && !RestartStalledStream(captureHandle, false))
            {
                endCause = ERROR_CODE_UNABLE_TO_RECOVER;
            }
            ForgetCapturePlace(captureHandle);
            continue;
        }
        if (!m_captureThreadActive.load())
        {
            break;
        }
        ObserveCaptureWakeUp(captureHandle);
        // Ready, or an error the read meets and reports.
        const uint8_t readErrorCode = ReadInput(captureHandle);
        if (readErrorCode == ERROR_CODE_READ_ERROR)
        {
            if (!RecoverStream(captureHandle, snd_pcm_state(captureHandle),
                               m_captureType.load() == CAPTURE_TYPE_BUFFER))
            {
                endCause = ERROR_CODE_UNABLE_TO_RECOVER;
            }
            ForgetCapturePlace(captureHandle);
        }
    }
    m_captureTaskEndCause.store(endCause);
    m_captureTaskPhase.store(TASK_PHASE_ENDED);
}

uint8_t CHWSoundDriver::SetUpCaptureTask(snd_pcm_t* handle, pollfd* descriptor)
{
    uint8_t result = GetSinglePollDescriptor(handle, descriptor);
    if (result == ERROR_CODE_NO_ERROR)
    {
        result = SetCaptureVolume(DEFAULT_CAPTURE_VOLUME);
    }
    if (result == ERROR_CODE_NO_ERROR)
    {
        result = SetLeftPGAMixerMic3RSwitch(1);
    }
    if (result == ERROR_CODE_NO_ERROR)
    {
        result = SetRightPGAMixerMic3RSwitch(1);
    }
    // A task stopped earlier leaves the stream running or over-run, and only a prepared stream
    // starts: bring it back to prepared first.
    if (result == ERROR_CODE_NO_ERROR && snd_pcm_state(handle) != SND_PCM_STATE_PREPARED &&
        (snd_pcm_drop(handle) != 0 || snd_pcm_prepare(handle) != 0))
    {
        result = ERROR_CODE_UNABLE_TO_START_CAPTURE;
    }
    ForgetCapturePlace(handle);
    if (result == ERROR_CODE_NO_ERROR && StartCaptureStream(handle) != 0)
    {
        result = ERROR_CODE_UNABLE_TO_START_CAPTURE;
    }
    return result;
}

void CHWSoundDriver::ObserveCaptureWakeUp(snd_pcm_t* handle)
{
    // The position is read as the wake-up finds it, before the read moves it: on a kernel device
    // that is the period interrupt's own reading, dated at the interrupt.
    int64_t readingTime = 0;
    int64_t readingAvail = 0;
    if (m_captureType.load() == CAPTURE_TYPE_BUFFER && ReadStreamPosition(handle, readingTime, readingAvail))
    {
        m_captureClock.Observe(readingTime, m_captureFrames + readingAvail, PCM_PARAMS_PERIOD_SIZE_IN_FRAMES);
    }
}

uint8_t CHWSoundDriver::ReadInput(snd_pcm_t* handle)
{
    int16_t buffer[PCM_PARAMS_EXPECTED_PERIOD_SAMPLES];
    const int64_t firstFrame = m_captureFrames;
    const int32_t result = static_cast<int32_t>(snd_pcm_readi(handle, buffer, PCM_PARAMS_EXPECTED_PERIOD_SAMPLES));
    if (result > 0)
    {
        m_captureFrames += result;
    }
    if (result != static_cast<int32_t>(PCM_PARAMS_EXPECTED_PERIOD_SAMPLES))
    {
        // The stream has left its block grid (an xrun to recover from, or a part of a block
        // lost): the blocks that follow are a new run.
        ++m_captureRun;
        return result < 0 ? ERROR_CODE_READ_ERROR : ERROR_CODE_NOT_ALL_FRAMES_READ;
    }

    switch (m_captureType.load())
    {
    case CAPTURE_TYPE_FILE:
        // Never wait for the lock on the real-time path: a busy lock costs this block.
        if (COSMutex::TryLockMutex(&m_captureFileMutex))
        {
            if (m_captureDataFileDescriptor > 0)
            {
                WriteWholeRecord(m_captureDataFileDescriptor, buffer, sizeof(buffer));
            }
            (void)COSMutex::UnlockMutex(&m_captureFileMutex);
        }
        break;
    case CAPTURE_TYPE_BUFFER:
        m_loopbackRing.StoreBlock(buffer, m_captureRun, firstFrame, m_captureClock);
        break;
    default:
        break;
    }
    return ERROR_CODE_NO_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Loopback hand-over: the streams' side. The slots' bookkeeping is CHWLoopbackRing's
// (HWLoopbackRing.h); where the playback stands against the capture, and when that changes, is
// CHWLoopbackPlacement's (HWLoopbackPlacement.h).

namespace
{
// A time as the 48 kHz frame of CLOCK_MONOTONIC it falls in, in sub-frames: a position exact to
// the frame, on a codec clock that is CLOCK_MONOTONIC's own, then gives the stream's start to the
// frame.
int64_t SubframesOf(const timespec& stamp, int64_t rate)
{
    static const int64_t NS_PER_SECOND = 1000000000;
    const int64_t frame =
        static_cast<int64_t>(stamp.tv_sec) * rate + static_cast<int64_t>(stamp.tv_nsec) * rate / NS_PER_SECOND;
    return frame * CHWStreamClock::SUBFRAMES_PER_FRAME;
}
} // namespace

int64_t CHWSoundDriver::MonotonicSubframes()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return SubframesOf(now, PCM_PARAMS_SAMPLING_RATE);
}

int32_t CHWSoundDriver::StartCaptureStream(snd_pcm_t* handle)
{
    const int64_t before = MonotonicSubframes();
    const int32_t result = snd_pcm_start(handle);
    const int64_t after = MonotonicSubframes();
    if (result == 0 && m_captureType.load() == CAPTURE_TYPE_BUFFER)
    {
        m_captureClock.ObserveStart(before, after);
    }
    return result;
}

bool CHWSoundDriver::ReadStreamPosition(snd_pcm_t* handle, int64_t& time, int64_t& avail)
{
    if (snd_pcm_state(handle) != SND_PCM_STATE_RUNNING)
    {
        return false;
    }
    // The frames ready and the time they were ready at. libasound's timestamp lies between two
    // readings of the position that agree, so the two belong to one codec frame.
    snd_pcm_uframes_t ready = 0;
    snd_htimestamp_t stamp {};
    if (snd_pcm_htimestamp(handle, &ready, &stamp) != 0 || (stamp.tv_sec == 0 && stamp.tv_nsec == 0))
    {
        // A device without position timestamps, or a stream that has just stopped: the status,
        // with the time it was taken at where it has one.
        snd_pcm_status_t* status = nullptr;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(handle, status) != 0)
        {
            return false;
        }
        ready = snd_pcm_status_get_avail(status);
        snd_pcm_status_get_htstamp(status, &stamp);
        if (stamp.tv_sec == 0 && stamp.tv_nsec == 0)
        {
            (void)clock_gettime(CLOCK_MONOTONIC, &stamp);
        }
    }
    // Only a running stream's position says where it is. One that over-ran or was suspended since
    // the check above (the reading just taken is what found it out) keeps the position it stopped
    // at while the clock goes on: a block placed from it would play late by as long as the stream
    // has been down.
    if (snd_pcm_state(handle) != SND_PCM_STATE_RUNNING)
    {
        return false;
    }
    time = SubframesOf(stamp, PCM_PARAMS_SAMPLING_RATE);
    avail = static_cast<int64_t>(ready);
    return true;
}

void CHWSoundDriver::ForgetPlaybackPlace(snd_pcm_t* handle)
{
    // A stream that does not run starts its count again with the next frame written; a resumed
    // one plays on from where it stood, at a new place in time.
    m_loopbackPlacement.ForgetPlaybackStream(snd_pcm_state(handle) == SND_PCM_STATE_RUNNING);
}

void CHWSoundDriver::ForgetCapturePlace(snd_pcm_t* handle)
{
    if (snd_pcm_state(handle) != SND_PCM_STATE_RUNNING)
    {
        m_captureFrames = 0;
    }
    m_captureClock.Reset();
    ++m_captureRun;
}

CHWSoundDriver::LoopbackTake CHWSoundDriver::TakeLoopbackBlock(snd_pcm_t* handle, int16_t* block)
{
    m_loopbackRing.BeginPlaybackPass();
    HWLoopbackSlot::TagValue newest;
    if (!m_loopbackPlacement.PlaybackReadable() || !m_loopbackRing.FindNewest(newest))
    {
        // Not running yet (this block starts the stream), or nothing captured to place it by.
        return LOOPBACK_TAKE_SILENCE;
    }
    if (!m_loopbackPlacement.PlacedOn(newest.run))
    {
        return m_loopbackPlacement.ReadyToPlace() ? PlaceLoopback(handle, newest, block) : LOOPBACK_TAKE_SILENCE;
    }
    return m_loopbackRing.TakePlacedBlock(block) ? LOOPBACK_TAKE_BLOCK : LOOPBACK_TAKE_SILENCE;
}

CHWSoundDriver::LoopbackTake CHWSoundDriver::PlaceLoopback(snd_pcm_t* handle, const HWLoopbackSlot::TagValue& newest,
                                                           int16_t* block)
{
    const CHWLoopbackPlacement::Placement placement = m_loopbackPlacement.Place(newest.firstFrame, newest.capturedAt);
    const int64_t pad = placement.pad;

    // A blocking write waits inside libasound, with no bound, for room the stream does not have
    // yet (for ever, on a codec whose clock stopped). So the pad goes out only into room there is,
    // and the block after it only when the room holds both; otherwise the block waits for the
    // next pass, after the task's own bounded wait.
    bool roomForTheBlock = true;
    if (pad > 0)
    {
        const snd_pcm_sframes_t room = snd_pcm_avail_update(handle);
        if (room < pad)
        {
            return LOOPBACK_TAKE_SILENCE;
        }
        memset(block, 0, static_cast<size_t>(pad) * sizeof(int16_t));
        const snd_pcm_sframes_t written = snd_pcm_writei(handle, block, static_cast<snd_pcm_uframes_t>(pad));
        if (written > 0)
        {
            m_loopbackPlacement.Written(written);
        }
        if (written != pad)
        {
            return LOOPBACK_TAKE_SILENCE;
        }
        roomForTheBlock = room >= pad + static_cast<snd_pcm_sframes_t>(PCM_PARAMS_PERIOD_SIZE_IN_FRAMES);
    }
    m_loopbackPlacement.Anchor(newest.run, placement.wantedFrame);
    if (!roomForTheBlock)
    {
        return LOOPBACK_TAKE_NOTHING;
    }
    return m_loopbackRing.TakeBlock(newest.run, placement.wantedFrame, block) ? LOOPBACK_TAKE_BLOCK
                                                                              : LOOPBACK_TAKE_SILENCE;
}

// ---------------------------------------------------------------------------------------------
// Loopback test

bool CHWSoundDriver::StartLoopbackTest()
{
    // Tasks told to stop may still be in their last pass over the slots and indices: they leave
    // before the reset, or a stale block lands in the fresh slots.
    if (!ReclaimStoppedTask(m_playbackThreadActive, m_playbackThreadHandle) ||
        !ReclaimStoppedTask(m_captureThreadActive, m_captureThreadHandle))
    {
        return false;
    }

    // A new generation: blocks of an earlier one are never played again. A running task applies
    // the reset itself at its next block (a store of the control thread could cross one of the
    // task's own); with no capture task this thread is the slots' only writer and clears them.
    const uint32_t generation = m_loopbackRing.NextGeneration();
    if (!m_captureThreadActive.load())
    {
        m_loopbackRing.ResetCapture(generation);
    }
    m_currentCaptureIndex.store(CIRCULAR_BUFFER_CAPTURE_STARTING_INDEX);
    m_currentPlaybackIndex.store(CIRCULAR_BUFFER_PLAYBACK_STARTING_INDEX);
    // Release: a task that sees the new generation also sees the cleared slots.
    m_loopbackRing.PublishGeneration(generation);
    // The selectors change only after the slots and indices are reset.
    m_playbackType.store(PLAYBACK_TYPE_MIC_AUDIO);
    m_captureType.store(CAPTURE_TYPE_BUFFER);

    const bool playbackCreated = StartTask(m_playbackThreadActive, m_playbackThreadHandle, m_playbackTaskPhase,
                                           HWWRAP_PlaybackTaskFunctionWrapper);
    const bool captureCreated = StartTask(m_captureThreadActive, m_captureThreadHandle, m_captureTaskPhase,
                                          HWWRAP_CaptureMicAudioTaskFunctionWrapper);
    // Active only when the loopback really runs: both tasks through their set-up (controls set,
    // streams started). A task that ended on a failure, now or earlier, keeps its flag but makes
    // this a failed start.
    return playbackCreated && captureCreated && WaitForTasksRunning();
}

bool CHWSoundDriver::StopLoopbackTest()
{
    m_playbackType.store(PLAYBACK_TYPE_SILENCE);
    m_captureType.store(CAPTURE_TYPE_NONE);
    return true;
}

void CHWSoundDriver::StopSoundTask()
{
    m_playbackThreadActive.store(false);
    m_captureThreadActive.store(false);
}
