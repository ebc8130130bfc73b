#ifndef HW_HWSOUNDDRIVER_H
#define HW_HWSOUNDDRIVER_H

#include "HW/HWLoopbackPlacement.h"
#include "HW/HWLoopbackRing.h"
#include "HW/HWLoopbackSlot.h"
#include "HW/HWStreamClock.h"
#include "HW/HWTaskConsole.h"
#include "OS/OSDefines.h"
#include "OS/OSMutex.h"
#include "OS/OSTask.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <string>

// The sound driver: both PCM streams of the "default" device, the codec's mixer on "hw:0",
// the capture data file and the two real-time tasks that move the audio.
class CHWSoundDriver
{
public:
    enum ErrorCodes : uint8_t
    {
        ERROR_CODE_INITIAL_VALUE = 0,
        ERROR_CODE_NO_ERROR = ERROR_CODE_INITIAL_VALUE,
        ERROR_CODE_UNABLE_TO_FILL_PARMS,
        ERROR_CODE_UNABLE_TO_SET_ACCESS_TYPE,
        ERROR_CODE_UNABLE_TO_SET_FORMAT_TYPE,
        ERROR_CODE_UNABLE_TO_SET_SAMPLING_RATE,
        ERROR_CODE_UNABLE_TO_SET_NUMBER_OF_CHANNELS,
        ERROR_CODE_UNABLE_TO_SET_BUFFER_TIME,
        ERROR_CODE_UNABLE_TO_GET_BUFFER_SIZE,
        ERROR_CODE_UNABLE_TO_SET_PERIOD_TIME,
        ERROR_CODE_UNABLE_TO_GET_PERIOD_SIZE,
        ERROR_CODE_UNABLE_TO_SET_PARAMETERS,
        ERROR_CODE_UNABLE_TO_OPEN_PLAYBACK_DEVICE,
        ERROR_CODE_UNABLE_TO_OPEN_CAPTURE_DEVICE,
        ERROR_CODE_UNABLE_TO_OPEN_MIXER_DEVICE,
        ERROR_CODE_WRITE_ERROR,
        ERROR_CODE_NOT_ALL_FRAMES_WRITTEN,
        ERROR_CODE_READ_ERROR,
        ERROR_CODE_NOT_ALL_FRAMES_READ,
        ERROR_CODE_TOO_MANY_POLL_DESCRIPTORS,
        ERROR_CODE_UNABLE_TO_GET_POLL_DESCRIPTORS,
        ERROR_CODE_UNABLE_TO_START_CAPTURE,
        ERROR_CODE_UNABLE_TO_OPEN_CAPTURE_DATA_FILE,
        ERROR_CODE_UNABLE_TO_RECOVER,
        ERROR_CODE_UNDERRUN_UNKNOWN_STATE,
        ERROR_CODE_UNABLE_TO_ATTACH_MIXER,
        ERROR_CODE_UNABLE_TO_REGISTER_MIXER,
        ERROR_CODE_UNABLE_TO_LOAD_MIXER,
        ERROR_CODE_UNABLE_TO_FIND_CONTROL_ELEMENT,
        ERROR_CODE_UNABLE_TO_GET_CONTROL_VALUE,
        ERROR_CODE_UNABLE_TO_SET_CONTROL_VALUE,
        ERROR_CODE_UNABLE_TO_CREATE_CAPTURE_FILE_MUTEX,
        ERROR_CODE_MAX_VALUE
    };

    enum PlaybackType : uint8_t
    {
        PLAYBACK_TYPE_INITIAL_VALUE = 0,
        PLAYBACK_TYPE_SILENCE = PLAYBACK_TYPE_INITIAL_VALUE,
        PLAYBACK_TYPE_500_HZ_TONE,
        PLAYBACK_TYPE_1000_HZ_TONE,
        PLAYBACK_TYPE_MIC_AUDIO,
        PLAYBACK_TYPE_MAX_VALUE
    };

    enum CaptureType : uint8_t
    {
        CAPTURE_TYPE_INITIAL_VALUE = 0,
        CAPTURE_TYPE_NONE = CAPTURE_TYPE_INITIAL_VALUE,
        CAPTURE_TYPE_FILE,
        CAPTURE_TYPE_BUFFER,
        CAPTURE_TYPE_MAX_VALUE
    };

