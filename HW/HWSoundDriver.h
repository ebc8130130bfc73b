#ifndef HW_HWSOUNDDRIVER_H
#define HW_HWSOUNDDRIVER_H

#include "HW/HWLoopbackRing.h"
#include "HW/HWMeasureHook.h"
#include "HW/HWStreamOrigin.h"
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
    // Grants loopcheck-measure (measure/MeasureProbe.h) the mixer, the tasks' state and the
    // attaching of a CHWMeasureHook; loopcheck itself never attaches one.
    friend class CMeasureProbe;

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
    // A running stream that moves by nothing this long has stalled: its codec clock stopped. Ten
    // periods, as Debian's arm64 kernel under qemu gave its first interrupt over 15 ms late.
    // Each restart that finds it still stalled doubles the time-out, up to 1.6 s.
    static const uint32_t STREAM_STALL_TIMEOUT_IN_MS = 10U * PCM_PARAMS_PERIOD_TIME_MS;
    static const uint8_t STALL_BACKOFF_MAX_SHIFT = 5;
    // The latency and the bottom of its window (doc/latency.md).
    static const int64_t LOOPBACK_LATENCY_IN_FRAMES = 4 * static_cast<int64_t>(PCM_PARAMS_PERIOD_SIZE_IN_FRAMES);
    static const int64_t LOOPBACK_LATENCY_MIN_IN_FRAMES = 3 * static_cast<int64_t>(PCM_PARAMS_PERIOD_SIZE_IN_FRAMES);
    // Past the window by this much, the playback slips: more than one crystal's origins are off.
    static const int64_t LOOPBACK_SLIP_MARGIN_IN_FRAMES = 24;
    // Past the window by this much, a clock stood for a while: the loopback starts again.
    static const int64_t LOOPBACK_RESTART_MARGIN_IN_FRAMES = PCM_PARAMS_PERIOD_SIZE_IN_FRAMES / 2;
    // Passes without the wanted block, both streams running, before the loopback starts again.
    // Doubled at each restart that does not bring the blocks back.
    static const uint32_t LOOPBACK_MISSING_PASSES = 4;
    // How long the playback task waits for the capture task to park before a linked restart.
    static const uint32_t CAPTURE_PARK_TIMEOUT_IN_MS = 50;
    // How long a start or a cleanup waits for a stopped task to leave; a resume retry sleeps 1 s.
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
        STREAM_WAIT_STALLED, // the running stream moved by nothing for its stall time-out
    };

    // Why a task recovers its stream; it decides what the playback task prints.
    enum RecoveryCause : uint8_t
    {
        RECOVERY_TRANSFER_FAILED, // a write or read failed
        RECOVERY_ERROR_EVENT,     // the wait saw POLLERR
        RECOVERY_STALLED,         // the wait saw the running stream move by nothing
        RECOVERY_MOVED_APART      // the linked loopback's blocks went missing or its latency left the window
    };

    // A mixer control a task sets before its loop.
    struct TaskSetting
    {
        uint8_t control; // a MixerControlIndex
        uint8_t value;
    };

    // What one direction owns. The PCM handle, the thread handle and the active flag are the
    // driver's declared members; the stream refers to them.
    struct Stream
    {
        Stream(snd_pcm_t*& pcmHandle, COSTask::OSTaskHandle& taskHandle, std::atomic<bool>& activeFlag,
               snd_pcm_stream_t streamDirection, const TaskSetting* taskSettings, uint8_t taskSettingCount);

        snd_pcm_t*& pcm;
        COSTask::OSTaskHandle& thread;
        std::atomic<bool>& active;
        const snd_pcm_stream_t direction;
        // The controls its task sets, in order, before its loop.
        const TaskSetting* const settings;
        const uint8_t settingCount;
        // Below: written by the task, except that a start sets the phase before the task runs.
        pollfd descriptor;
        std::atomic<uint8_t> phase;
        // Why the task last ended (ERROR_CODE_NO_ERROR while it runs, or when it was told to
        // stop). Nothing in the program reads it; the tests do.
        std::atomic<uint8_t> endCause;
        // Frames moved since the stream last started (capture) or was prepared (playback).
        int64_t frames;
        // The run the frames belong to: the capture tags its blocks with it; the playback asks
        // for blocks of it.
        uint32_t run;
        CHWStreamOrigin origin;
        // Restarts in a row that found the stream still stalled; each doubles the stall time-out.
        uint8_t stallShift;
    };

    uint8_t SetUpPCMDevice(snd_pcm_t* handle);
    uint8_t SetUpMixerDevice(snd_mixer_t* handle);
    // The playback task's wait for room; see WaitForStream.
    StreamWait WaitForPollEvent(snd_pcm_t* handle, pollfd* fileDescriptor, uint32_t descriptorCount);
    // A task's wait until its stream can take (playback) or give (capture) a period, bounded by
    // the stream's stall time-out and by the task's flag.
    StreamWait WaitForStream(Stream& stream, snd_pcm_t* handle, pollfd* fileDescriptor, uint32_t descriptorCount);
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

    // The loopback's device side; the slots are m_loopbackRing's (doc/design.md).
    // Playback task, before each pass: a new generation, the link, a restart that is due. False
    // when the streams could not be brought back.
    bool PrepareLoopbackPass(snd_pcm_t* handle);
    // Playback task: the block due for its next frames, or silence (false).
    bool TakeLoopbackBlock(int16_t* block);
    // Playback task: slips a period, or asks for a restart, when the origins put the latency
    // outside the window. False: this pass plays silence.
    bool CheckLoopbackLatency();
    // Playback task: the capture's origin, when it is of the run placed on.
    bool ReadCaptureOrigin(int64_t& originNs) const;
    // Playback task: both linked streams brought back to prepared as one, the capture task
    // parked, a new run placed; the next write starts both. False when they cannot be prepared.
    bool RecoverLinkedStreams(snd_pcm_state_t state);
    // Playback task: waits (bounded) for the capture task to leave the run that just stopped.
    void WaitForCaptureParked();
    // Playback task: the link made or broken, and what the capture task is told of it.
    void LinkLoopbackStreams(snd_pcm_t* handle);
    void UnlinkLoopbackStreams(snd_pcm_t* handle);
    // Links the two kernel substreams beneath the handles; 0 or a negative errno.
    int LinkKernelStreams(snd_pcm_t* handle);
    // Playback task: placed afresh in the current run at the design latency.
    void PlaceLinkedLoopback();
    // Capture task, linked: one pass, a block read and stored or a wait while parked.
    void CaptureLinkedPass();
    // Capture task: stops reading until the linked streams start again.
    void ParkCapture();
    // Capture task: its origin and run, for the playback.
    void PublishCaptureOrigin();
    // A running stream's reading: CLOCK_MONOTONIC ns and frames ready. False when it does not run.
    static bool ReadStreamPosition(snd_pcm_t* handle, int64_t& timeNs, int64_t& avail);
    static int64_t MonotonicNs();
    // Starts the capture stream and dates its start for its origin. snd_pcm_start's result.
    int32_t StartCaptureStream(snd_pcm_t* handle);
    // Writes one block; the write that starts the playback stream dates its start.
    int32_t WritePlaybackBlock(snd_pcm_t* handle, const int16_t* block);
    // The stream's one poll descriptor: ERROR_CODE_NO_ERROR, or why the task cannot wait on it.
    uint8_t GetSinglePollDescriptor(snd_pcm_t* handle, pollfd* descriptor);
    // Both tasks' set-up: console, poll descriptor, mixer controls. The first failure's code.
    uint8_t SetUpTask(Stream& stream);
    // A stream that a stopped task left running or over-run, brought back to prepared.
    static bool BringToPrepared(snd_pcm_t* handle);
    // A task leaving its loop, with the cause it ends with.
    static void EndTask(Stream& stream, uint8_t endCause);
    // A wake-up's reading, for the stream's origin. The capture's: false when it does not run.
    void ObservePlaybackWakeUp();
    bool ObserveCaptureWakeUp();
    // The block the playback plays next, by m_playbackType.
    void FillOutputBlock(int16_t* block);
    void FillTone500Hz(int16_t* block);
    void FillTone1000Hz(int16_t* block);
    // The one recovery of a task's stream, or of the linked pair, with the playback's console
    // lines. The cause the task ends with, or ERROR_CODE_NO_ERROR.
    uint8_t RecoverStream(Stream& stream, RecoveryCause cause);
    // One stream that is not linked, back to a state its task can go on from.
    bool RecoverOwnStream(Stream& stream, snd_pcm_state_t state, bool stalled);
    // Whether the stream carries the loopback now.
    bool CarriesLoopback(const Stream& stream) const;
    // The stream's frames and origin start afresh after a recovery (the frames only when it
    // stopped); the loopback places or tags its blocks anew.
    void ForgetPosition(Stream& stream);
    // The stall time-out after the stream's restarts that found it still stalled.
    static uint32_t StallTimeout(const Stream& stream);

    // What the tasks record for an attached measuring program (HWMeasureHook.h); each does
    // nothing but one load when none is attached. The hook, or null.
    CHWMeasureHook* AttachedHook() const;
    // A task's wake-up: the stream's reading.
    void ProbeWakeUp(const Stream& stream);
    // The call that began at `beforeNs` has just started the stream (and, linked, the capture).
    void ProbeStreamStart(const Stream& stream, int64_t beforeNs);
    // A recovery of the stream (of both, linked) from `state`.
    void ProbeRecovery(const Stream& stream, snd_pcm_state_t state, bool linked);

    // Starts one task unless its flag is set; see the definition for the start-up window.
    bool StartTask(Stream& stream, COSTask::OSTaskFunction entry);
    // Joins a task whose flag was cleared (told to stop) and forgets its handle; false when it
    // has not left within TASK_STOP_TIMEOUT_IN_MS (its handle is kept for a later try).
    static bool ReclaimStoppedTask(Stream& stream);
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
    CHWLoopbackRing m_loopbackRing;

    // The loopback's two streams linked (snd_pcm_link): they start, stop and recover as one, and
    // the playback task recovers them. Written by the playback task, read by the capture task.
    std::atomic<bool> m_loopbackLinked;
    // The capture's runs: one more at each start of its stream. While the streams are linked the
    // playback task counts it on, with both stopped; otherwise the capture task does.
    static const uint32_t NO_RUN = UINT32_MAX;
    std::atomic<uint32_t> m_runCounter;
    // The last run the capture task has seen stop (or passed over): the playback starts the
    // streams again only once it equals m_runCounter, so that no capture frame of a new run is
    // counted as one of the old.
    std::atomic<uint32_t> m_captureLeftRun;
    // The capture's run and its origin for the playback, whenever the capture has readings (the
    // playback reads the run on both sides of the origin).
    std::atomic<uint32_t> m_captureOriginRun;
    std::atomic<int64_t> m_captureOriginNs;
    // When the playback's write started the linked streams, for the capture's origin: the
    // write's span, then the run it started (the capture reads them the other way round).
    std::atomic<int64_t> m_linkedStartBeforeNs;
    std::atomic<int64_t> m_linkedStartNs;
    std::atomic<uint32_t> m_linkedStartRun;

    // Owned by the capture task, besides its stream: whether it waits for the linked streams to
    // start again, whether it reads in a linked run, and whether that run's origin has its start.
    bool m_captureParked;
    bool m_captureInLinkedRun;
    bool m_captureSeeded;

    // Owned by the playback task, besides its stream: while placed, playback frame n carries
    // capture frame n - m_loopbackOffset of run m_playback.run. The link refused once is not
    // asked again. A restart is due (m_loopbackRestartDue), or comes after
    // m_loopbackMissingLimit passes without the wanted block.
    int64_t m_loopbackOffset;
    bool m_loopbackPlaced;
    bool m_linkRefused;
    // The playback's kernel descriptor where the link was made on it directly, else -1.
    int m_kernelLinkFd;
    bool m_loopbackRestartDue;
    bool m_loopbackRestartReport;
    uint32_t m_loopbackMissing;
    uint32_t m_loopbackMissingLimit;

    static const TaskSetting PLAYBACK_TASK_SETTINGS[];
    static const TaskSetting CAPTURE_TASK_SETTINGS[];
    Stream m_playback;
    Stream m_capture;
    bool m_captureFileMutexCreated;
    // The tasks' way to standard output, opened by Initialize and closed with the devices
    // (HWTaskConsole.h).
    CHWTaskConsole m_taskConsole;
    // A measuring program's hook, attached while no task runs; null in loopcheck.
    std::atomic<CHWMeasureHook*> m_measureHook;
};

// The program's one driver object, defined by the program beside main. The task entries
// (HWWrapperFunctions.h) run each task's function on it.
extern CHWSoundDriver g_hwSoundDriver;

#endif // HW_HWSOUNDDRIVER_H
