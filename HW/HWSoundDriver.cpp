#include "HW/HWSoundDriver.h"

#include "HW/HWWrapperFunctions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Each task sets its controls in this order before its loop.
const CHWSoundDriver::TaskSetting CHWSoundDriver::PLAYBACK_TASK_SETTINGS[] = {
    {MIXER_CONTROL_PLAYBACK_VOLUME, DEFAULT_PLAYBACK_VOLUME},
};
const CHWSoundDriver::TaskSetting CHWSoundDriver::CAPTURE_TASK_SETTINGS[] = {
    {MIXER_CONTROL_CAPTURE_VOLUME, DEFAULT_CAPTURE_VOLUME},
    {MIXER_CONTROL_LEFT_MIC3R_SWITCH, 1},
    {MIXER_CONTROL_RIGHT_MIC3R_SWITCH, 1},
};

CHWSoundDriver::Stream::Stream(snd_pcm_t*& pcmHandle, COSTask::OSTaskHandle& taskHandle, std::atomic<bool>& activeFlag,
                               snd_pcm_stream_t streamDirection, const TaskSetting* taskSettings,
                               uint8_t taskSettingCount)
    : pcm(pcmHandle),
      thread(taskHandle),
      active(activeFlag),
      direction(streamDirection),
      settings(taskSettings),
      settingCount(taskSettingCount),
      descriptor {},
      phase(TASK_PHASE_NONE),
      endCause(ERROR_CODE_NO_ERROR),
      frames(0),
      run(0),
      stallShift(0)
{
}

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
      m_loopbackRing(m_captureCircularBuffer, m_currentCaptureIndex, m_currentPlaybackIndex),
      m_loopbackLinked(false),
      m_runCounter(0),
      m_captureLeftRun(0),
      m_captureOriginRun(NO_RUN),
      m_captureOriginNs(0),
      m_linkedStartBeforeNs(0),
      m_linkedStartNs(0),
      m_linkedStartRun(NO_RUN),
      m_captureParked(false),
      m_captureInLinkedRun(false),
      m_captureSeeded(false),
      m_loopbackOffset(LOOPBACK_LATENCY_IN_FRAMES),
      m_loopbackPlaced(false),
      m_linkRefused(false),
      m_kernelLinkFd(-1),
      m_loopbackRestartDue(false),
      m_loopbackRestartReport(false),
      m_loopbackMissing(0),
      m_loopbackMissingLimit(LOOPBACK_MISSING_PASSES),
      m_playback(m_playbackFileHandle, m_playbackThreadHandle, m_playbackThreadActive, SND_PCM_STREAM_PLAYBACK,
                 PLAYBACK_TASK_SETTINGS, sizeof(PLAYBACK_TASK_SETTINGS) / sizeof(TaskSetting)),
      m_capture(m_captureFileHandle, m_captureThreadHandle, m_captureThreadActive, SND_PCM_STREAM_CAPTURE,
                CAPTURE_TASK_SETTINGS, sizeof(CAPTURE_TASK_SETTINGS) / sizeof(TaskSetting)),
      m_captureFileMutexCreated(false),
      m_measureHook(nullptr)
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
    const bool playbackLeft = ReclaimStoppedTask(m_playback);
    const bool captureLeft = ReclaimStoppedTask(m_capture);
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

bool CHWSoundDriver::StartTask(Stream& stream, COSTask::OSTaskFunction entry)
{
    if (stream.active.load())
    {
        // Running, or ended on a failure: either way no second task until StopSoundTask.
        return true;
    }
    // Two tasks of one kind never share a stream: a task told to stop that has not left yet
    // keeps the new one from being created.
    if (!ReclaimStoppedTask(stream))
    {
        return false;
    }
    // The new task runs at once at priority 80 and may test its flag before CreateTask has
    // returned, so the flag is raised first and taken back only if the creation fails.
    stream.phase.store(TASK_PHASE_SETTING_UP);
    stream.active.store(true);
    const bool created = COSTask::CreateTask(entry, COSTask::GetMinimumDefaultTaskStackSize(), NULL_PTR,
                                             THREAD_PRIORITY, &stream.thread);
    if (!created)
    {
        stream.thread = 0;
        stream.active.store(false);
        stream.phase.store(TASK_PHASE_NONE);
    }
    return stream.active.load();
}

bool CHWSoundDriver::ReclaimStoppedTask(Stream& stream)
{
    // A task told to stop may still be in its last pass on this stream. Its waits are bounded,
    // so it leaves within a poll time-out or a resume's one-second sleep; one that does not is
    // stuck in a call on its stream, and the caller learns so.
    if (!stream.active.load() && stream.thread != 0)
    {
        if (!COSTask::JoinTask(stream.thread, TASK_STOP_TIMEOUT_IN_MS))
        {
            return false;
        }
        stream.thread = 0;
    }
    return true;
}

bool CHWSoundDriver::WaitForTasksRunning()
{
    // Bounded, so that a task stuck in a mixer write or a stream's start cannot hold up the caller.
    static const uint32_t POLL_INTERVAL_IN_MS = 1;
    for (uint32_t waited = 0; waited < TASK_SET_UP_TIMEOUT_IN_MS; waited += POLL_INTERVAL_IN_MS)
    {
        if (m_playback.phase.load() != TASK_PHASE_SETTING_UP && m_capture.phase.load() != TASK_PHASE_SETTING_UP)
        {
            break;
        }
        COSTask::TaskSleep(POLL_INTERVAL_IN_MS);
    }
    return m_playback.phase.load() == TASK_PHASE_RUNNING && m_capture.phase.load() == TASK_PHASE_RUNNING;
}