    static const uint8_t SAMPLES_FOR_500_HZ_SINE_WAVE = 96;
    static const uint8_t SAMPLES_FOR_1000_HZ_SINE_WAVE = 48;

    CHWSoundDriver();
    ~CHWSoundDriver() = default;

    uint8_t Initialize();
    void Cleanup();
    bool StartPlaybackTask(uint8_t playbackType);
    bool StartCaptureTask();
    bool StopMicCapture();
    void StopSoundTask();
    bool StartLoopbackTest();
    bool StopLoopbackTest();
    void PlaybackTaskFunction();
    void CaptureTaskFunction();
    std::string GetErrorCodeString(uint8_t errorEnum);

private:
    // Grants the test suite access to the private operations; nothing in the program uses it.
    friend class CHWSoundDriverTestAccess;

    static const uint8_t THREAD_PRIORITY = 80;
    static const snd_pcm_access_t PCM_PARAMS_ACCESS_TYPE = SND_PCM_ACCESS_RW_INTERLEAVED;
    static const snd_pcm_format_t PCM_PARAMS_FORMAT_TYPE = SND_PCM_FORMAT_S16_LE;
    static const uint32_t PCM_PARAMS_SAMPLING_RATE = 48000;
    static const uint8_t PCM_PARAMS_NUMBER_OF_CHANNELS = 1;
    static const uint32_t PCM_PARAMS_PERIOD_TIME_MS = 5;
    // The period, from which every other figure of it follows: 240 frames, one block.
    static const uint32_t PCM_PARAMS_PERIOD_SIZE_IN_FRAMES =
        PCM_PARAMS_SAMPLING_RATE * PCM_PARAMS_PERIOD_TIME_MS / 1000U;
    static const uint32_t PCM_PARAMS_BUFFER_SIZE_IN_FRAMES = 2U * PCM_PARAMS_PERIOD_SIZE_IN_FRAMES;
    static const uint32_t PCM_PARAMS_EXPECTED_PERIOD_SAMPLES =
        PCM_PARAMS_PERIOD_SIZE_IN_FRAMES * PCM_PARAMS_NUMBER_OF_CHANNELS;
    static const uint8_t DEFAULT_PLAYBACK_VOLUME = 127;
    static const uint8_t DEFAULT_CAPTURE_VOLUME = 90;
    static const int32_t POLL_TIMEOUT_VALUE_IN_MS = 10;
    // The ring's shape is CHWLoopbackRing's: three slots of one period each.
    static const uint8_t CIRCULAR_BUFFER_NUM_BUFFERS = CHWLoopbackRing::SLOT_COUNT;
    static const uint8_t CIRCULAR_BUFFER_CAPTURE_STARTING_INDEX = CHWLoopbackRing::CAPTURE_STARTING_SLOT;
    static const uint8_t CIRCULAR_BUFFER_PLAYBACK_STARTING_INDEX = CHWLoopbackRing::PLAYBACK_STARTING_SLOT;
    static_assert(PCM_PARAMS_EXPECTED_PERIOD_SAMPLES == CHWLoopbackRing::BLOCK_SAMPLES, "a slot holds one period");
    // How long a task waits for its running stream to move before it takes the stream as stalled
    // (a codec whose clock stopped: no error, no progress) and starts it afresh. Ten periods: far
    // longer than any wake-up a running codec is late by, short enough to hear the restart.
    static const uint32_t STREAM_STALL_TIMEOUT_IN_MS = 10U * PCM_PARAMS_PERIOD_TIME_MS;
    // Waits that must find room after a stall's restart before the playback stream's place is
    // measured again (see m_playbackWaitsSinceStall).
    static const uint8_t PLAYBACK_WAITS_TO_PROVE_PROGRESS = 2;
    // How long a start or a cleanup waits for a task told to stop to leave. A task notices its
    // flag within a poll time-out, or within the one-second sleep of a resume that is retried.
    static const uint32_t TASK_STOP_TIMEOUT_IN_MS = 3000;
    // How long StartLoopbackTest waits for both tasks to get through their set-up.
    static const uint32_t TASK_SET_UP_TIMEOUT_IN_MS = 5000;

