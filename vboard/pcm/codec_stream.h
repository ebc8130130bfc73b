#ifndef VBOARD_CODEC_STREAM_H
#define VBOARD_CODEC_STREAM_H

// One stream of the codec (playback or capture), free of ALSA types: the hardware pointer
// paced by the codec clock, the poll descriptor that wakes at period boundaries like an
// interrupt, under- and overruns, the fault schedule, the samples' way to and from the
// codec timeline, and the log of what happened to the stream.

#include "acoustic_path.h"
#include "codec_clock.h"
#include "mic_source.h"
#include "speaker_line.h"

#include <cstdint>
#include <poll.h>
#include <vector>

namespace vboard
{

class CodecState;

struct StreamFaults
{
    int64_t xrunMs = -1;         // an xrun forced this long after the first start
    int64_t suspendMs = -1;      // a suspend forced this long after the first start
    bool resumeOk = true;        // whether the hardware resumes after that suspend
    uint32_t shortFrames = 0;    // one period stops after this many frames, then an xrun
    int64_t shortMs = -1;        // that short transfer waits this long after the first start
    int64_t deadMs = -1;         // the device is gone (unplugged) this long after the first start
    int64_t clockStopMs = -1;    // the codec's clock stops this long after the first start
    int64_t clockStopLenMs = -1; // and runs again this long after that (negative: never)
    // Random faults: one every this many ms on average (negative: none), each an xrun, a suspend
    // that resumes, one that does not, or a short transfer, drawn from a generator seeded with seed.
    int64_t randomEveryMs = -1;
    uint64_t randomSeed = 0;
    // Capture only, once each, on the data: the first period that starts this long after the first
    // start is skipped (the data runs a period ahead from there), or the period before it comes
    // again (a period behind); and the microphone is silent for dropoutLenMs from dropoutMs.
    int64_t dropBlockMs = -1;
    int64_t repeatBlockMs = -1;
    int64_t dropoutMs = -1;
    int64_t dropoutLenMs = 0;
};

struct StreamSetup
{
    bool playback = true;
    unsigned pollFds = 1;
    StreamFaults faults;
    SpeakerLine* speaker = nullptr;    // where playback goes / what the acoustic path hears
    const MicSource* mic = nullptr;    // capture
    const CodecState* state = nullptr; // mic switches; none: the mic is always on
    AcousticPath acoustic;             // from speaker to mic (if heard), and the mic's noise
    int eventFd = -1;                  // the event log, opened for appending; negative: none
    CodecClock clock;                  // the stream's crystal: its codec frames
    CodecClock speakerClock;           // the playback stream's crystal, for the acoustic path
    bool periodStep = false;           // the pointer moves a period at a time (else frame by frame)
    int64_t wakeupJitterNs = 0;        // each period interrupt comes up to this late
    uint64_t wakeupSeed = 0;           // the seed of those latencies
};

class CodecStream
{
public:
    static constexpr int64_t NEVER = INT64_MAX; // a codec frame that never comes

    enum class Position
    {
        OK,        // hwFrames holds the hardware pointer
        XRUN,      // under- or overrun
        SUSPENDED, // the hardware was suspended
        GONE,      // the device is gone; hwFrames holds where it stopped
    };

    CodecStream() = default;
    ~CodecStream();
    CodecStream(const CodecStream&) = delete;
    CodecStream& operator=(const CodecStream&) = delete;

    // Creates the poll descriptors. Returns 0 or a negative errno.
    int Init(const StreamSetup& setup);
    int Configure(uint64_t bufferSize, uint64_t periodSize);
    void SetSoftware(uint64_t availMin, uint64_t stopThreshold, uint64_t boundary);
    // Whether the application's transfers block (they wait in libasound's loop, on the poll).
    void SetBlocking(bool blocking) { m_blocking = blocking; }