uint8_t CHWSoundDriver::SetUpTask(Stream& stream)
{
    m_taskConsole.EnterTask(stream.direction == SND_PCM_STREAM_PLAYBACK ? CHWTaskConsole::TASK_WRITER_PLAYBACK
                                                                        : CHWTaskConsole::TASK_WRITER_CAPTURE);
    stream.endCause.store(ERROR_CODE_NO_ERROR);
    stream.stallShift = 0;
    uint8_t result = GetSinglePollDescriptor(stream.pcm, &stream.descriptor);
    for (uint8_t i = 0; i < stream.settingCount && result == ERROR_CODE_NO_ERROR; ++i)
    {
        const TaskSetting& setting = stream.settings[i];
        result = SetMixerControl(static_cast<MixerControlIndex>(setting.control), setting.value);
    }
    return result;
}

uint8_t CHWSoundDriver::GetSinglePollDescriptor(snd_pcm_t* handle, pollfd* descriptor)
{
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

bool CHWSoundDriver::BringToPrepared(snd_pcm_t* handle)
{
    return snd_pcm_state(handle) == SND_PCM_STATE_PREPARED ||
           (snd_pcm_drop(handle) == 0 && snd_pcm_prepare(handle) == 0);
}

void CHWSoundDriver::EndTask(Stream& stream, uint8_t endCause)
{
    stream.endCause.store(endCause);
    stream.phase.store(TASK_PHASE_ENDED);
}

bool CHWSoundDriver::CarriesLoopback(const Stream& stream) const
{
    return stream.direction == SND_PCM_STREAM_PLAYBACK ? m_playbackType.load() == PLAYBACK_TYPE_MIC_AUDIO
                                                       : m_captureType.load() == CAPTURE_TYPE_BUFFER;
}

void CHWSoundDriver::ForgetPosition(Stream& stream)
{
    // A prepared stream counts from its next start; a resumed one goes on, at a new place in time.
    if (snd_pcm_state(stream.pcm) != SND_PCM_STATE_RUNNING)
    {
        stream.frames = 0;
    }
    stream.origin.Reset();
    if (stream.direction == SND_PCM_STREAM_PLAYBACK)
    {
        m_loopbackPlaced = false;
    }
    else
    {
        // The blocks from here on start a new run.
        stream.run = m_runCounter.fetch_add(1U) + 1U;
        m_captureOriginRun.store(NO_RUN);
    }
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
    return StartTask(m_playback, HWWRAP_PlaybackTaskFunctionWrapper);
}

void CHWSoundDriver::PlaybackTaskFunction()
{
    snd_pcm_t* playbackHandle = m_playbackFileHandle;
    // The first failure is the cause the task ends with.
    uint8_t endCause = SetUpTask(m_playback);
    // A stopped task leaves the stream running with a full buffer, and the first write comes
    // before any wait: it would wait inside libasound, for ever on a codec whose clock stopped.
    if (endCause == ERROR_CODE_NO_ERROR && !BringToPrepared(playbackHandle))
    {
        endCause = ERROR_CODE_UNABLE_TO_RECOVER;
    }
    ForgetPosition(m_playback);
    if (endCause != ERROR_CODE_NO_ERROR)
    {
        m_playback.phase.store(TASK_PHASE_ENDED);
    }

    while (m_playbackThreadActive.load() && endCause == ERROR_CODE_NO_ERROR)
    {
        if (!PrepareLoopbackPass(playbackHandle))
        {
            endCause = ERROR_CODE_UNABLE_TO_RECOVER;
            break;
        }
        if (GenerateOutput(playbackHandle) == ERROR_CODE_WRITE_ERROR)
        {
            endCause = RecoverStream(m_playback, RECOVERY_TRANSFER_FAILED);
        }
        if (endCause == ERROR_CODE_NO_ERROR)
        {
            // Through the set-up: the first block went out, and started the stream.
            uint8_t settingUp = TASK_PHASE_SETTING_UP;
            (void)m_playback.phase.compare_exchange_strong(settingUp, TASK_PHASE_RUNNING);
        }

        const StreamWait waited = WaitForPollEvent(playbackHandle, &m_playback.descriptor, 1U);
        if (waited == STREAM_WAIT_READY)
        {
            ObservePlaybackWakeUp();
        }
        else
        {
            // A write that failed and could not be recovered still has its wait reported.
            const uint8_t cause =
                RecoverStream(m_playback, waited == STREAM_WAIT_STALLED ? RECOVERY_STALLED : RECOVERY_ERROR_EVENT);
            if (endCause == ERROR_CODE_NO_ERROR)
            {
                endCause = cause;
            }
        }
    }
    // The capture task recovers its own stream again once the playback is gone.
    if (m_loopbackLinked.load())
    {
        UnlinkLoopbackStreams(playbackHandle);
    }
    EndTask(m_playback, endCause);
}

void CHWSoundDriver::ObservePlaybackWakeUp()
{
    int64_t timeNs = 0;
    int64_t avail = 0;
    if (!ReadStreamPosition(m_playback.pcm, timeNs, avail))
    {
        return;
    }
    // The frames the codec has taken. Only a pointer that moved ends a stall's backoff: the room
    // a start leaves comes without it.
    const int64_t played = m_playback.frames - (static_cast<int64_t>(PCM_PARAMS_BUFFER_SIZE_IN_FRAMES) - avail);
    if (played > 0)
    {
        m_playback.stallShift = 0;
    }
    if (played >= 0 && CarriesLoopback(m_playback))
    {
        m_playback.origin.Observe(timeNs, played);
    }
}

void CHWSoundDriver::FillOutputBlock(int16_t* block)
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
        if (!TakeLoopbackBlock(block))
        {
            memset(block, 0, PCM_PARAMS_EXPECTED_PERIOD_SAMPLES * sizeof(int16_t));
        }
        break;
    default:
        memset(block, 0, PCM_PARAMS_EXPECTED_PERIOD_SAMPLES * sizeof(int16_t));
        break;
    }
}