    static const std::string DEFAULT_HCTL_NAME;
    static const std::string PLAYBACK_VOLUME_CONTROL_NAME;
    static const std::string CAPTURE_VOLUME_CONTROL_NAME;
    static const std::string LEFT_PGA_MIXER_MIC3R_SWITCH_CONTROL_NAME;
    static const std::string RIGHT_PGA_MIXER_MIC3R_SWITCH_CONTROL_NAME;
    static const std::string CAPTURE_DATA_FILE_NAME;

    static const int16_t m_sineWave500Hz[SAMPLES_FOR_500_HZ_SINE_WAVE];
    static const int16_t m_sineWave1000Hz[SAMPLES_FOR_1000_HZ_SINE_WAVE];
    static const std::string ERROR_STRINGS[ERROR_CODE_MAX_VALUE];

    // Where a task stands, as StartLoopbackTest sees it.
    enum TaskPhase : uint8_t
    {
        TASK_PHASE_NONE = 0,   // no task created since the last stop
        TASK_PHASE_SETTING_UP, // created, not yet through its set-up
        TASK_PHASE_RUNNING,    // through its set-up: controls set, stream started
        TASK_PHASE_ENDED       // returned, told to stop or on a failure
    };

    // What a task's bounded wait on its stream came to.
    enum StreamWait : uint8_t
    {
        STREAM_WAIT_READY,   // the stream can take or give a period, or the task was told to stop
        STREAM_WAIT_ERROR,   // an error event, or a failed event query with the stream in a state to act on
        STREAM_WAIT_STALLED, // the running stream moved by nothing for STREAM_STALL_TIMEOUT_IN_MS
    };

    uint8_t SetUpPCMDevice(snd_pcm_t* handle);
    uint8_t SetUpMixerDevice(snd_mixer_t* handle);
    // The playback task's wait for room; see WaitForStream.
    StreamWait WaitForPollEvent(snd_pcm_t* handle, pollfd* fileDescriptor, uint32_t descriptorCount);
    // A task's wait on its stream's descriptors, bounded by the stall time-out and by the task's
    // own flag; the playback stream waits for room (POLLOUT), the capture stream for data (POLLIN).
    StreamWait WaitForStream(snd_pcm_t* handle, pollfd* fileDescriptor, uint32_t descriptorCount,
                             const std::atomic<bool>& activeFlag, bool playback);
    // A running stream that moved by nothing: dropped and prepared, and a capture stream started.
    bool RestartStalledStream(snd_pcm_t* handle, bool playback);
    bool AttemptToRecover(snd_pcm_t* handle, snd_pcm_state_t currentState);
    uint8_t GenerateOutput(snd_pcm_t* handle);
    uint8_t ReadInput(snd_pcm_t* handle);
    uint8_t SetPlaybackVolume(uint8_t volume);
    uint8_t GetPlaybackVolume(uint8_t* volume);
    uint8_t SetCaptureVolume(uint8_t volume);
    uint8_t GetCaptureVolume(uint8_t* volume);
    uint8_t SetLeftPGAMixerMic3RSwitch(uint8_t switchValue);
    uint8_t GetLeftPGAMixerMic3RSwitch(uint8_t* switchValue);
    uint8_t SetRightPGAMixerMic3RSwitch(uint8_t switchValue);
    uint8_t GetRightPGAMixerMic3RSwitch(uint8_t* switchValue);
    void PrintControlElements(const char* filename);
    // The mixer's controls as a table: each accessor above is one row's set or get.
    enum MixerControlIndex : uint8_t
    {
        MIXER_CONTROL_PLAYBACK_VOLUME,
        MIXER_CONTROL_CAPTURE_VOLUME,
        MIXER_CONTROL_LEFT_MIC3R_SWITCH,
        MIXER_CONTROL_RIGHT_MIC3R_SWITCH,
        MIXER_CONTROL_COUNT
    };
    struct MixerControl
    {
        const std::string* name;
        // A volume (both channels) or a switch (the first channel): the other pair is null.
        int (*setVolume)(snd_mixer_elem_t*, snd_mixer_selem_channel_id_t, long);
        int (*getVolume)(snd_mixer_elem_t*, snd_mixer_selem_channel_id_t, long*);
        int (*setSwitch)(snd_mixer_elem_t*, snd_mixer_selem_channel_id_t, int);
        int (*getSwitch)(snd_mixer_elem_t*, snd_mixer_selem_channel_id_t, int*);
    };
    static const MixerControl MIXER_CONTROLS[MIXER_CONTROL_COUNT];
    uint8_t SetMixerControl(MixerControlIndex index, uint8_t value);
    uint8_t GetMixerControl(MixerControlIndex index, uint8_t* value);

