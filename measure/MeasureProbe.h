#ifndef MEASURE_MEASUREPROBE_H
#define MEASURE_MEASUREPROBE_H

#include "HW/HWMeasureHook.h"
#include "HW/HWSoundDriver.h"

#include <alsa/asoundlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// loopcheck-measure's view into the driver (a friend of CHWSoundDriver): its hook attached to the
// tasks (HW/HWMeasureHook.h), the readings they record, the mixer handle, the tasks' state and the
// figures the driver is built on. Used from the program's main thread only.
class CMeasureProbe
{
public:
    static constexpr int PLAYBACK = SND_PCM_STREAM_PLAYBACK;
    static constexpr int CAPTURE = SND_PCM_STREAM_CAPTURE;

    // What a task came to, as the driver's start calls leave it.
    enum class Task
    {
        NOT_CREATED, // never created since the last stop: no thread (real-time refused)
        SETTING_UP,
        RUNNING,
        ENDED // its set-up or its loop failed; EndCause says why
    };

    struct Start
    {
        int64_t beforeNs;  // the call that started the stream began then,
        int64_t afterNs;   // and had returned by then
        int64_t triggerNs; // the device's trigger time, 0 when it gives none
        uint32_t starts;   // how many times the stream started
    };

    explicit CMeasureProbe(CHWSoundDriver& driver);
    ~CMeasureProbe();
    CMeasureProbe(const CMeasureProbe&) = delete;
    CMeasureProbe& operator=(const CMeasureProbe&) = delete;

    // Attached and detached while no task runs (after Initialize, after the tasks have left); the
    // destructor detaches.
    void Attach();
    void Detach();

    // Moves the readings the tasks recorded since the last call into Readings().
    void Collect();
    const std::vector<SHWStreamReading>& Readings(int stream) const { return m_readings[stream]; }
    // Readings lost to a full ring (the main thread was held up for seconds).
    uint32_t Dropped(int stream) const;
    uint32_t Xruns(int stream) const;
    uint32_t Recoveries(int stream) const;
    Start FirstStart(int stream) const;

    Task TaskState(int stream) const;
    // The error code the task ended with (CHWSoundDriver::ErrorCodes).
    uint8_t EndCause(int stream) const;
    // Waits until the task has left its set-up, at most `timeoutMs`; its state then.
    Task WaitForTask(int stream, uint32_t timeoutMs) const;
    // After StopSoundTask: waits (bounded) until both tasks have left; false when one is stuck.
    bool WaitForTasksToLeave();
    // Whether StartCaptureTask had the capture file open.
    bool CaptureFileOpen() const;

    snd_mixer_t* Mixer() const { return m_driver.m_mixerFileHandle; }

    // The driver's fixed figures and names.
    static constexpr int64_t Rate() { return CHWSoundDriver::PCM_PARAMS_SAMPLING_RATE; }
    static constexpr int64_t PeriodFrames() { return CHWSoundDriver::PCM_PARAMS_PERIOD_SIZE_IN_FRAMES; }
    static constexpr int64_t BufferFrames() { return CHWSoundDriver::PCM_PARAMS_BUFFER_SIZE_IN_FRAMES; }
    static constexpr int64_t LoopbackLatencyFrames() { return CHWSoundDriver::LOOPBACK_LATENCY_IN_FRAMES; }
    static constexpr int64_t LoopbackMinLatencyFrames() { return CHWSoundDriver::LOOPBACK_LATENCY_MIN_IN_FRAMES; }
    static const std::string& CaptureFileName() { return CHWSoundDriver::CAPTURE_DATA_FILE_NAME; }
    static const std::string& MixerDeviceName() { return CHWSoundDriver::DEFAULT_HCTL_NAME; }
    static const int16_t* Tone500Hz() { return CHWSoundDriver::m_sineWave500Hz; }
    static constexpr int Tone500HzLength() { return CHWSoundDriver::SAMPLES_FOR_500_HZ_SINE_WAVE; }

    // The four controls the tasks set, in the driver's order.
    struct Control
    {
        const std::string* name;
        bool volume;   // a volume: both channels; else a switch, driven with the playback-switch calls
        bool playback; // a volume's direction: playback (PCM) or capture (PGA)
    };
    static std::vector<Control> Controls();

private:
    const CHWSoundDriver::Stream& StreamOf(int stream) const;

    CHWSoundDriver& m_driver;
    std::unique_ptr<CHWMeasureHook> m_hook;
    std::vector<SHWStreamReading> m_readings[CHWMeasureHook::STREAMS];
    bool m_attached = false;
};

#endif // MEASURE_MEASUREPROBE_H