    // Back to the prepared state (after a stop, an xrun, a suspend); -ENODEV once the device is gone.
    int Prepare();
    int Start(uint64_t appl);
    // Starts at the given CLOCK_MONOTONIC instant (now or just past): linked streams start at one
    // instant, each on the frame its own crystal shows then.
    int StartAt(uint64_t appl, int64_t monotonicNs);
    void Stop(uint64_t appl);
    // Resumes after a suspend: 0, -EIO when the hardware does not come back, -ENODEV when it is gone.
    int Resume(uint64_t appl);
    // Resumes at a CLOCK_MONOTONIC instant (now or just past): a linked group resumes at one instant.
    int ResumeAt(uint64_t appl, int64_t monotonicNs);
    // Stopped because another stream of its linked group stopped by itself, as the kernel's
    // snd_pcm_stop acts on the group: an xrun (whatever state this one was in), or a suspend of a
    // running stream, from which the hardware comes back or not as for the other. Logged as its own.
    void XrunWithGroup();
    void SuspendWithGroup(bool resumeOk);
    // Looks at a running stream as a period interrupt would, for a linked stream's look: declares
    // an xrun or suspend that is due. What the application has read of the pointer stays.
    void CheckFaults();
    // Whether the device is gone; declares it so once its time has come.
    bool CheckGone();

    // The hardware pointer in frames since the start (up to the boundary), or why there is none.
    Position Pointer(uint64_t appl, uint64_t& hwFrames);

    // Moves frames between the application's area and the codec timeline; returns frames moved.
    int64_t Write(uint64_t appl, const char* base, size_t strideBytes, uint64_t frames) noexcept;
    int64_t Read(uint64_t appl, char* base, size_t strideBytes, uint64_t frames) noexcept;

    int PollCount() const { return static_cast<int>(m_setup.pollFds); }
    int PollDescriptors(pollfd* fds, unsigned space) const;
    // Consumes the wake-up and arms the next one; the readiness of a running or prepared stream.
    enum class Ready
    {
        NO,
        YES,
        ERROR,
        GONE,
    };
    Ready Revents(bool running, bool prepared, uint64_t appl);
    // Makes poll return at once (a state change the application must see).
    void WakeNow();

    // The stream's codec time: now, and the CLOCK_MONOTONIC time of a codec frame.
    int64_t Now() const { return m_setup.clock.Now(); }
    timespec TimeOfFrame(int64_t frame) const { return m_setup.clock.TimeOfFrame(frame); }
    // The codec frame at which the hardware pointer reaches pos, NEVER when the clock stops for
    // good before that.
    int64_t FrameOf(uint64_t pos) const;
    // The codec frame at which a wait from `from` for the pointer to reach pos has seen it stand
    // still for `patience` frames (the clock stopped), NEVER when the pointer gets there first.
    int64_t StallFrame(int64_t from, uint64_t pos, int64_t patience) const;
    bool Running() const { return m_running; }
    bool Xrun() const { return m_xrun; }
    bool Suspended() const { return m_suspended; }
    bool Gone() const { return m_gone; }
    // Whether the hardware comes back from the present suspend.
    bool ResumeOk() const { return m_resumeOk; }
    // The application pointer as the stream last saw it (its last transfer, start, stop or look).
    uint64_t Appl() const { return m_appl; }
    int64_t StartFrame() const { return m_startFrame; }
    // The codec frame at which the stream last stopped by itself (an xrun or a suspend): where a
    // period interrupt found it; and how many such stops there have been since Init.
    int64_t HaltFrame() const { return m_haltFrame; }
    uint64_t Halts() const { return m_halts; }
    int TimerFd() const { return m_timerFd; }

private:
    uint64_t TruePosition(int64_t frame) const;
    uint64_t Reported(uint64_t position) const;
    Position Update(uint64_t appl, uint64_t& hwFrames, uint64_t& reported);
    int64_t JitterNs(uint64_t irq) const;
    int64_t IrqRawNs(uint64_t irq) const;
    int64_t IrqNs(uint64_t irq) const;
    uint64_t IrqWindow() const;
    uint64_t LastIrq(int64_t nowNs) const;
    uint64_t KnownHw(int64_t nowNs) const;
    int64_t SpeakerFrame(int64_t frame) const;
    int64_t Ticks(int64_t frame) const;
    int64_t FrameOfTick(int64_t tick) const;
    void NoteClock(int64_t now);
    void Log(int64_t frame, const char* event) const noexcept;
    int64_t GoneFrame() const;
    bool ScheduledFault(int64_t now, Position& fault);
    bool RandomFault(int64_t now, Position& fault);
    uint64_t NextRandom();
    int64_t RandomInterval();
    int64_t Transferable(uint64_t appl, uint64_t frames);
    uint64_t WakeThreshold() const;
    void NoteTransfer(uint64_t applAfter, uint64_t moved);
    void ArmNextPeriod();
    void ArmAtNs(int64_t ns);
    void DisarmTimer();
    void Play(int64_t frame, int16_t sample);
    void NoteDataFaults(uint64_t pos, int64_t frame);
    bool InDropout(int64_t frame) const;
    int16_t Heard(int64_t frame) const;
    void RepushBuffered(uint64_t fromPos, uint64_t appl);
    void DropUnplayed(uint64_t hw, uint64_t appl);
    void Halt(int64_t now);
    void StopAsXrun(int64_t now, uint64_t truePos);
    void StopAsSuspend(int64_t now, uint64_t truePos);
    int64_t XrunFrame(int64_t now, uint64_t appl) const;