    // The loopback hand-over's device side; the slots' bookkeeping is m_loopbackRing's.
    // What the playback writes on this pass: the block taken, silence, or nothing at all (it
    // shifted the stream by a pad of silence and has no room for a whole block without waiting).
    enum LoopbackTake : uint8_t
    {
        LOOPBACK_TAKE_BLOCK,
        LOOPBACK_TAKE_SILENCE,
        LOOPBACK_TAKE_NOTHING,
    };
    LoopbackTake TakeLoopbackBlock(snd_pcm_t* handle, int16_t* block);
    // Places the playback against the capture run of `newest`, shifting the stream by a pad of
    // silence less than a period; see the definition.
    LoopbackTake PlaceLoopback(snd_pcm_t* handle, const HWLoopbackSlot::TagValue& newest, int16_t* block);
    // A reading of the stream's position: the time (CLOCK_MONOTONIC, 1/256 frames) and the frames
    // ready then. False when the stream does not run, or stopped before the reading was taken.
    static bool ReadStreamPosition(snd_pcm_t* handle, int64_t& time, int64_t& avail);
    // CLOCK_MONOTONIC now, as the readings take it: the 48 kHz frame it falls in, in 1/256 frames.
    static int64_t MonotonicSubframes();
    // Starts the capture stream and dates its start for the capture clock (ObserveStart).
    // snd_pcm_start's result.
    int32_t StartCaptureStream(snd_pcm_t* handle);
    // Writes one block; the write that starts the playback stream is dated as its start.
    int32_t WritePlaybackBlock(snd_pcm_t* handle, const int16_t* block);
    // Each task's count of frames moved since its stream was last prepared, and its clock: both
    // start again after a prepare; a resume keeps the count and forgets the readings.
    void ForgetPlaybackPlace(snd_pcm_t* handle);
    void ForgetCapturePlace(snd_pcm_t* handle);
    // The stream's one poll descriptor: ERROR_CODE_NO_ERROR, or why the task cannot wait on it.
    uint8_t GetSinglePollDescriptor(snd_pcm_t* handle, pollfd* descriptor);
    // Each task's set-up before its loop: its descriptor, its mixer controls, its stream prepared
    // (the capture's started). The first failure's code.
    uint8_t SetUpPlaybackTask(snd_pcm_t* handle, pollfd* descriptor);
    uint8_t SetUpCaptureTask(snd_pcm_t* handle, pollfd* descriptor);
    // A task's wake-up: its stream's position read for the loopback's clock.
    void ObservePlaybackWakeUp(snd_pcm_t* handle);
    void ObserveCaptureWakeUp(snd_pcm_t* handle);
    // The block the playback plays next, by m_playbackType; false when this pass writes nothing
    // (the loopback's pad left no room for a block).
    bool FillOutputBlock(snd_pcm_t* handle, int16_t* block);
    void FillTone500Hz(int16_t* block);
    void FillTone1000Hz(int16_t* block);
    // A playback wait that did not find room: the stream recovered and reported on the console,
    // or the cause the task ends with.
    uint8_t RecoverPlaybackWait(snd_pcm_t* handle, StreamWait waited);
    // One recovery of the playback stream, write error or error event alike.
    bool RecoverPlayback(snd_pcm_t* handle, snd_pcm_state_t state);
    // AttemptToRecover, except that a stream of the loopback is never resumed (see the definition).
    bool RecoverStream(snd_pcm_t* handle, snd_pcm_state_t currentState, bool loopback);