void CHWSoundDriver::FillTone500Hz(int16_t* block)
{
    // The index carries over, so periods start alternately at entries 0 and 48. A reset by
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
    FillOutputBlock(buffer);

    const int32_t result = WritePlaybackBlock(handle, buffer);
    if (result > 0)
    {
        m_playback.frames += result;
    }
    // Part of a block moves the stream off the block grid.
    if (result != static_cast<int32_t>(PCM_PARAMS_EXPECTED_PERIOD_SAMPLES))
    {
        m_loopbackPlaced = false;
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
    return ERROR_CODE_NO_ERROR;
}

int32_t CHWSoundDriver::WritePlaybackBlock(snd_pcm_t* handle, const int16_t* block)
{
    // The first write since a prepare starts the stream, and a linked capture with it.
    const bool starts = m_playback.frames == 0;
    const int64_t beforeNs = starts ? MonotonicNs() : 0;
    const int32_t result = static_cast<int32_t>(snd_pcm_writei(handle, block, PCM_PARAMS_EXPECTED_PERIOD_SAMPLES));
    if (starts && result > 0)
    {
        ProbeStreamStart(m_playback, beforeNs);
    }
    if (starts && result > 0 && snd_pcm_state(handle) == SND_PCM_STATE_RUNNING && CarriesLoopback(m_playback))
    {
        const int64_t afterNs = MonotonicNs();
        m_playback.origin.Start(beforeNs, afterNs);
        if (m_loopbackLinked.load() && m_loopbackPlaced)
        {
            m_linkedStartBeforeNs.store(beforeNs);
            m_linkedStartNs.store(afterNs);
            m_linkedStartRun.store(m_playback.run);
        }
    }
    return result;
}

CHWSoundDriver::StreamWait CHWSoundDriver::WaitForPollEvent(snd_pcm_t* handle, pollfd* fileDescriptor,
                                                            uint32_t descriptorCount)
{
    return WaitForStream(m_playback, handle, fileDescriptor, descriptorCount);
}

uint32_t CHWSoundDriver::StallTimeout(const Stream& stream)
{
    return STREAM_STALL_TIMEOUT_IN_MS << stream.stallShift;
}

// ---------------------------------------------------------------------------------------------
// A measuring program's hook (HWMeasureHook.h)

namespace
{
void NoteStart(SHWStreamStart& start, int64_t beforeNs, int64_t afterNs, int64_t triggerNs)
{
    if (start.starts.load(std::memory_order_relaxed) == 0U)
    {
        start.beforeNs.store(beforeNs, std::memory_order_relaxed);
        start.afterNs.store(afterNs, std::memory_order_relaxed);
        start.triggerNs.store(triggerNs, std::memory_order_relaxed);
    }
    start.starts.fetch_add(1U, std::memory_order_release);
}
} // namespace

CHWMeasureHook* CHWSoundDriver::AttachedHook() const
{
    // Relaxed: loopcheck pays one plain load. The fence pairs with the attaching release store.
    CHWMeasureHook* const hook = m_measureHook.load(std::memory_order_relaxed);
    if (hook != nullptr)
    {
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return hook;
}

void CHWSoundDriver::ProbeWakeUp(const Stream& stream)
{
    CHWMeasureHook* const hook = AttachedHook();
    if (hook == nullptr)
    {
        return;
    }
    const int64_t wokeNs = MonotonicNs();
    int64_t stampNs = 0;
    int64_t avail = 0;
    if (!ReadStreamPosition(stream.pcm, stampNs, avail))
    {
        return;
    }
    const bool playback = stream.direction == SND_PCM_STREAM_PLAYBACK;
    SHWStreamReading reading {};
    reading.wokeNs = wokeNs;
    reading.stampNs = stampNs;
    reading.position = playback ? stream.frames - (static_cast<int64_t>(PCM_PARAMS_BUFFER_SIZE_IN_FRAMES) - avail)
                                : stream.frames + avail;
    reading.frames = stream.frames;
    reading.start = hook->firstStart[stream.direction].starts.load(std::memory_order_acquire);
    // The loopback's placing is the playback task's own.
    reading.loopbackOffset = playback && m_loopbackPlaced ? static_cast<int32_t>(m_loopbackOffset) : -1;
    reading.linked = m_loopbackLinked.load();
    hook->readings[stream.direction].Push(reading);
}

void CHWSoundDriver::ProbeStreamStart(const Stream& stream, int64_t beforeNs)
{
    CHWMeasureHook* const hook = AttachedHook();
    if (hook == nullptr)
    {
        return;
    }
    const int64_t afterNs = MonotonicNs();
    if (snd_pcm_state(stream.pcm) != SND_PCM_STATE_RUNNING)
    {
        return;
    }
    int64_t triggerNs = 0;
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    if (snd_pcm_status(stream.pcm, status) == 0)
    {
        snd_htimestamp_t trigger {};
        snd_pcm_status_get_trigger_htstamp(status, &trigger);
        triggerNs = static_cast<int64_t>(trigger.tv_sec) * CHWStreamOrigin::NS_PER_SECOND +
                    static_cast<int64_t>(trigger.tv_nsec);
    }
    NoteStart(hook->firstStart[stream.direction], beforeNs, afterNs, triggerNs);
    // A linked start starts the capture on the same frame; its task does not see it happen.
    if (stream.direction == SND_PCM_STREAM_PLAYBACK && m_loopbackLinked.load())
    {
        NoteStart(hook->firstStart[SND_PCM_STREAM_CAPTURE], beforeNs, afterNs, triggerNs);
    }
}

void CHWSoundDriver::ProbeRecovery(const Stream& stream, snd_pcm_state_t state, bool linked)
{
    CHWMeasureHook* const hook = AttachedHook();
    if (hook == nullptr)
    {
        return;
    }
    const bool both = linked && stream.direction == SND_PCM_STREAM_PLAYBACK;
    for (int direction = 0; direction < CHWMeasureHook::STREAMS; ++direction)
    {
        if (direction == stream.direction || both)
        {
            hook->recoveries[direction].fetch_add(1U, std::memory_order_relaxed);
            if (state == SND_PCM_STATE_XRUN)
            {
                hook->xruns[direction].fetch_add(1U, std::memory_order_relaxed);
            }
        }
    }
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

CHWSoundDriver::StreamWait CHWSoundDriver::WaitForStream(Stream& stream, snd_pcm_t* handle, pollfd* fileDescriptor,
                                                         uint32_t descriptorCount)
{
    const bool playback = stream.direction == SND_PCM_STREAM_PLAYBACK;
    const uint16_t ready = playback ? POLLOUT : POLLIN;
    const int64_t stallMs = StallTimeout(stream);
    const int64_t began = MonotonicMilliseconds();
    while (stream.active.load())
    {
        const int32_t woken = poll(fileDescriptor, descriptorCount, POLL_TIMEOUT_VALUE_IN_MS);
        uint16_t returnedEvents = 0;
        if (snd_pcm_poll_descriptors_revents(handle, fileDescriptor, descriptorCount, &returnedEvents) < 0)
        {
            // The stream cannot say what woke the poll; its state says whether there is anything
            // to recover from. A descriptor that keeps waking at once is waited on at the pace of
            // the poll time-out, so that this real-time task never spins on it.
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
            // The capture's error is reported by the read that meets it.
            if (playback)
            {
                m_taskConsole.Print("Poll Error. E = %04X\r\n", static_cast<unsigned int>(returnedEvents));
            }
            return STREAM_WAIT_ERROR;
        }
        else if ((returnedEvents & ready) != 0)
        {
            ProbeWakeUp(stream);
            return STREAM_WAIT_READY;
        }
        // A codec whose clock stopped gives no error, and libasound's blocking transfers would
        // wait for it for ever.
        if (MonotonicMilliseconds() - began >= stallMs)
        {
            return STREAM_WAIT_STALLED;
        }
    }
    return STREAM_WAIT_READY;
}

uint8_t CHWSoundDriver::RecoverStream(Stream& stream, RecoveryCause cause)
{
    const bool playback = stream.direction == SND_PCM_STREAM_PLAYBACK;
    const bool linked = m_loopbackLinked.load();
    if (!playback && linked)
    {
        // The playback task recovers the linked pair; the capture's next pass parks it.
        return ERROR_CODE_NO_ERROR;
    }
    const snd_pcm_state_t state = snd_pcm_state(stream.pcm);
    const bool faulted = state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED;
    const bool stalled = !faulted && cause == RECOVERY_STALLED && state == SND_PCM_STATE_RUNNING;
    if (!faulted && cause == RECOVERY_STALLED && !stalled)
    {
        // It left the running state while the wait gave up on it: the next pass meets it.
        return ERROR_CODE_NO_ERROR;
    }
    if (!faulted && cause == RECOVERY_ERROR_EVENT)
    {
        m_taskConsole.Print("Critical error\r\n");
        return ERROR_CODE_UNDERRUN_UNKNOWN_STATE;
    }
    if (stalled)
    {
        stream.stallShift = static_cast<uint8_t>(std::min<int>(stream.stallShift + 1, STALL_BACKOFF_MAX_SHIFT));
    }
    ProbeRecovery(stream, state, linked);
    // The playback reports the recoveries its wait led to, not those of a failed write; the
    // capture's are silent.
    const bool report = playback && cause != RECOVERY_TRANSFER_FAILED;
    if (report)
    {
        m_taskConsole.Print("Recovery attempt: %d\r\n", static_cast<int>(state));
    }
    bool recovered = false;
    if (playback && linked)
    {
        recovered = RecoverLinkedStreams(state);
    }
    else
    {
        recovered = RecoverOwnStream(stream, state, stalled);
        ForgetPosition(stream);
    }
    if (!recovered)
    {
        return ERROR_CODE_UNABLE_TO_RECOVER;
    }
    if (report)
    {
        m_taskConsole.Print("Recovered? %d\r\n", static_cast<int>(snd_pcm_state(stream.pcm)));
    }
    return ERROR_CODE_NO_ERROR;
}

bool CHWSoundDriver::RecoverOwnStream(Stream& stream, snd_pcm_state_t state, bool stalled)
{
    if (stalled)
    {
        // A running stream is stopped before it is prepared; the next pass starts it.
        return snd_pcm_drop(stream.pcm) >= 0 && snd_pcm_prepare(stream.pcm) >= 0;
    }
    // A resumed stream goes on with what it held before the suspend: for a tone or a recording
    // that is the sound going on, but the loopback would play those blocks stale.
    if (state == SND_PCM_STATE_SUSPENDED && CarriesLoopback(stream))
    {
        if (snd_pcm_prepare(stream.pcm) < 0)
        {
            m_taskConsole.Print("Cannot recover from suspend.\r\n");
            return false;
        }
        return true;
    }
    return AttemptToRecover(stream.pcm, state);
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
        // libasound's plugin layer answers 0 whatever the hardware did: only a stream that left
        // the suspend is back, one still in it is prepared like one whose resume failed.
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
                // would silently never happen.
                const int32_t moved = fcntl(fileDescriptor, F_DUPFD_CLOEXEC, 1);
                (void)close(fileDescriptor);
                fileDescriptor = moved;
            }
            m_captureDataFileDescriptor = fileDescriptor;
            captureDataFileValid = fileDescriptor != ERROR_VALUE;
        }
        (void)COSMutex::UnlockMutex(&m_captureFileMutex);
    }
    const bool taskActive = StartTask(m_capture, HWWRAP_CaptureMicAudioTaskFunctionWrapper);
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
    snd_pcm_t* captureHandle = m_captureFileHandle;
    m_captureParked = false;
    m_captureInLinkedRun = false;
    // The first failure is the cause the task ends with.
    uint8_t endCause = SetUpTask(m_capture);
    // Linked streams are the playback task's to start.
    if (endCause == ERROR_CODE_NO_ERROR && !m_loopbackLinked.load())
    {
        if (!BringToPrepared(captureHandle))
        {
            endCause = ERROR_CODE_UNABLE_TO_START_CAPTURE;
        }
        ForgetPosition(m_capture);
        if (endCause == ERROR_CODE_NO_ERROR && StartCaptureStream(captureHandle) != 0)
        {
            endCause = ERROR_CODE_UNABLE_TO_START_CAPTURE;
        }
    }
    m_capture.phase.store(endCause == ERROR_CODE_NO_ERROR ? TASK_PHASE_RUNNING : TASK_PHASE_ENDED);

    while (m_captureThreadActive.load() && endCause == ERROR_CODE_NO_ERROR)
    {
        if (m_loopbackLinked.load())
        {
            CaptureLinkedPass();
            continue;
        }
        m_captureParked = false;
        m_captureInLinkedRun = false;
        // A recovery leaves the stream prepared. It is started here rather than by the read: a
        // blocking read waits inside libasound with no bound, the task's own wait has one.
        if (snd_pcm_state(captureHandle) == SND_PCM_STATE_PREPARED && StartCaptureStream(captureHandle) < 0)
        {
            endCause = ERROR_CODE_UNABLE_TO_RECOVER;
            break;
        }
        const StreamWait waited = WaitForStream(m_capture, captureHandle, &m_capture.descriptor, 1U);
        if (waited == STREAM_WAIT_STALLED)
        {
            endCause = RecoverStream(m_capture, RECOVERY_STALLED);
            continue;
        }
        if (!m_captureThreadActive.load())
        {
            break;
        }
        (void)ObserveCaptureWakeUp();
        // Ready, or an error that the read meets and reports.
        const uint8_t readErrorCode = ReadInput(captureHandle);
        if (readErrorCode == ERROR_CODE_NO_ERROR)
        {
            m_capture.stallShift = 0;
        }
        else if (readErrorCode == ERROR_CODE_READ_ERROR)
        {
            endCause = RecoverStream(m_capture, RECOVERY_TRANSFER_FAILED);
        }
        else
        {
            // Part of a block: the blocks after it start a grid of their own.
            m_capture.frames = 0;
            ForgetPosition(m_capture);
        }
    }
    EndTask(m_capture, endCause);
}

