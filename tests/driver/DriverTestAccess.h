/*
 * Lets tests read the driver's internal state and call its internal operations through static
 * functions, so the class keeps nothing of its own. Results come back as the driver gives them,
 * and what a call changes is changed in the driver itself. Reaching private members depends on the
 * driver naming this class as a friend, so the two names must stay in step.
 */
#ifndef TESTS_DRIVER_DRIVERTESTACCESS_H
#define TESTS_DRIVER_DRIVERTESTACCESS_H

#include "HW/HWSoundDriver.h"

#include <cstdint>

// The driver's private state as the tests need to see it. Forwarders only: no logic here.
class CHWSoundDriverTestAccess
{
public:
    // The stream and mixer handles are lent, not handed over: the driver still owns them, and a
    // copy kept after it closes one is stale.
    static snd_pcm_t* PlaybackStream(const CHWSoundDriver& driver) { return driver.m_playbackFileHandle; }
    static snd_pcm_t* CaptureStream(const CHWSoundDriver& driver) { return driver.m_captureFileHandle; }
    static snd_mixer_t* Mixer(const CHWSoundDriver& driver) { return driver.m_mixerFileHandle; }

    // Mixer operations.
    static uint8_t SetPlaybackVolume(CHWSoundDriver& driver, uint8_t value) { return driver.SetPlaybackVolume(value); }
    // The reading arrives through the pointer; the returned byte is the driver's own result for
    // the call and has to be checked separately.
    static uint8_t GetPlaybackVolume(CHWSoundDriver& driver, uint8_t* value) { return driver.GetPlaybackVolume(value); }
    static uint8_t SetCaptureVolume(CHWSoundDriver& driver, uint8_t value) { return driver.SetCaptureVolume(value); }
    static uint8_t GetCaptureVolume(CHWSoundDriver& driver, uint8_t* value) { return driver.GetCaptureVolume(value); }
    // Left and right select the PGA mixer; both pairs of functions work on a Mic3R switch.
    static uint8_t SetLeftSwitch(CHWSoundDriver& driver, uint8_t value)
    {
        return driver.SetLeftPGAMixerMic3RSwitch(value);
    }
    static uint8_t GetLeftSwitch(CHWSoundDriver& driver, uint8_t* value)
    {
        return driver.GetLeftPGAMixerMic3RSwitch(value);
    }
    static uint8_t SetRightSwitch(CHWSoundDriver& driver, uint8_t value)
    {
        return driver.SetRightPGAMixerMic3RSwitch(value);
    }
    static uint8_t GetRightSwitch(CHWSoundDriver& driver, uint8_t* value)
    {
        return driver.GetRightPGAMixerMic3RSwitch(value);
    }
    static void PrintControlElements(CHWSoundDriver& driver, const char* filename)
    {
        driver.PrintControlElements(filename);
    }

    // Task state.
    static bool PlaybackActive(const CHWSoundDriver& driver) { return driver.m_playbackThreadActive.load(); }
    // Each of these loads is a snapshot of one atomic. Two calls in a row can straddle a change
    // made by a running task, so a pair of values need not belong together.
    static bool CaptureActive(const CHWSoundDriver& driver) { return driver.m_captureThreadActive.load(); }
    static uint8_t PlaybackType(const CHWSoundDriver& driver) { return driver.m_playbackType.load(); }
    static uint8_t CaptureType(const CHWSoundDriver& driver) { return driver.m_captureType.load(); }
    static COSTask::OSTaskHandle PlaybackThread(const CHWSoundDriver& driver) { return driver.m_playbackThreadHandle; }
    static COSTask::OSTaskHandle CaptureThread(const CHWSoundDriver& driver) { return driver.m_captureThreadHandle; }
    // The driver's function is static and is handed the playback record alone, so no capture
    // counterpart is run along with it.
    static void ReclaimStoppedPlaybackTask(CHWSoundDriver& driver)
    {
        CHWSoundDriver::ReclaimStoppedTask(driver.m_playback);
    }
    // The end cause is kept in the per-stream record, unlike the active flag and the type, which
    // are members of the driver itself.
    static uint8_t PlaybackEndCause(const CHWSoundDriver& driver) { return driver.m_playback.endCause.load(); }
    static uint8_t CaptureEndCause(const CHWSoundDriver& driver) { return driver.m_capture.endCause.load(); }
    // The state is the caller's argument and is not compared with the handle here, so a test can
    // present a state the stream is not in.
    static bool AttemptToRecover(CHWSoundDriver& driver, snd_pcm_t* handle, snd_pcm_state_t state)
    {
        return driver.AttemptToRecover(handle, state);
    }

    // A reading of a stream's position: false when the stream gives none.
    static bool ReadStreamPosition(snd_pcm_t* handle)
    {
        // Both outputs are discarded, since only the success of the reading is reported. No driver
        // object is needed, just the stream handle.
        int64_t time = 0;
        int64_t avail = 0;
        return CHWSoundDriver::ReadStreamPosition(handle, time, avail);
    }

    // Circular buffer and capture file (read only while no task uses them).
    static int16_t* Slot(CHWSoundDriver& driver, unsigned slot) { return driver.m_captureCircularBuffer[slot]; }
    static uint8_t CaptureIndex(const CHWSoundDriver& driver) { return driver.m_currentCaptureIndex.load(); }
    static uint8_t PlaybackIndex(const CHWSoundDriver& driver) { return driver.m_currentPlaybackIndex.load(); }
    static uint8_t ToneIndex(const CHWSoundDriver& driver) { return driver.m_tone500HzPlaybackIndex.load(); }
    // Read without an explicit load, unlike the three indices above. The descriptor stays the
    // driver's, so a test should not close it.
    static int32_t CaptureFileDescriptor(const CHWSoundDriver& driver) { return driver.m_captureDataFileDescriptor; }

    // The tone tables the playback task plays from.
    static const int16_t* Tone500Hz() { return CHWSoundDriver::m_sineWave500Hz; }
    // The tables belong to the class, not to one driver object. The bare pointer carries no
    // length, so the caller must know how many samples it may read.
    static const int16_t* Tone1000Hz() { return CHWSoundDriver::m_sineWave1000Hz; }
};

#endif // TESTS_DRIVER_DRIVERTESTACCESS_H