    // Starts one task unless its flag is set; see the definition for the start-up window.
    bool StartTask(std::atomic<bool>& activeFlag, COSTask::OSTaskHandle& handle, std::atomic<uint8_t>& phase,
                   COSTask::OSTaskFunction entry);
    // Joins a task whose flag was cleared (told to stop) and forgets its handle; false when it
    // has not left within TASK_STOP_TIMEOUT_IN_MS (its handle is kept for a later try).
    bool ReclaimStoppedTask(const std::atomic<bool>& activeFlag, COSTask::OSTaskHandle& handle);
    // Waits (bounded) until neither task is still in its set-up; true when both run.
    bool WaitForTasksRunning();
    void ReleaseDevices();

    COSTask::OSTaskHandle m_playbackThreadHandle;
    COSTask::OSTaskHandle m_captureThreadHandle;
    COSMutex::OSMutex m_captureFileMutex;
    snd_pcm_t* m_playbackFileHandle;
    snd_pcm_t* m_captureFileHandle;
    snd_mixer_t* m_mixerFileHandle;
    // Selectors and run flags are written by the control thread and read by the tasks on every pass.
    std::atomic<uint8_t> m_playbackType;
    std::atomic<uint8_t> m_captureType;
    std::atomic<bool> m_playbackThreadActive;
    std::atomic<bool> m_captureThreadActive;
    int32_t m_captureDataFileDescriptor;
    // Slots are reached through std::atomic_ref only, each behind its tag in m_loopbackRing
    // (HWLoopbackSlot.h): the two tasks hand blocks over without a lock and without waiting for
    // each other. m_loopbackRing moves both indices; StartLoopbackTest resets them.
    int16_t m_captureCircularBuffer[CIRCULAR_BUFFER_NUM_BUFFERS][PCM_PARAMS_EXPECTED_PERIOD_SAMPLES];
    std::atomic<uint8_t> m_currentCaptureIndex;
    std::atomic<uint8_t> m_currentPlaybackIndex;
    std::atomic<uint8_t> m_tone500HzPlaybackIndex;
    // Owned by the capture task: its stream's clock, the frames read since the stream was
    // prepared, and the run its blocks are tagged with.
    CHWStreamClock m_captureClock;
    int64_t m_captureFrames;
    uint32_t m_captureRun;
    // The playback's place against the capture (its clock and frame count included), with the
    // capture clock's figures the capture task publishes for it.
    CHWLoopbackPlacement m_loopbackPlacement;
    // The hand-over's bookkeeping over the slots, the indices and the placement above (given to it
    // by reference): the slots' tags, the loopback generation StartLoopbackTest bumps and each task
    // applies, and the copy the playback takes a pass ahead.
    CHWLoopbackRing m_loopbackRing;
    // Owned by the playback task: waits that found room since the task started or restarted its
    // stream for a stall. Its position is read only once a wait found room that a moving pointer
    // made (the second one: the first is the room the start itself left); a stream whose clock
    // stands would otherwise be placed too early by as long as it stands.
    uint8_t m_playbackWaitsSinceStall;
    // Why each task last ended (ERROR_CODE_NO_ERROR while it runs, or when it was told to stop).
    // Written by the task as it leaves; nothing in the program reads it, the tests do.
    std::atomic<uint8_t> m_playbackTaskEndCause;
    std::atomic<uint8_t> m_captureTaskEndCause;
    // Each task's TaskPhase: set to SETTING_UP by the start that creates it, then by the task.
    std::atomic<uint8_t> m_playbackTaskPhase;
    std::atomic<uint8_t> m_captureTaskPhase;
    bool m_captureFileMutexCreated;
    // The tasks' way to standard output, with each task's queue of lines stdout could not take yet:
    // opened by Initialize, closed with the devices. A task at priority 80 never waits for whoever
    // reads standard output (HWTaskConsole.h).
    CHWTaskConsole m_taskConsole;
};

// The program's one driver object, defined by the program beside main. The task entries
// (HWWrapperFunctions.h) run each task's function on it.
extern CHWSoundDriver g_hwSoundDriver;

#endif // HW_HWSOUNDDRIVER_H