bool CHWSoundDriver::ObserveCaptureWakeUp()
{
    // Not linked and not the loopback's: no origin to keep, and no linked start to guard.
    if (!m_captureInLinkedRun && !CarriesLoopback(m_capture))
    {
        return true;
    }
    // Read as the wake-up finds it, before the read moves it.
    int64_t timeNs = 0;
    int64_t avail = 0;
    if (!ReadStreamPosition(m_capture.pcm, timeNs, avail))
    {
        return false;
    }
    if (CarriesLoopback(m_capture))
    {
        if (m_captureInLinkedRun && !m_captureSeeded)
        {
            // The linked start's time first: readings dated before it are stale.
            if (m_linkedStartRun.load() != m_capture.run)
            {
                return true;
            }
            m_capture.origin.Start(m_linkedStartBeforeNs.load(), m_linkedStartNs.load());
            m_captureSeeded = true;
        }
        m_capture.origin.Observe(timeNs, m_capture.frames + avail);
        PublishCaptureOrigin();
    }
    return true;
}

void CHWSoundDriver::PublishCaptureOrigin()
{
    // The run goes out of date first, so that a reader that finds the same run on both sides of
    // the origin has the origin of that run.
    m_captureOriginRun.store(NO_RUN);
    m_captureOriginNs.store(m_capture.origin.OriginNs());
    m_captureOriginRun.store(m_capture.run);
}

