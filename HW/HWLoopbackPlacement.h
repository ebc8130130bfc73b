#ifndef HW_HWLOOPBACKPLACEMENT_H
#define HW_HWLOOPBACKPLACEMENT_H

// Where the loopback's playback stands against its capture, and when that must change: the
// hand-over's decisions, in numbers only. The caller owns the streams and the slots, and makes
// every device call.
//
// Each task counts the frames its stream moved since it was last prepared, and reads where the
// stream stands on CLOCK_MONOTONIC as each wake-up finds it (CHWStreamClock). A block carries in
// its slot's tag its capture run, the count of its first sample in that run and the time that
// sample was captured. The playback places itself once against a capture run: from the two clocks
// it works out which capture frame its next frame must carry for the latency to be the design's,
// and shifts itself by a pad of silence shorter than a period so that this frame starts a block.
// From then on both counts advance by one period per block, and the playback asks the slots for
// the block whose count is its own less a fixed offset: on one codec clock the latency holds to
// the frame however far that clock runs off CLOCK_MONOTONIC. It places itself again only when a
// stream restarts. Two crystals move the latency by their difference; once the clocks say it has
// reached the window's edge, the playback drops a block or plays a period of silence: a whole
// period, never a torn block.
//
// Threads: the capture task publishes its clock's figures (PublishCapture); everything else is the
// playback task's own.

#include "HW/HWStreamClock.h"

#include <atomic>
#include <cstdint>

class CHWLoopbackPlacement
{
public:
    // The loopback's latency from microphone frame to speaker frame, held to the frame on a codec
    // whose position says where it is to the frame: the top of the window [720, 960] of latencies
    // the three slots can hold, where the reader finds its block whatever the capture task's
    // lateness short of an overrun (doc/latency.md). A position that moves by periods places it
    // less exactly, and the loopback aims lower by as much.
    static constexpr int64_t LATENCY_IN_FRAMES = 960;
    static constexpr int64_t LATENCY_MIN_FRAMES = 720;
    // How much lower the loopback aims on a position that moves by periods, for the difference
    // between the two tasks' delays in reading their positions after the interrupt: half a
    // millisecond, several times what a loaded board or an emulated one showed.
    static constexpr int64_t PERIOD_POSITION_MARGIN_IN_FRAMES = 24;
    // Crystal rates further apart than this (parts per billion) and than the clocks' errors in
    // learning them are two crystals for certain: 10 ppm.
    static constexpr int64_t TWO_CRYSTALS_PPB = 10000;
    // How long the first placement waits for the crystals' rates at most: a second of passes.
    static constexpr uint32_t RATE_WAIT_PASSES = 200;
    // Readings of each stream's position before the playback places itself against the capture:
    // three interrupts' readings, or the start's and one interrupt's (CHWStreamClock::ObserveStart).
    static constexpr uint32_t READINGS_TO_PLACE = 3;
    static constexpr uint32_t READINGS_TO_PLACE_FROM_START = 2;
    // Whether `clock` has readings enough to place a stream by.
    static bool Readable(const CHWStreamClock& clock)
    {
        return clock.Readings() >= (clock.Started() ? READINGS_TO_PLACE_FROM_START : READINGS_TO_PLACE);
    }

    // A period of `periodFrames` frames, a playback buffer of `bufferFrames`.
    CHWLoopbackPlacement(int64_t periodFrames, int64_t bufferFrames);

    // Capture task, with each block it stores: its clock's figures, for the playback's placement.
    void PublishCapture(const CHWStreamClock& clock);

    // The playback stream was prepared or recovered: its clock's readings are gone, and so is the
    // place. A stream that does not run (`running` false) starts its count again with the next
    // frame written; a resumed one plays on from where it stood.
    void ForgetPlaybackStream(bool running);
    // A reading of the playback stream: at `time` (sub-frames) `avail` frames of its buffer free.
    void ObservePlayback(int64_t time, int64_t avail);
    // The write that started the playback stream, the first since it was prepared, ran from
    // `before` to `after` (sub-frames; CHWStreamClock::ObserveStart).
    void ObservePlaybackStart(int64_t before, int64_t after) { m_playbackClock.ObserveStart(before, after); }
    // Frames written to the playback stream (pads and blocks alike).
    void Written(int64_t frames) { m_playbackFrames += frames; }
    // A part of a block went out: the stream is off its place and is placed again.
    void Unplace() { m_placed = false; }
    // A new loopback generation: placed afresh, and the rates waited for afresh.
    void NewGeneration();

    // Enough readings of the playback stream to place it.
    bool PlaybackReadable() const { return Readable(m_playbackClock); }
    // Placed against capture run `run`.
    bool PlacedOn(uint32_t run) const { return m_placed && run == m_run; }
    bool Placed() const { return m_placed; }
    uint32_t Run() const { return m_run; }
    // The capture frame (of Run()) the next frame written must carry.
    int64_t WantedFrame() const { return m_playbackFrames - m_offset; }

    // Whether the placement may happen on this pass: false while it waits for both crystals'
    // rates (the first time) or, where the clocks cannot tell the window apart, until each stream
    // is placed by a whole window of readings or by its start. Counts the passes it waited for
    // the rates.
    bool ReadyToPlace();

    // Where to place against the newest block (its first frame and capture time): the silence
    // that shifts the playback onto the block grid (0 up to a period less a frame), and the
    // capture frame the first frame after it must carry.
    struct Placement
    {
        int64_t pad = 0;
        int64_t wantedFrame = 0;
    };
    Placement Place(int64_t newestFirstFrame, int64_t newestCapturedAt) const;
    // Placed: the next frame written carries capture frame `wantedFrame` of run `run`.
    void Anchor(uint32_t run, int64_t wantedFrame);

    // Whether the block due, captured at `capturedAt`, is past the window's edge (two crystals
    // apart): one block dropped (the offset moves on by a period, WantedFrame with it) or one
    // period of silence (the block due waits for the next pass). Applied to the offset.
    enum Slip : uint8_t
    {
        SLIP_NONE,
        SLIP_DROP_BLOCK,
        SLIP_SILENCE,
    };
    Slip SlipFor(int64_t capturedAt);

    // The band of latencies (sub-frames, as the two clocks give them) the placement may take:
    // inside the window by what the clocks cannot tell. False when the clocks cannot tell the
    // window's width between them: the band is then one latency, the middle of the two bounds.
    bool Band(int64_t& lowest, int64_t& highest) const;

    int64_t PlaybackFrames() const { return m_playbackFrames; }

private:
    const int64_t m_periodFrames;
    const int64_t m_bufferFrames;

    // Published by the capture task (relaxed: the slot's release publishes them with the block).
    std::atomic<int64_t> m_captureUncertainty;
    std::atomic<int64_t> m_captureRatePpb;
    std::atomic<int64_t> m_captureRateErrorPpb;
    std::atomic<bool> m_captureRateKnown;
    std::atomic<bool> m_captureWindowFull;
    std::atomic<bool> m_capturePlacedByStart;

    // The playback task's: its stream's clock, the frames written since the stream was prepared
    // (pads included), and its place: while placed, the next frame written carries capture frame
    // (m_playbackFrames - m_offset) of run m_run. m_rateWaits counts the passes this generation
    // waited for the crystals' rates before its first placement.
    CHWStreamClock m_playbackClock;
    int64_t m_playbackFrames;
    bool m_placed;
    uint32_t m_rateWaits;
    uint32_t m_run;
    int64_t m_offset;
};

#endif // HW_HWLOOPBACKPLACEMENT_H