    StreamSetup m_setup;
    int m_timerFd = -1;
    int m_extraFd = -1;
    uint64_t m_bufferSize = 0;
    uint64_t m_periodSize = 0;
    uint64_t m_availMin = 1;
    uint64_t m_stopThreshold = 0;
    uint64_t m_boundary = 0;
    std::vector<int16_t> m_buffer; // the playback "DMA buffer": what was written, by position

    bool m_running = false;
    bool m_xrun = false;
    bool m_suspended = false;
    uint64_t m_frozenHw = 0;
    int64_t m_startFrame = 0;
    int64_t m_startTick = 0; // the clock's tick at hardware position 0 (see Ticks)
    uint64_t m_lastHw = 0;
    uint64_t m_seenHw = 0;   // the pointer as last reported to the application, since the start
    uint64_t m_runCount = 0; // starts since open: each run draws its own interrupt latencies
    bool m_blocking = true;
    uint64_t m_drained = 0; // frames a blocking transfer took that emptied the buffer (see WakeThreshold)
    uint64_t m_appl = 0;
    bool m_everStarted = false;
    int64_t m_firstStartFrame = 0;
    bool m_xrunFired = false;
    bool m_suspendFired = false;
    bool m_shortFired = false;
    bool m_shortPending = false;
    int64_t m_dataShift = 0; // capture: the data at frame n is the microphone's at n + this
    bool m_dropBlockFired = false;
    bool m_repeatBlockFired = false;
    bool m_dropoutLogged = false;
    bool m_dropoutEndLogged = false;
    bool m_gone = false;
    bool m_resumeOk = true;            // whether the hardware comes back from the present suspend
    uint64_t m_randomState = 0;        // the random faults' generator
    int64_t m_nextRandomFault = -1;    // codec frame of the next random fault; negative: none
    uint32_t m_randomShort = 0;        // an armed random short transfer: frames of its period
    int64_t m_clockStopFrame = NEVER;  // codec frame at which the clock stops
    int64_t m_clockStartFrame = NEVER; // codec frame at which it runs again
    bool m_clockStopLogged = false;
    bool m_clockStartLogged = false;
    int64_t m_haltFrame = 0;
    uint64_t m_halts = 0;
};

} // namespace vboard

#endif // VBOARD_CODEC_STREAM_H