uint8_t CHWSoundDriver::ReadInput(snd_pcm_t* handle)
{
    int16_t buffer[PCM_PARAMS_EXPECTED_PERIOD_SAMPLES];
    const int64_t firstFrame = m_capture.frames;
    const int32_t result = static_cast<int32_t>(snd_pcm_readi(handle, buffer, PCM_PARAMS_EXPECTED_PERIOD_SAMPLES));
    if (result > 0)
    {
        m_capture.frames += result;
    }
    if (result < 0)
    {
        return ERROR_CODE_READ_ERROR;
    }
    if (result != static_cast<int32_t>(PCM_PARAMS_EXPECTED_PERIOD_SAMPLES))
    {
        return ERROR_CODE_NOT_ALL_FRAMES_READ;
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
        // A linked run that started again without this task seeing it stop: the block may be of
        // either run, and is not stored.
        if (!m_captureInLinkedRun || m_runCounter.load() == m_capture.run)
        {
            m_loopbackRing.StoreBlock(buffer, m_capture.run, firstFrame);
        }
        break;
    default:
        break;
    }
    return ERROR_CODE_NO_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Loopback: the streams' side. The slots' bookkeeping is CHWLoopbackRing's (HWLoopbackRing.h);
// how the two tasks meet is in doc/latency.md.

int64_t CHWSoundDriver::MonotonicNs()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * CHWStreamOrigin::NS_PER_SECOND + static_cast<int64_t>(now.tv_nsec);
}

int32_t CHWSoundDriver::StartCaptureStream(snd_pcm_t* handle)
{
    const int64_t beforeNs = MonotonicNs();
    const int32_t result = snd_pcm_start(handle);
    if (result == 0)
    {
        m_capture.origin.Start(beforeNs, MonotonicNs());
        PublishCaptureOrigin();
        ProbeStreamStart(m_capture, beforeNs);
    }
    return result;
}

bool CHWSoundDriver::ReadStreamPosition(snd_pcm_t* handle, int64_t& timeNs, int64_t& avail)
{
    // The frames ready and the time they were ready at; the time of the call where the device
    // dates nothing.
    snd_pcm_uframes_t ready = 0;
    snd_htimestamp_t stamp {};
    if (snd_pcm_htimestamp(handle, &ready, &stamp) != 0)
    {
        return false;
    }
    if (stamp.tv_sec == 0 && stamp.tv_nsec == 0)
    {
        (void)clock_gettime(CLOCK_MONOTONIC, &stamp);
    }
    // Only a running stream's position says where it is: one that stopped keeps the position it
    // stopped at while the clock goes on.
    if (snd_pcm_state(handle) != SND_PCM_STATE_RUNNING)
    {
        return false;
    }
    timeNs = static_cast<int64_t>(stamp.tv_sec) * CHWStreamOrigin::NS_PER_SECOND + static_cast<int64_t>(stamp.tv_nsec);
    avail = static_cast<int64_t>(ready);
    return true;
}

bool CHWSoundDriver::PrepareLoopbackPass(snd_pcm_t* handle)
{
    if (m_playbackType.load() != PLAYBACK_TYPE_MIC_AUDIO)
    {
        // A tone or silence: the capture task goes back to its own stream.
        if (m_loopbackLinked.load())
        {
            UnlinkLoopbackStreams(handle);
        }
        return true;
    }
    const bool freshGeneration = m_loopbackRing.BeginPlaybackPass();
    // Linked streams need the capture task to read theirs: without it the capture would over-run
    // and stop the playback with it, over and over.
    const uint8_t capturePhase = m_capture.phase.load();
    const bool captureTaskUp = capturePhase == TASK_PHASE_SETTING_UP || capturePhase == TASK_PHASE_RUNNING;
    if (m_loopbackLinked.load() && !captureTaskUp)
    {
        UnlinkLoopbackStreams(handle);
        m_linkRefused = false;
        return true;
    }
    if (freshGeneration || (!m_loopbackLinked.load() && !m_linkRefused && captureTaskUp))
    {
        // Started, or selected again: both streams start afresh, linked where the device allows.
        LinkLoopbackStreams(handle);
        m_loopbackPlaced = false;
        m_loopbackRestartDue = m_loopbackLinked.load();
        m_loopbackRestartReport = false;
        m_loopbackMissing = 0;
        m_loopbackMissingLimit = LOOPBACK_MISSING_PASSES;
    }
    if (!m_loopbackRestartDue)
    {
        return true;
    }
    m_loopbackRestartDue = false;
    if (!m_loopbackLinked.load())
    {
        // Not linked: placed again against the capture as it runs now.
        m_loopbackPlaced = false;
        return true;
    }
    if (m_loopbackRestartReport)
    {
        return RecoverStream(m_playback, RECOVERY_MOVED_APART) == ERROR_CODE_NO_ERROR;
    }
    return RecoverLinkedStreams(snd_pcm_state(handle));
}

void CHWSoundDriver::LinkLoopbackStreams(snd_pcm_t* handle)
{
    const uint8_t capturePhase = m_capture.phase.load();
    if (m_linkRefused || (capturePhase != TASK_PHASE_SETTING_UP && capturePhase != TASK_PHASE_RUNNING))
    {
        return;
    }
    // The capture task leaves its stream alone first: from the link on, a start or a prepare of
    // it acts on both.
    m_loopbackLinked.store(true);
    WaitForCaptureParked();
    // The kernel links two streams only in the same state: both stopped. The capture task is
    // parked and leaves its stream alone meanwhile.
    (void)snd_pcm_drop(handle);
    (void)snd_pcm_drop(m_captureFileHandle);
    int result = snd_pcm_link(handle, m_captureFileHandle);
    if (result != 0 && result != -EALREADY)
    {
        result = LinkKernelStreams(handle);
    }
    if (result != 0 && result != -EALREADY)
    {
        // Each task starts its own stream again, from prepared.
        (void)snd_pcm_prepare(m_captureFileHandle);
        (void)snd_pcm_prepare(handle);
        m_playback.frames = 0;
        m_playback.origin.Reset();
        m_linkRefused = true;
        m_loopbackLinked.store(false);
    }
}

namespace
{
// The kernel's own link of two PCM substreams (sound/core/pcm_native.c), as pcm_hw asks for it.
const unsigned long PCM_IOCTL_LINK = _IOW('A', 0x60, int);
const unsigned long PCM_IOCTL_UNLINK = _IO('A', 0x61);
const unsigned int ALSA_CHARACTER_MAJOR = 116;

// The PCM's one descriptor when it is a kernel PCM device's own file, else -1.
int KernelPcmDescriptor(snd_pcm_t* handle)
{
    pollfd descriptor {};
    struct stat status
    {
    };
    if (snd_pcm_poll_descriptors_count(handle) != 1 || snd_pcm_poll_descriptors(handle, &descriptor, 1U) != 1 ||
        fstat(descriptor.fd, &status) != 0 || !S_ISCHR(status.st_mode) || major(status.st_rdev) != ALSA_CHARACTER_MAJOR)
    {
        return -1;
    }
    return descriptor.fd;
}
} // namespace

int CHWSoundDriver::LinkKernelStreams(snd_pcm_t* handle)
{
    // libasound 1.2.8 cannot link two plug handles over hw (snd_pcm_hw_link_slaves finds a plug
    // where it wants a hw master and answers -EINVAL), though the kernel links the substreams
    // beneath them. Where both descriptors are kernel PCM devices, they are linked directly.
    const int playbackFd = KernelPcmDescriptor(handle);
    const int captureFd = KernelPcmDescriptor(m_captureFileHandle);
    if (playbackFd < 0 || captureFd < 0)
    {
        return -EINVAL;
    }
    if (ioctl(playbackFd, PCM_IOCTL_LINK, captureFd) != 0)
    {
        return -errno;
    }
    m_kernelLinkFd = playbackFd;
    return 0;
}

void CHWSoundDriver::UnlinkLoopbackStreams(snd_pcm_t* handle)
{
    // Unlinked the way it was linked: snd_pcm_unlink through plug would ask pcm_hw with the
    // plug's handle.
    if (m_kernelLinkFd >= 0)
    {
        (void)ioctl(m_kernelLinkFd, PCM_IOCTL_UNLINK);
        m_kernelLinkFd = -1;
    }
    else
    {
        (void)snd_pcm_unlink(handle);
    }
    m_loopbackLinked.store(false);
    m_loopbackPlaced = false;
}

bool CHWSoundDriver::RecoverLinkedStreams(snd_pcm_state_t state)
{
    const bool faulted = state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED;
    if (!faulted && state != SND_PCM_STATE_PREPARED && state != SND_PCM_STATE_SETUP && state != SND_PCM_STATE_RUNNING)
    {
        return false;
    }
    // Streams that run or wait to start (a stall, a start the other stream refused) are stopped
    // first; one drop stops both. A suspended pair is prepared, not resumed: it would play what
    // it held before the suspend.
    if (!faulted)
    {
        (void)snd_pcm_drop(m_playbackFileHandle);
    }
    // The capture task leaves the run before the prepare.
    WaitForCaptureParked();
    if (snd_pcm_prepare(m_playbackFileHandle) < 0)
    {
        if (faulted)
        {
            m_taskConsole.Print(state == SND_PCM_STATE_XRUN ? "Cannot recover from underrun\r\n"
                                                            : "Cannot recover from suspend.\r\n");
        }
        return false;
    }
    PlaceLinkedLoopback();
    return true;
}

void CHWSoundDriver::WaitForCaptureParked()
{
    // Bounded: a capture task held up for longer meets the new run when it comes back, sees that
    // it started without it, and waits for the next. A capture task still in its set-up is waited
    // for too: it starts its stream only when it finds the streams not linked.
    for (uint32_t waited = 0; waited < CAPTURE_PARK_TIMEOUT_IN_MS; ++waited)
    {
        const uint8_t phase = m_capture.phase.load();
        const bool parked = phase == TASK_PHASE_RUNNING && m_captureLeftRun.load() == m_runCounter.load();
        if (parked || (phase != TASK_PHASE_RUNNING && phase != TASK_PHASE_SETTING_UP))
        {
            return;
        }
        COSTask::TaskSleep(1U);
    }
}

void CHWSoundDriver::PlaceLinkedLoopback()
{
    // The next write starts both streams on one frame: playback frame n carries capture frame
    // n - LOOPBACK_LATENCY_IN_FRAMES.
    m_playback.run = m_runCounter.fetch_add(1U) + 1U;
    m_playback.frames = 0;
    m_playback.origin.Reset();
    m_loopbackOffset = LOOPBACK_LATENCY_IN_FRAMES;
    m_loopbackPlaced = true;
    m_loopbackMissing = 0;
}

bool CHWSoundDriver::ReadCaptureOrigin(int64_t& originNs) const
{
    const uint32_t run = m_captureOriginRun.load();
    originNs = m_captureOriginNs.load();
    return run != NO_RUN && run == m_captureOriginRun.load() && run == m_playback.run;
}

bool CHWSoundDriver::TakeLoopbackBlock(int16_t* block)
{
    if (!m_loopbackPlaced && !m_loopbackLinked.load())
    {
        // Not linked: placed once from the two streams' origins, inside the window.
        const uint32_t run = m_captureOriginRun.load();
        if (run == NO_RUN || !m_playback.origin.Known())
        {
            return false;
        }
        m_playback.run = run;
        int64_t captureOriginNs = 0;
        if (!ReadCaptureOrigin(captureOriginNs))
        {
            return false;
        }
        const int64_t apart = CHWStreamOrigin::FramesOfNs(m_playback.origin.OriginNs() - captureOriginNs);
        const int64_t period = PCM_PARAMS_PERIOD_SIZE_IN_FRAMES;
        // The largest whole number of periods that keeps the latency at or below the design's.
        const int64_t room = LOOPBACK_LATENCY_IN_FRAMES - apart - (m_playback.frames % period);
        m_loopbackOffset =
            (room >= 0 ? room / period : -((-room + period - 1) / period)) * period + (m_playback.frames % period);
        m_loopbackPlaced = true;
        m_loopbackMissing = 0;
    }
    if (!m_loopbackPlaced)
    {
        return false;
    }
    if (!CheckLoopbackLatency())
    {
        return false;
    }
    const int64_t wanted = m_playback.frames - m_loopbackOffset;
    if (wanted < 0)
    {
        return false;
    }
    if (m_loopbackRing.TakeBlock(m_playback.run, wanted, block))
    {
        m_loopbackMissing = 0;
        m_loopbackMissingLimit = LOOPBACK_MISSING_PASSES;
        return true;
    }
    // Both streams run and the block is not there: they moved apart without an error.
    if (m_captureType.load() == CAPTURE_TYPE_BUFFER && ++m_loopbackMissing >= m_loopbackMissingLimit)
    {
        m_loopbackMissing = 0;
        m_loopbackMissingLimit =
            std::min(m_loopbackMissingLimit * 2U, LOOPBACK_MISSING_PASSES << STALL_BACKOFF_MAX_SHIFT);
        m_loopbackRestartDue = true;
        m_loopbackRestartReport = true;
    }
    return false;
}

bool CHWSoundDriver::CheckLoopbackLatency()
{
    int64_t captureOriginNs = 0;
    if (!m_playback.origin.Known() || !ReadCaptureOrigin(captureOriginNs))
    {
        // The capture of another run (not linked: it started again on its own): placed again.
        if (!m_loopbackLinked.load() && m_captureOriginRun.load() != m_playback.run &&
            m_captureOriginRun.load() != NO_RUN)
        {
            m_loopbackPlaced = false;
            return false;
        }
        return true;
    }
    const int64_t latency =
        m_loopbackOffset + CHWStreamOrigin::FramesOfNs(m_playback.origin.OriginNs() - captureOriginNs);
    const int64_t period = PCM_PARAMS_PERIOD_SIZE_IN_FRAMES;
    const bool high = latency > LOOPBACK_LATENCY_IN_FRAMES + LOOPBACK_SLIP_MARGIN_IN_FRAMES;
    const bool low = latency < LOOPBACK_LATENCY_MIN_IN_FRAMES - LOOPBACK_SLIP_MARGIN_IN_FRAMES;
    if (!high && !low)
    {
        return true;
    }
    const bool far = latency > LOOPBACK_LATENCY_IN_FRAMES + LOOPBACK_RESTART_MARGIN_IN_FRAMES ||
                     latency < LOOPBACK_LATENCY_MIN_IN_FRAMES - LOOPBACK_RESTART_MARGIN_IN_FRAMES;
    if (far)
    {
        // Moved by more than a drift: a clock that stood for a while. Started again.
        m_loopbackRestartDue = true;
        m_loopbackRestartReport = true;
        m_loopbackPlaced = m_loopbackLinked.load();
        return false;
    }
    // Two crystals: a whole period dropped, or a period of silence, never a torn block.
    if (high)
    {
        m_loopbackOffset -= period;
        return true;
    }
    m_loopbackOffset += period;
    return false;
}

void CHWSoundDriver::CaptureLinkedPass()
{
    snd_pcm_t* handle = m_captureFileHandle;
    if (!m_captureParked && !m_captureInLinkedRun)
    {
        // Just linked: this stream is the playback task's to start from now on.
        ParkCapture();
    }
    if (m_captureParked)
    {
        // Waits for the next run: the playback sets its number while both streams are stopped, then
        // starts them. A run that stopped before this task joined it, or that this task was too late
        // for, is passed over: the playback starts another once its blocks stay missing.
        const uint32_t run = m_runCounter.load();
        const uint32_t left = m_captureLeftRun.load();
        const snd_pcm_state_t state = snd_pcm_state(handle);
        if (run == left + 1U && state == SND_PCM_STATE_RUNNING)
        {
            m_captureParked = false;
            m_captureInLinkedRun = true;
            m_capture.run = run;
            m_capture.frames = 0;
            m_capture.origin.Reset();
            m_captureSeeded = false;
            m_captureOriginRun.store(NO_RUN);
            return;
        }
        if (run != left && (run != left + 1U || (state != SND_PCM_STATE_PREPARED && state != SND_PCM_STATE_RUNNING)))
        {
            m_captureLeftRun.store(run);
        }
        COSTask::TaskSleep(1U);
        return;
    }
    const StreamWait waited = WaitForStream(m_capture, handle, &m_capture.descriptor, 1U);
    if (!m_captureThreadActive.load() || waited == STREAM_WAIT_STALLED)
    {
        // A stalled clock is the playback's to act on: its blocks go missing.
        return;
    }
    // A read of a linked stream that does not run would start both: only the playback does that.
    if (waited == STREAM_WAIT_ERROR || !ObserveCaptureWakeUp())
    {
        ParkCapture();
        return;
    }
    if (ReadInput(handle) != ERROR_CODE_NO_ERROR || m_runCounter.load() != m_capture.run)
    {
        ParkCapture();
    }
}

void CHWSoundDriver::ParkCapture()
{
    m_captureParked = true;
    m_captureInLinkedRun = false;
    m_captureOriginRun.store(NO_RUN);
    m_captureLeftRun.store(m_runCounter.load());
}

// ---------------------------------------------------------------------------------------------
// Loopback test

bool CHWSoundDriver::StartLoopbackTest()
{
    // Tasks told to stop may still be in their last pass over the slots and indices: they leave
    // before the reset, or a stale block lands in the fresh slots.
    if (!ReclaimStoppedTask(m_playback) || !ReclaimStoppedTask(m_capture))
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

    const bool playbackCreated = StartTask(m_playback, HWWRAP_PlaybackTaskFunctionWrapper);
    const bool captureCreated = StartTask(m_capture, HWWRAP_CaptureMicAudioTaskFunctionWrapper);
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
