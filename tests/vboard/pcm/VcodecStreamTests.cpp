// The codec as the driver sees it through libasound: hardware parameters, xruns and their
// recovery, poll, and every fault the configuration can inject.

#include "PcmClient.h"

#include "support/Board.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"
#include "support/WavFiles.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <poll.h>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

using namespace judge;
using namespace testsupport;
using namespace vboardtest;

namespace
{
constexpr snd_pcm_uframes_t PERIOD = 240;

// Streams that must not under-run by accident on a loaded machine keep 20 ms queued.
PcmSetup Buffer20Ms()
{
    PcmSetup setup;
    setup.buffer = 4 * PERIOD;
    return setup;
}

void Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One period through the stream: written for playback, read for capture.
snd_pcm_sframes_t Transfer(PcmClient& client, snd_pcm_stream_t stream, int index)
{
    if (stream == SND_PCM_STREAM_PLAYBACK)
    {
        return client.Write(MarkedPeriod(index));
    }
    std::vector<int16_t> samples;
    return client.Read(samples, PERIOD);
}

const char* StreamName(snd_pcm_stream_t stream)
{
    return stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
}

// Periods through a stream on the codec's real-time clock, through the host's stalls. The VM
// stops the test now and then for 20-36 ms while the codec's clock runs on, and the codec then
// declares a real xrun. Such an xrun comes after the test was held up, between two transfers,
// longer than the buffer less a period (a stream the test keeps up with holds at least that), or
// longer than the stream held when the test looked right after the last period moved (a stall
// inside that transfer, after its frames went through, leaves less); an injected fault comes
// without such a gap. A stalled xrun is recovered with snd_pcm_prepare, noted, and left out of
// the log the test judges. A cut the codec logged as an injected short transfer ("short", in the
// event log at eventsPath) is never a stall's, however late the test was.
class Periods
{
public:
    Periods(PcmClient& client, snd_pcm_stream_t stream, const PcmSetup& setup, std::string eventsPath = std::string())
        : m_client(client),
          m_stream(stream),
          m_eventsPath(std::move(eventsPath)),
          m_buffer(static_cast<int64_t>(setup.buffer)),
          m_longest(static_cast<int64_t>(setup.buffer - setup.period)),
          m_room(m_longest),
          m_moved(vboard::CodecNow())
    {
    }

    // One period, or what the stream answered if no stall explains it. An xrun met at or after
    // xrunDue is never put down to a stall: the codec declares a due xrun before an overrun.
    snd_pcm_sframes_t Next(int64_t xrunDue = INT64_MAX)
    {
        for (;;)
        {
            const int64_t asked = vboard::CodecNow();
            // A stream the look after the last period found down was declared so then.
            const int64_t from = m_downAtLook ? m_moved : asked;
            m_downAtLook = false;
            snd_pcm_sframes_t result = Once();
            const int64_t now = vboard::CodecNow();
            // From the last period that moved: a stall that a suspend met first leaves the
            // stream to run dry at its resume.
            const bool heldUp = now - m_moved > m_room && now < xrunDue && !ShortLogged();
            if (heldUp && result > 0 && result < static_cast<snd_pcm_sframes_t>(PERIOD))
            {
                result = Once(); // the stall stopped the stream within this period
            }
            if (!heldUp || result != -EPIPE)
            {
                if (result == static_cast<snd_pcm_sframes_t>(PERIOD))
                {
                    Moved();
                }
                return result;
            }
            Recover(from);
        }
    }

    // A stream that stopped (POLLERR) while the test was polling: true when a stall explains it,
    // and the stream is prepared again.
    bool StallStopped()
    {
        if (vboard::CodecNow() - m_moved <= m_room)
        {
            return false;
        }
        Recover(m_moved);
        return true;
    }

    // One transfer as it comes, for the calls that meet a fault.
    snd_pcm_sframes_t Once()
    {
        const int index = m_index++;
        if (m_stream == SND_PCM_STREAM_CAPTURE)
        {
            return m_client.Read(m_read, PERIOD);
        }
        const std::vector<int16_t> block = MarkedPeriod(index);
        const snd_pcm_sframes_t result = m_client.Write(block);
        if (result > 0)
        {
            m_written.insert(m_written.end(), block.begin(), block.begin() + result);
        }
        return result;
    }

    // The test prepared the stream itself: the next period starts it afresh.
    void Prepared()
    {
        m_moved = vboard::CodecNow();
        m_room = m_longest;
    }

    // Capture: what the last transfer read. Playback: every frame the stream took, in order.
    const std::vector<int16_t>& LastRead() const { return m_read; }
    const std::vector<int16_t>& Written() const { return m_written; }

    // The stream's events without the xruns of the stalls and the prepare and start of their
    // recovery.
    std::vector<StreamEvent> Judged(const std::vector<StreamEvent>& events) const
    {
        const std::string stream = StreamName(m_stream);
        std::vector<StreamEvent> judged;
        std::vector<std::pair<int64_t, int64_t>> stalls = m_stalls;
        std::vector<std::string> skip; // what a stall's recovery logs next, last first
        for (const StreamEvent& event : events)
        {
            if (event.stream != stream)
            {
                continue;
            }
            if (!skip.empty() && event.event == skip.back())
            {
                skip.pop_back();
                continue;
            }
            const auto stall = std::find_if(stalls.begin(), stalls.end(), [&](const auto& span) {
                return event.event == "xrun" && event.frame >= span.first && event.frame <= span.second;
            });
            if (stall != stalls.end())
            {
                stalls.erase(stall);
                skip = {"start", "prepare"};
                continue;
            }
            judged.push_back(event);
        }
        return judged;
    }

    size_t Stalls() const { return m_stalls.size(); }

private:
    // A period moved: how long the stream lasts from here without the next. The clock is read
    // before the stream, so that a hold-up between the two shortens what it is taken to hold.
    // Less than m_longest means the test is behind, and the next transfer does not wait. A
    // stream already down holds nothing: a hold-up inside the transfer, after its frames went
    // through, outlasted what it had queued (one period, right after a start). The injected cut
    // that looks the same (a short transfer through copy drops its commit and shows as the xrun
    // alone) is told apart by the codec's log.
    void Moved()
    {
        m_moved = vboard::CodecNow();
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(m_client.Handle());
        m_downAtLook = avail < 0;
        m_room = m_downAtLook ? 0 : std::min(m_longest, std::max<int64_t>(0, m_buffer - avail));
    }

    // True when the codec logged an injected short transfer on the stream since it was last
    // prepared.
    bool ShortLogged() const
    {
        if (m_eventsPath.empty())
        {
            return false;
        }
        bool cut = false;
        for (const StreamEvent& event : ReadEvents(m_eventsPath))
        {
            if (event.stream == StreamName(m_stream))
            {
                cut = event.event == "short" || (cut && event.event != "prepare");
            }
        }
        return cut;
    }

    // The xrun was declared from `from` on, when the test looked at the stream again.
    void Recover(int64_t from)
    {
        m_stalls.emplace_back(from, vboard::CodecNow());
        EXPECT_EQ(snd_pcm_prepare(m_client.Handle()), 0) << "after a stall";
        m_moved = vboard::CodecNow();
        m_room = m_longest;
    }

    PcmClient& m_client;
    snd_pcm_stream_t m_stream;
    std::string m_eventsPath;
    int64_t m_buffer;
    int64_t m_longest;         // codec frames without a transfer that a running stream survives
    int64_t m_room;            // what the stream was seen to survive from m_moved on, at most m_longest
    int64_t m_moved;           // codec frame of the last period moved (or of a recovery)
    bool m_downAtLook = false; // the look after the last period found the stream down
    int m_index = 0;
    std::vector<std::pair<int64_t, int64_t>> m_stalls; // from the answer before to the xrun met
    std::vector<int16_t> m_read;
    std::vector<int16_t> m_written;
};
} // namespace

// ---- hardware parameters ------------------------------------------------------------------

struct HwCase
{
    const char* name;
    const char* fields;
    const char* wrapper;
    HwStep failing;
    const char* device = "default";
};

class VcodecHwParams : public ::testing::TestWithParam<HwCase>
{
};

TEST_P(VcodecHwParams, TheDriversCallsFailExactlyWhereTheCodecRefuses)
{
    const HwCase& c = GetParam();
    BoardDir board(BoardOptions().Pcm(c.fields).Wrapper(c.wrapper));
    board.Use();
    for (snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE})
    {
        PcmClient client;
        ASSERT_EQ(client.Open(c.device, stream), 0) << StreamName(stream);
        HwStep step = HwStep::NONE;
        const int result = client.Configure(PcmSetup(), step);
        EXPECT_EQ(HwStepName(step), std::string(HwStepName(c.failing)))
            << StreamName(stream) << ": " << snd_strerror(result);
        EXPECT_EQ(result == 0, c.failing == HwStep::NONE);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, VcodecHwParams,
                         ::testing::Values(HwCase {"plug", "", "plug", HwStep::NONE},
                                           HwCase {"copy", "", "copy", HwStep::NONE},
                                           HwCase {"refuse_rate", "refuse_rate true", "copy", HwStep::RATE},
                                           HwCase {"refuse_period", "refuse_period true", "copy", HwStep::PERIOD},
                                           HwCase {"refuse_buffer", "refuse_buffer true", "copy", HwStep::BUFFER},
                                           // plug converts the rate: ordinary clients still play
                                           HwCase {"refuse_rate_plug", "refuse_rate true", "plug", HwStep::NONE},
                                           // why the refusals go through copy: the plugin alone
                                           // answers snd_pcm_hw_params_any with a change count
                                           HwCase {"ioplug_alone", "", "plug", HwStep::ANY, "vcodec"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A short transfer cuts a period short: one it cannot cut (at or past the period's end) fails
// snd_pcm_hw_params of its stream, naming the field; the other stream is not concerned.
struct ShortCase
{
    const char* name;
    const char* fields;
    const char* named; // the field the error names; empty: both streams set up
};

class VcodecShortLimit : public ::testing::TestWithParam<ShortCase>
{
};

TEST_P(VcodecShortLimit, AShortTransferNoPeriodCanHoldFailsItsStreamsParameters)
{
    const ShortCase& c = GetParam();
    BoardDir board(BoardOptions().Pcm(c.fields));
    board.Use();
    for (snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE})
    {
        const bool fails = std::string(c.named).starts_with(StreamName(stream));
        AlsaErrors errors;
        PcmClient client;
        ASSERT_EQ(client.Open("default", stream), 0) << StreamName(stream);
        HwStep step = HwStep::NONE;
        const int result = client.Configure(PcmSetup(), step);
        EXPECT_EQ(HwStepName(step), std::string(HwStepName(fails ? HwStep::PARAMS : HwStep::NONE)))
            << StreamName(stream) << ": " << snd_strerror(result);
        if (fails)
        {
            EXPECT_NE(AlsaErrors::Text().find(c.named), std::string::npos) << AlsaErrors::Text();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, VcodecShortLimit,
                         ::testing::Values(ShortCase {"playback_a_period_long", "playback_short 240", "playback_short"},
                                           ShortCase {"capture_past_the_period", "capture_short 5000", "capture_short"},
                                           ShortCase {"capture_a_frame_short", "capture_short 239", ""}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- xruns ----------------------------------------------------------------------------------

// The application falls behind on purpose, once; a stall of the machine before or after that is
// recovered by Periods and left out of what is judged.
TEST(VcodecXrun, AnUnderrunIsReportedLikeHardwareAndPrepareRecovers)
{
    BoardDir board;
    board.Write(BoardOptions().Pcm(EventsField(board)));
    board.Use();
    PcmClient client;
    ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_EQ(client.Configure(), 0);
    Periods periods(client, SND_PCM_STREAM_PLAYBACK, PcmSetup());
    for (int block = 0; block < 10; ++block)
    {
        ASSERT_EQ(periods.Next(), static_cast<snd_pcm_sframes_t>(PERIOD));
    }
    const size_t writtenBefore = periods.Written().size();
    Sleep(30); // the application falls behind: the 480 frames queued last 10 ms
    const int revents = client.PollRevents(100);
    const int64_t seenAt = vboard::CodecNow();
    EXPECT_TRUE(revents > 0 && (revents & POLLERR)) << revents;
    EXPECT_EQ(periods.Once(), -EPIPE);
    EXPECT_EQ(snd_pcm_state(client.Handle()), SND_PCM_STATE_XRUN);
    ASSERT_EQ(snd_pcm_prepare(client.Handle()), 0);
    periods.Prepared();
    for (int block = 0; block < 10; ++block)
    {
        ASSERT_EQ(periods.Next(), static_cast<snd_pcm_sframes_t>(PERIOD));
    }
    ASSERT_EQ(snd_pcm_drain(client.Handle()), 0);
    client.Close();

    // The speaker played every frame the stream took once, in order, with silence where it ran
    // dry: once on purpose, and once for every stall that under-ran it.
    const WavRecording sink = ReadWav(board.SinkPath());
    ASSERT_TRUE(sink.ok);
    std::vector<int16_t> played;
    std::vector<size_t> gaps;
    size_t silent = 0;
    for (int16_t sample : sink.samples)
    {
        if (sample == 0)
        {
            ++silent;
            continue;
        }
        if (!played.empty() && silent > 0)
        {
            gaps.push_back(silent);
        }
        silent = 0;
        played.push_back(sample);
    }
    EXPECT_EQ(played, periods.Written());
    ASSERT_EQ(gaps.size(), 1 + periods.Stalls()) << "one silence where the stream under-ran, one per stall";
    EXPECT_GE(*std::max_element(gaps.begin(), gaps.end()), 30u * 48 - 480);

    // The log has the underrun a late application caused, after the buffer ran dry.
    const std::vector<StreamEvent> judged = periods.Judged(ReadEvents(EventsPath(board)));
    EXPECT_EQ(EventNames(judged, "playback"), "prepare start xrun prepare start stop") << periods.Stalls() << " stalls";
    const int64_t xrun = EventFrame(judged, "playback", "xrun");
    EXPECT_GE(xrun, EventFrame(judged, "playback", "start") + static_cast<int64_t>(writtenBefore));
    EXPECT_LE(xrun, seenAt);
}

TEST(VcodecXrun, AnOverrunIsReportedLikeHardwareAndPrepareRecovers)
{
    BoardDir board;
    board.Write(BoardOptions().Pcm("\tmic \"ramp\"\n" + EventsField(board)));
    board.Use();
    SetMicSwitches(board, true);
    PcmClient client;
    ASSERT_EQ(client.Open("default", SND_PCM_STREAM_CAPTURE), 0);
    ASSERT_EQ(client.Configure(), 0);
    Periods periods(client, SND_PCM_STREAM_CAPTURE, PcmSetup());
    for (int block = 0; block < 5; ++block)
    {
        ASSERT_EQ(periods.Next(), static_cast<snd_pcm_sframes_t>(PERIOD));
    }
    const std::vector<int16_t> before = periods.LastRead();
    const int64_t readAt = vboard::CodecNow();
    Sleep(30);
    const int revents = client.PollRevents(100);
    const int64_t seenAt = vboard::CodecNow();
    EXPECT_TRUE(revents > 0 && (revents & POLLERR)) << revents;
    EXPECT_EQ(periods.Once(), -EPIPE);
    ASSERT_EQ(snd_pcm_prepare(client.Handle()), 0);
    periods.Prepared();
    ASSERT_EQ(periods.Next(), static_cast<snd_pcm_sframes_t>(PERIOD));
    const std::vector<int16_t> after = periods.LastRead();
    for (size_t i = 1; i < after.size(); ++i)
    {
        ASSERT_EQ(static_cast<uint16_t>(after[i] - after[i - 1]), 1) << i;
    }
    // The frames the application missed are gone: the ramp jumps by the time it slept.
    EXPECT_GE(static_cast<uint16_t>(after.front() - before.back()), 30u * 48);

    client.Close();
    const std::vector<StreamEvent> events = periods.Judged(ReadEvents(EventsPath(board)));
    EXPECT_EQ(EventNames(events, "capture"), "prepare start xrun prepare start stop") << periods.Stalls() << " stalls";
    const int64_t xrun = EventFrame(events, "capture", "xrun");
    EXPECT_GT(xrun, readAt);
    EXPECT_LE(xrun, seenAt);
}

// ---- scheduled faults -------------------------------------------------------------------------

enum class Recovery
{
    PREPARE,
    RESUME,      // snd_pcm_resume brings the stream back
    RESUME_FAIL, // snd_pcm_resume answers 0, the stream stays suspended until snd_pcm_prepare
};

struct FaultCase
{
    const char* name;
    const char* fields;
    snd_pcm_stream_t stream;
    int error;        // what a transfer answers when the fault strikes
    long shortFrames; // a transfer that returns this many frames first (0: none)
    Recovery recovery;
    const char* events; // what the codec logs for the stream, open to close

    // Whether the fault waits 50 ms after the first start (a short transfer only with its _short_ms).
    bool Scheduled() const { return shortFrames == 0 || std::string(fields).find("_short_ms 50") != std::string::npos; }
};

class VcodecFaults : public ::testing::TestWithParam<std::tuple<FaultCase, const char*>>
{
};

TEST_P(VcodecFaults, TheApplicationSeesTheFaultAndRecovers)
{
    const FaultCase& c = std::get<0>(GetParam());
    const std::string wrapper = std::get<1>(GetParam());
    BoardDir board;
    board.Write(BoardOptions().Pcm(std::string(c.fields) + "\n\tmic \"ramp\"\n" + EventsField(board)).Wrapper(wrapper));
    board.Use();
    SetMicSwitches(board, true);
    PcmClient client;
    ASSERT_EQ(client.Open("default", c.stream), 0);
    ASSERT_EQ(client.Configure(Buffer20Ms()), 0);
    Periods periods(client, c.stream, Buffer20Ms(), EventsPath(board));

    // The injected xrun is due 50 ms after the first start, which comes no sooner than now.
    const int64_t opened = vboard::CodecNow();
    const bool injectsXrun = c.error == -EPIPE && c.shortFrames == 0;
    const int64_t xrunDue = injectsXrun ? opened + 50 * 48 : INT64_MAX;
    snd_pcm_sframes_t result = 0;
    while (vboard::CodecNow() - opened < 2 * 48000)
    {
        result = periods.Next(xrunDue);
        if (result != static_cast<snd_pcm_sframes_t>(PERIOD))
        {
            break;
        }
    }
    if (c.shortFrames > 0)
    {
        // copy moves periods through the mmap path, where libasound drops a partial commit: the
        // cut shows as the xrun, after whatever a read had gathered before it when it came late
        // (a slow machine, an emulated one, reads off the period grid).
        if (wrapper == "plug")
        {
            ASSERT_EQ(result, c.shortFrames) << "one transfer returns part of the period";
            result = periods.Once();
        }
        else if (result > 0)
        {
            EXPECT_EQ(c.stream, SND_PCM_STREAM_CAPTURE);
            EXPECT_LT(result, static_cast<snd_pcm_sframes_t>(PERIOD));
            result = periods.Once();
        }
    }
    else if (result > 0)
    {
        // The read that meets the fault returns what it got before it, as from a kernel driver.
        EXPECT_EQ(c.stream, SND_PCM_STREAM_CAPTURE);
        result = periods.Once();
    }
    ASSERT_EQ(result, c.error) << snd_strerror(static_cast<int>(result));
    const int64_t metAt = vboard::CodecNow();
    if (c.Scheduled())
    {
        EXPECT_GE(metAt - opened, 50 * 48) << "scheduled 50 ms after the first start: not met before";
    }

    switch (c.recovery)
    {
    case Recovery::RESUME:
        ASSERT_EQ(snd_pcm_resume(client.Handle()), 0);
        EXPECT_EQ(snd_pcm_state(client.Handle()), SND_PCM_STATE_RUNNING);
        break;
    case Recovery::RESUME_FAIL:
        ASSERT_EQ(snd_pcm_resume(client.Handle()), 0);
        EXPECT_EQ(periods.Once(), -ESTRPIPE);
        ASSERT_EQ(snd_pcm_prepare(client.Handle()), 0);
        break;
    case Recovery::PREPARE:
        ASSERT_EQ(snd_pcm_prepare(client.Handle()), 0);
        break;
    }
    // The fault strikes once: 200 ms of periods pass after the recovery, with no fault but the
    // xruns of a stalled machine.
    for (int block = 0; block < 40; ++block)
    {
        const snd_pcm_sframes_t period = periods.Next();
        ASSERT_EQ(period, static_cast<snd_pcm_sframes_t>(PERIOD))
            << "period " << block << ": " << (period < 0 ? snd_strerror(static_cast<int>(period)) : "short");
    }
    client.Close();

    // The log holds the fault once, logged no later than the application met it.
    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    const std::vector<StreamEvent> judged = periods.Judged(events);
    const std::string stream = StreamName(c.stream);
    EXPECT_EQ(EventNames(judged, stream), c.events) << periods.Stalls() << " stalls";
    std::istringstream words(c.events);
    std::string fault;
    for (int word = 0; word < 3; ++word)
    {
        words >> fault; // prepare (at set-up), start, then the fault
    }
    const int64_t start = EventFrame(judged, stream, "start");
    const int64_t struck = EventFrame(judged, stream, fault);
    EXPECT_LE(struck, metAt);
    if (c.Scheduled())
    {
        EXPECT_GE(struck - start, 50 * 48) << "scheduled 50 ms after the first start";
    }
    for (size_t i = 1; i < events.size(); ++i)
    {
        EXPECT_LE(events[i - 1].frame, events[i].frame) << "line " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VcodecFaults,
    ::testing::Combine(
        ::testing::Values(
            FaultCase {"playback_xrun", "playback_xrun_ms 50", SND_PCM_STREAM_PLAYBACK, -EPIPE, 0, Recovery::PREPARE,
                       "prepare start xrun prepare start stop"},
            FaultCase {"capture_xrun", "capture_xrun_ms 50", SND_PCM_STREAM_CAPTURE, -EPIPE, 0, Recovery::PREPARE,
                       "prepare start xrun prepare start stop"},
            FaultCase {"playback_suspend_resume", "playback_suspend_ms 50\n\tresume \"ok\"", SND_PCM_STREAM_PLAYBACK,
                       -ESTRPIPE, 0, Recovery::RESUME, "prepare start suspend resume stop"},
            FaultCase {"capture_suspend_resume", "capture_suspend_ms 50\n\tresume \"ok\"", SND_PCM_STREAM_CAPTURE,
                       -ESTRPIPE, 0, Recovery::RESUME, "prepare start suspend resume stop"},
            FaultCase {"playback_suspend_no_resume", "playback_suspend_ms 50\n\tresume \"fail\"",
                       SND_PCM_STREAM_PLAYBACK, -ESTRPIPE, 0, Recovery::RESUME_FAIL,
                       "prepare start suspend resume-fail prepare start stop"},
            FaultCase {"capture_suspend_no_resume", "capture_suspend_ms 50\n\tresume \"fail\"", SND_PCM_STREAM_CAPTURE,
                       -ESTRPIPE, 0, Recovery::RESUME_FAIL, "prepare start suspend resume-fail prepare start stop"},
            FaultCase {"playback_short", "playback_short 100", SND_PCM_STREAM_PLAYBACK, -EPIPE, 100, Recovery::PREPARE,
                       "prepare start short xrun prepare start stop"},
            FaultCase {"capture_short", "capture_short 100", SND_PCM_STREAM_CAPTURE, -EPIPE, 100, Recovery::PREPARE,
                       "prepare start short xrun prepare start stop"},
            FaultCase {"playback_short_later", "playback_short 100\n\tplayback_short_ms 50", SND_PCM_STREAM_PLAYBACK,
                       -EPIPE, 100, Recovery::PREPARE, "prepare start short xrun prepare start stop"},
            FaultCase {"capture_short_later", "capture_short 100\n\tcapture_short_ms 50", SND_PCM_STREAM_CAPTURE,
                       -EPIPE, 100, Recovery::PREPARE, "prepare start short xrun prepare start stop"}),
        ::testing::Values("plug", "copy")),
    [](const auto& test) { return std::string(std::get<0>(test.param).name) + "_" + std::get<1>(test.param); });

// ---- random faults -----------------------------------------------------------------------------

class VcodecRandomFaults : public ::testing::TestWithParam<snd_pcm_stream_t>
{
};

TEST_P(VcodecRandomFaults, EveryKindComesAgainAndAgainAndTheStreamRecoversFromEach)
{
    const snd_pcm_stream_t stream = GetParam();
    BoardDir board;
    board.Write(BoardOptions().Pcm("\tfault_every_ms 20\n\tfault_seed 7\n\tmic \"ramp\"\n" + EventsField(board)));
    board.Use();
    SetMicSwitches(board, true);
    PcmClient client;
    ASSERT_EQ(client.Open("default", stream), 0);
    ASSERT_EQ(client.Configure(Buffer20Ms()), 0);

    // As an application recovers: prepare after an xrun; after a suspend resume first, and
    // prepare when the stream is still suspended.
    const auto started = std::chrono::steady_clock::now();
    int index = 0;
    int transfers = 0;
    bool resumed = false;
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1500))
    {
        const snd_pcm_sframes_t result = Transfer(client, stream, index++);
        if (result > 0)
        {
            ++transfers;
            resumed = false;
        }
        else if (result == -ESTRPIPE && !resumed)
        {
            ASSERT_EQ(snd_pcm_resume(client.Handle()), 0);
            resumed = true;
        }
        else
        {
            ASSERT_TRUE(result == -EPIPE || result == -ESTRPIPE) << snd_strerror(static_cast<int>(result));
            ASSERT_EQ(snd_pcm_prepare(client.Handle()), 0);
            resumed = false;
        }
    }
    // A suspend the last transfer met after some of its frames went through shows only on the
    // next call: answered as any other, since every suspend must be resumed below.
    if (snd_pcm_avail_update(client.Handle()) == -ESTRPIPE && !resumed)
    {
        ASSERT_EQ(snd_pcm_resume(client.Handle()), 0);
    }
    client.Close();
    EXPECT_GT(transfers, 100) << "the stream ran between the faults";

    // One fault per 40 ms of this stream on average (the other stream has the other half): every
    // kind turns up in 1.5 s, and each is logged.
    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    std::map<std::string, int> counts;
    for (const StreamEvent& event : events)
    {
        if (event.stream == StreamName(stream))
        {
            ++counts[event.event];
        }
    }
    EXPECT_GE(counts["xrun"], 1);
    EXPECT_GE(counts["suspend"], 1);
    EXPECT_GE(counts["resume"], 1);
    EXPECT_GE(counts["resume-fail"], 1);
    EXPECT_GE(counts["short"], 1);
    EXPECT_GE(counts["xrun"], counts["short"]) << "an xrun follows every short transfer";
    const int faults = counts["xrun"] + counts["suspend"];
    EXPECT_GE(faults, 8);
    EXPECT_LE(faults, 150);
    EXPECT_EQ(counts["resume"] + counts["resume-fail"], counts["suspend"]) << "the client resumed every suspend";
}

INSTANTIATE_TEST_SUITE_P(Streams, VcodecRandomFaults,
                         ::testing::Values(SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE),
                         [](const auto& test) { return std::string(StreamName(test.param)); });

// ---- a device that is gone ---------------------------------------------------------------------

class VcodecUnplug : public ::testing::TestWithParam<snd_pcm_stream_t>
{
};

TEST_P(VcodecUnplug, EverythingAnswersNoDeviceAndPollNeverWaits)
{
    const snd_pcm_stream_t stream = GetParam();
    const std::string name = StreamName(stream);
    BoardDir board;
    board.Write(BoardOptions().Pcm("\tmic \"ramp\"\n\t" + name + "_dead_ms 200\n" + EventsField(board)));
    board.Use();
    SetMicSwitches(board, true);
    PcmClient client;
    ASSERT_EQ(client.Open("default", stream), 0);
    // 100 ms queued, playback started full: the stream runs until the unplug on a busy machine.
    PcmSetup setup;
    setup.buffer = 20 * PERIOD;
    setup.startThreshold = setup.buffer;
    ASSERT_EQ(client.Configure(setup), 0);

    // Periods go through until the device goes; the transfer it cuts short returns what it moved.
    std::vector<int16_t> captured;
    snd_pcm_sframes_t result = 0;
    int index = 0;
    for (; index < 200; ++index)
    {
        if (stream == SND_PCM_STREAM_PLAYBACK)
        {
            result = client.Write(MarkedPeriod(index));
        }
        else
        {
            std::vector<int16_t> samples;
            result = client.Read(samples, PERIOD);
            captured.insert(captured.end(), samples.begin(), samples.end());
        }
        if (result != static_cast<snd_pcm_sframes_t>(PERIOD))
        {
            break;
        }
    }
    if (result > 0)
    {
        result = Transfer(client, stream, ++index);
    }
    EXPECT_EQ(result, -ENODEV) << snd_strerror(static_cast<int>(result));
    EXPECT_EQ(snd_pcm_state(client.Handle()), SND_PCM_STATE_DISCONNECTED);
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        // Ready at once every time (waiting would take the 10 s timeout), and nothing to read from it.
        EXPECT_EQ(client.PollReady(10000), 1);
        EXPECT_EQ(client.PollRevents(10000), -ENODEV);
        EXPECT_EQ(Transfer(client, stream, ++index), -ENODEV);
    }
    EXPECT_EQ(snd_pcm_prepare(client.Handle()), -ENODEV);
    // ioplug answers snd_pcm_resume with 0 whatever happens; the device stays gone.
    EXPECT_EQ(snd_pcm_resume(client.Handle()), 0);
    EXPECT_EQ(snd_pcm_state(client.Handle()), SND_PCM_STATE_DISCONNECTED);
    EXPECT_EQ(Transfer(client, stream, ++index), -ENODEV);
    client.Close();

    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    EXPECT_EQ(EventNames(events, name), "prepare start dead");
    const int64_t start = EventFrame(events, name, "start");
    const int64_t goneAt = start + 200 * 48;
    EXPECT_GE(EventFrame(events, name, "dead"), goneAt);
    if (stream == SND_PCM_STREAM_PLAYBACK)
    {
        // The speaker played the stream up to the unplug and nothing after it.
        const WavRecording sink = ReadWav(board.SinkPath());
        ASSERT_TRUE(sink.ok);
        const auto lastSound =
            std::find_if(sink.samples.rbegin(), sink.samples.rend(), [](int16_t v) { return v != 0; });
        ASSERT_NE(lastSound, sink.samples.rend());
        EXPECT_EQ(sink.firstCodecFrame + (sink.samples.rend() - lastSound) - 1, goneAt - 1);
    }
    else
    {
        // Every sample read was taken before the unplug, in order from the start.
        ASSERT_FALSE(captured.empty());
        for (size_t i = 0; i < captured.size(); ++i)
        {
            ASSERT_EQ(static_cast<uint16_t>(captured[i]), static_cast<uint16_t>(start + static_cast<int64_t>(i))) << i;
        }
        EXPECT_LE(start + static_cast<int64_t>(captured.size()), goneAt);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, VcodecUnplug, ::testing::Values(SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE),
                         [](const auto& test) { return std::string(StreamName(test.param)); });

// ---- a stopped codec clock ----------------------------------------------------------------------

struct ClockStopCase
{
    const char* name;
    snd_pcm_stream_t stream;
    int lengthMs; // how long the clock stays stopped; negative: for ever
};

class VcodecClockStop : public ::testing::TestWithParam<ClockStopCase>
{
};

TEST_P(VcodecClockStop, ThePointerStandsStillWithoutAnyEventUntilTheClockRunsAgain)
{
    const ClockStopCase& c = GetParam();
    const std::string name = StreamName(c.stream);
    const bool playback = c.stream == SND_PCM_STREAM_PLAYBACK;
    BoardDir board;
    std::string fields = "\tmic \"ramp\"\n\t" + name + "_clock_stop_ms 50\n" + EventsField(board);
    if (c.lengthMs >= 0)
    {
        fields += "\tclock_stop_len_ms " + std::to_string(c.lengthMs) + "\n";
    }
    board.Write(BoardOptions().Pcm(fields));
    board.Use();
    SetMicSwitches(board, true);
    PcmClient client;
    ASSERT_EQ(client.Open("default", c.stream), 0);
    // 100 ms of buffer, playback started full: nothing under- or overruns before the stop.
    PcmSetup setup;
    setup.buffer = 20 * PERIOD;
    setup.startThreshold = setup.buffer;
    ASSERT_EQ(client.Configure(setup), 0);
    // Nothing in this test may block: a transfer that waits for a stopped clock waits for ever.
    ASSERT_EQ(snd_pcm_nonblock(client.Handle(), 1), 0);
    const snd_pcm_sframes_t stopped = 50 * 48; // frames the pointer moves before the clock stops
    int index = 0;
    // Starts the stream: playback with a full buffer, capture at once.
    auto startStream = [&]() {
        if (!playback)
        {
            return snd_pcm_start(client.Handle());
        }
        for (int block = 0; block < 20; ++block)
        {
            const snd_pcm_sframes_t result = client.Write(MarkedPeriod(index++));
            if (result != static_cast<snd_pcm_sframes_t>(PERIOD))
            {
                return static_cast<int>(result);
            }
        }
        return 0;
    };
    std::vector<int16_t> captured;
    // Moves what the stream offers now; returns frames moved or a negative errno.
    auto transfer = [&](snd_pcm_sframes_t frames) -> snd_pcm_sframes_t {
        if (!playback)
        {
            return client.Read(captured, static_cast<snd_pcm_uframes_t>(frames));
        }
        snd_pcm_sframes_t moved = 0;
        for (; moved < frames; moved += static_cast<snd_pcm_sframes_t>(PERIOD))
        {
            const snd_pcm_sframes_t result = client.Write(MarkedPeriod(index++));
            if (result != static_cast<snd_pcm_sframes_t>(PERIOD))
            {
                return result;
            }
        }
        return moved;
    };
    // The clock is stopped: a poll sleeps through its timeout and finds nothing, no transfer can go
    // on, the pointer does not move, and the stream says it runs.
    auto standsStill = [&](int pollMs) {
        EXPECT_EQ(snd_pcm_avail(client.Handle()), 0);
        EXPECT_EQ(client.PollReady(pollMs), 0) << "the poll woke up";
        EXPECT_EQ(client.PollRevents(0), 0) << "no POLLIN, POLLOUT nor POLLERR";
        EXPECT_EQ(transfer(static_cast<snd_pcm_sframes_t>(PERIOD)), -EAGAIN);
        EXPECT_EQ(snd_pcm_avail(client.Handle()), 0);
        EXPECT_EQ(snd_pcm_state(client.Handle()), SND_PCM_STATE_RUNNING);
    };

    ASSERT_EQ(startStream(), 0);
    Sleep(80);
    // The pointer stopped 50 ms after the start, to the frame.
    EXPECT_EQ(snd_pcm_avail(client.Handle()), stopped);
    EXPECT_EQ(snd_pcm_state(client.Handle()), SND_PCM_STATE_RUNNING);
    ASSERT_EQ(transfer(stopped), stopped);
    const std::vector<int16_t> beforeStop = captured;
    standsStill(150);

    // The clock is the board's: the stream started again does not move either.
    ASSERT_EQ(snd_pcm_drop(client.Handle()), 0);
    ASSERT_EQ(snd_pcm_prepare(client.Handle()), 0);
    const int restartIndex = index;
    ASSERT_EQ(startStream(), 0);
    standsStill(100);

    int64_t wokeAt = -1;
    if (c.lengthMs >= 0)
    {
        // The clock runs again: the period wake-up comes a period after it, and the stream moves.
        for (int attempt = 0; attempt < 40 && wokeAt < 0; ++attempt)
        {
            const int revents = client.PollRevents(100);
            ASSERT_GE(revents, 0);
            ASSERT_FALSE(revents & POLLERR);
            if (revents & (POLLIN | POLLOUT))
            {
                wokeAt = vboard::CodecNow();
            }
        }
        ASSERT_GE(wokeAt, 0) << "the stream never moved again";
        ASSERT_EQ(transfer(static_cast<snd_pcm_sframes_t>(PERIOD)), static_cast<snd_pcm_sframes_t>(PERIOD));
        EXPECT_EQ(snd_pcm_state(client.Handle()), SND_PCM_STATE_RUNNING);
    }
    client.Close();

    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    const int64_t start = EventFrame(events, name, "start");
    const int64_t clockStop = EventFrame(events, name, "clock-stop");
    const int64_t clockStart = EventFrame(events, name, "clock-start");
    EXPECT_EQ(clockStop, start + stopped);
    if (c.lengthMs >= 0)
    {
        EXPECT_EQ(EventNames(events, name), "prepare start clock-stop stop prepare start clock-start stop");
        EXPECT_EQ(clockStart, clockStop + c.lengthMs * 48);
        EXPECT_GE(wokeAt, clockStart + static_cast<int64_t>(PERIOD));
    }
    else
    {
        EXPECT_EQ(EventNames(events, name), "prepare start clock-stop stop prepare start stop");
    }
    if (playback)
    {
        // The speaker played up to the stop, then silence; the restarted stream plays from the
        // moment the clock runs again, none of what was written before the drop.
        const WavRecording sink = ReadWav(board.SinkPath());
        ASSERT_TRUE(sink.ok);
        auto at = [&](int64_t frame) { return sink.samples[static_cast<size_t>(frame - sink.firstCodecFrame)]; };
        const int64_t end = sink.firstCodecFrame + static_cast<int64_t>(sink.samples.size());
        ASSERT_GT(clockStop, sink.firstCodecFrame);
        EXPECT_EQ(at(clockStop - 1), MarkedPeriod(static_cast<int>(stopped / PERIOD) - 1)[0]);
        const int64_t silentTo = c.lengthMs >= 0 ? clockStart : end;
        ASSERT_LE(silentTo, end);
        for (int64_t frame = clockStop; frame < silentTo; ++frame)
        {
            ASSERT_EQ(at(frame), 0) << "frame " << frame - clockStop << " of the stop";
        }
        if (c.lengthMs >= 0)
        {
            ASSERT_LT(clockStart, end);
            EXPECT_EQ(at(clockStart), MarkedPeriod(restartIndex)[0]);
        }
    }
    else
    {
        // The mic gave the frames up to the stop; after it, those from the moment the clock ran again.
        ASSERT_EQ(beforeStop.size(), static_cast<size_t>(stopped));
        for (size_t i = 0; i < beforeStop.size(); ++i)
        {
            ASSERT_EQ(static_cast<uint16_t>(beforeStop[i]), static_cast<uint16_t>(start + static_cast<int64_t>(i)))
                << i;
        }
        if (c.lengthMs >= 0)
        {
            ASSERT_EQ(captured.size(), PERIOD);
            for (size_t i = 0; i < captured.size(); ++i)
            {
                ASSERT_EQ(static_cast<uint16_t>(captured[i]),
                          static_cast<uint16_t>(clockStart + static_cast<int64_t>(i)))
                    << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, VcodecClockStop,
                         ::testing::Values(ClockStopCase {"playback_for_ever", SND_PCM_STREAM_PLAYBACK, -1},
                                           ClockStopCase {"capture_for_ever", SND_PCM_STREAM_CAPTURE, -1},
                                           ClockStopCase {"playback_for_600_ms", SND_PCM_STREAM_PLAYBACK, 600},
                                           ClockStopCase {"capture_for_600_ms", SND_PCM_STREAM_CAPTURE, 600}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(VcodecOpen, CaptureOpenFailLeavesPlaybackWorking)
{
    BoardDir board(BoardOptions().Pcm("\tcapture_open_fail true\n"));
    board.Use();
    PcmClient capture;
    EXPECT_LT(capture.Open("default", SND_PCM_STREAM_CAPTURE), 0);
    PcmClient playback;
    ASSERT_EQ(playback.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    EXPECT_EQ(playback.Configure(), 0);
}

TEST(VcodecOpen, TheSpeakerHasOnePlaybackStream)
{
    BoardDir board;
    board.Use();
    PcmClient first;
    ASSERT_EQ(first.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    PcmClient second;
    EXPECT_EQ(second.Open("default", SND_PCM_STREAM_PLAYBACK), -EBUSY);
    first.Close();
    EXPECT_EQ(second.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
}

TEST(VcodecPoll, TwoDescriptorsDriveAStreamThroughPoll)
{
    BoardDir board;
    board.Write(BoardOptions().Pcm("\tpoll_fds 2\n" + EventsField(board)));
    board.Use();
    PcmClient client;
    ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_EQ(client.Configure(Buffer20Ms()), 0);
    Periods periods(client, SND_PCM_STREAM_PLAYBACK, Buffer20Ms());
    EXPECT_EQ(snd_pcm_poll_descriptors_count(client.Handle()), 2);
    ASSERT_EQ(snd_pcm_nonblock(client.Handle(), 1), 0);
    int written = 0;
    for (int wakeups = 0; written < 40 && wakeups < 400; ++wakeups)
    {
        const int revents = client.PollRevents(100);
        ASSERT_GE(revents, 0);
        if ((revents & POLLERR) && periods.StallStopped())
        {
            continue;
        }
        ASSERT_FALSE(revents & POLLERR) << "after " << written << " periods";
        if (revents & POLLOUT)
        {
            ASSERT_EQ(periods.Next(), static_cast<snd_pcm_sframes_t>(PERIOD));
            ++written;
        }
    }
    EXPECT_EQ(written, 40);
    client.Close();
    const std::vector<StreamEvent> events = periods.Judged(ReadEvents(EventsPath(board)));
    EXPECT_EQ(EventNames(events, "playback"), "prepare start stop") << periods.Stalls() << " stalls";
}

// ---- bad configuration -----------------------------------------------------------------------

struct BadCase
{
    const char* name;
    std::string fields;
    const char* named; // what the error message must name
};

class VcodecBadConfig : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(VcodecBadConfig, OpeningFailsWithAnErrorNamingTheField)
{
    const BadCase& c = GetParam();
    BoardDir board(BoardOptions().Pcm(c.fields));
    board.Use();
    for (snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE})
    {
        AlsaErrors errors;
        PcmClient client;
        EXPECT_LT(client.Open("vcodec", stream), 0) << StreamName(stream);
        EXPECT_NE(AlsaErrors::Text().find(c.named), std::string::npos) << AlsaErrors::Text();
    }
}

namespace
{
std::string WavAt44100()
{
    static const std::string dir = MakeTempDir("mic44k");
    const std::string path = dir + "/mic.wav";
    (void)WriteWav(path, {.sampleRate = 44100, .channels = 1, .samples = std::vector<int16_t>(64)});
    return path;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Fields, VcodecBadConfig,
    ::testing::Values(BadCase {"unknown_field", "\tmic_gain 3\n", "mic_gain"},
                      BadCase {"unknown_source", "\tmic \"noise\"\n", "noise"},
                      BadCase {"wav_without_file", "\tmic \"wav\"\n", "mic_file"},
                      BadCase {"missing_file", "\tmic \"wav\"\n\tmic_file \"/nonexistent/mic.wav\"\n", "mic_file"},
                      BadCase {"wrong_rate_file", "\tmic \"wav\"\n\tmic_file \"" + WavAt44100() + "\"\n", "48000"},
                      BadCase {"level_above_full_scale", "\tmic_level 6\n", "mic_level"},
                      BadCase {"frequency_as_text", "\tmic_freq \"high\"\n", "mic_freq"},
                      BadCase {"three_poll_fds", "\tpoll_fds 3\n", "poll_fds"},
                      BadCase {"resume_maybe", "\tresume \"maybe\"\n", "resume"},
                      BadCase {"negative_xrun_time", "\tplayback_xrun_ms -5\n", "playback_xrun_ms"},
                      BadCase {"short_of_nothing", "\tcapture_short 0\n", "capture_short"},
                      BadCase {"short_past_every_period", "\tcapture_short 24000\n", "capture_short"},
                      BadCase {"short_past_every_power_of_two", "\trefuse_period true\n\tplayback_short 8192\n",
                               "playback_short"},
                      BadCase {"gain_beyond_20_db", "\tacoustic_delay 0\n\tacoustic_gain_db 21\n", "acoustic_gain_db"},
                      BadCase {"gain_without_the_path", "\tacoustic_gain_db -6\n", "acoustic_gain_db"},
                      BadCase {"harmonic_above_the_tone", "\tacoustic_delay 0\n\tacoustic_h2_db 1\n", "acoustic_h2_db"},
                      BadCase {"harmonic_without_the_path", "\tacoustic_h3_db -40\n", "acoustic_h3_db"},
                      BadCase {"noise_above_full_scale", "\tacoustic_noise_dbfs 3\n", "acoustic_noise_dbfs"},
                      BadCase {"negative_drop_time", "\tcapture_drop_block_ms -1\n", "capture_drop_block_ms"},
                      BadCase {"repeat_as_text", "\tcapture_repeat_block_ms \"soon\"\n", "capture_repeat_block_ms"},
                      BadCase {"dropout_without_length", "\tcapture_dropout_ms 100\n", "capture_dropout_len_ms"},
                      BadCase {"dropout_of_no_length", "\tcapture_dropout_ms 100\n\tcapture_dropout_len_ms 0\n",
                               "capture_dropout_len_ms"},
                      BadCase {"negative_unplug_time", "\tplayback_dead_ms -5\n", "playback_dead_ms"},
                      BadCase {"negative_clock_stop_time", "\tcapture_clock_stop_ms -5\n", "capture_clock_stop_ms"},
                      BadCase {"clock_stop_len_as_text", "\tclock_stop_len_ms \"long\"\n", "clock_stop_len_ms"},
                      BadCase {"fault_every_no_time", "\tfault_every_ms 0\n", "fault_every_ms"},
                      BadCase {"negative_fault_seed", "\tfault_seed -1\n", "fault_seed"},
                      BadCase {"events_as_number", "\tevents 5\n", "events"},
                      BadCase {"events_in_missing_folder", "\tevents \"/nonexistent/events.log\"\n", "events"},
                      BadCase {"refuse_rate_not_bool", "\trefuse_rate \"sometimes\"\n", "refuse_rate"},
                      BadCase {"position_step_of_a_byte", "\tposition_step \"byte\"\n", "position_step"},
                      BadCase {"codec_of_no_model", "\tcodec \"perfect\"\n", "codec"},
                      BadCase {"link_of_no_answer", "\tlink \"maybe\"\n", "link"},
                      BadCase {"crystal_off_by_two_percent", "\tclock_ppm 20000\n", "clock_ppm"},
                      BadCase {"capture_crystal_as_text", "\tcapture_clock_ppm \"fast\"\n", "capture_clock_ppm"},
                      BadCase {"playback_crystal_too_slow", "\tplayback_clock_ppm -10001\n", "playback_clock_ppm"},
                      BadCase {"negative_jitter", "\twakeup_jitter_us -1\n", "wakeup_jitter_us"},
                      BadCase {"jitter_beyond_20_ms", "\twakeup_jitter_us 20001\n", "wakeup_jitter_us"}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- speaker recording --------------------------------------------------------------------------

TEST(VcodecSink, TheRecordingIsReadableWhileOpenAndFollowsCodecTime)
{
    BoardDir board;
    board.Use();
    PcmClient client;
    ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_EQ(client.Configure(Buffer20Ms()), 0);
    Periods periods(client, SND_PCM_STREAM_PLAYBACK, Buffer20Ms());
    // Nothing played yet: the file grows with silence as the codec clock runs.
    Sleep(300);
    const WavRecording idle = ReadWav(board.SinkPath());
    const int64_t now = vboard::CodecNow();
    ASSERT_TRUE(idle.ok);
    EXPECT_EQ(std::count(idle.samples.begin(), idle.samples.end(), 0), static_cast<long>(idle.samples.size()));
    const int64_t end = idle.firstCodecFrame + static_cast<int64_t>(idle.samples.size());
    EXPECT_LE(end, now);
    EXPECT_GE(end, now - 48000 / 10) << "the recording lags codec time";

    const int64_t beforePlay = vboard::CodecNow();
    for (int block = 0; block < 10; ++block)
    {
        ASSERT_EQ(periods.Next(), static_cast<snd_pcm_sframes_t>(PERIOD));
    }
    ASSERT_EQ(snd_pcm_drain(client.Handle()), 0);
    const int64_t afterPlay = vboard::CodecNow();
    client.Close();

    const WavRecording played = ReadWav(board.SinkPath());
    ASSERT_TRUE(played.ok);
    const auto first = std::find(played.samples.begin(), played.samples.end(), MarkedPeriod(0)[0]);
    ASSERT_NE(first, played.samples.end());
    const int64_t frame = played.firstCodecFrame + (first - played.samples.begin());
    EXPECT_GE(frame, beforePlay);
    EXPECT_LE(frame + 10 * static_cast<int64_t>(PERIOD), afterPlay);
}

// What a stream played belongs to its crystal's frames. A stream opened after it on another
// crystal numbers its frames apart (here 0.3 s behind the first one's), and records silence there
// until it plays: the earlier stream's audio is not played twice.
TEST(VcodecSink, AStreamOnAnotherCrystalDoesNotReplayAnEarlierStreamsAudio)
{
    constexpr int64_t AHEAD = 14400;
    const double ppm = static_cast<double>(AHEAD) * 1e6 / static_cast<double>(vboard::CodecNow());
    ASSERT_LE(ppm, 10000.0) << "the machine has been up too briefly for a crystal that far ahead";
    int64_t firstEnd = 0;
    {
        BoardDir first(BoardOptions().Pcm("\tplayback_clock_ppm " + std::to_string(ppm) + "\n"));
        first.Use();
        PcmClient client;
        ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
        ASSERT_EQ(client.Configure(Buffer20Ms()), 0);
        for (int block = 0; block < 4; ++block)
        {
            ASSERT_EQ(client.Write(MarkedPeriod(block)), static_cast<snd_pcm_sframes_t>(PERIOD));
        }
        ASSERT_EQ(snd_pcm_drain(client.Handle()), 0);
        firstEnd = vboard::CodecClock(std::llround(ppm * 1000.0)).Now();
    }
    BoardDir second;
    second.Use();
    PcmClient client;
    ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_EQ(client.Configure(Buffer20Ms()), 0);
    WavRecording idle;
    ASSERT_TRUE(WaitUntil(
        [&] {
            idle = ReadWav(second.SinkPath());
            return idle.ok && idle.firstCodecFrame + static_cast<int64_t>(idle.samples.size()) > firstEnd;
        },
        5000))
        << "the recording never reached the first stream's last frame";
    const auto heard = std::find_if(idle.samples.begin(), idle.samples.end(), [](int16_t s) { return s != 0; });
    EXPECT_EQ(heard, idle.samples.end()) << "sample " << *heard << " at codec frame "
                                         << idle.firstCodecFrame + (heard - idle.samples.begin());
}

TEST(VcodecSink, ReopeningTheDeviceContinuesTheSameTimeline)
{
    BoardDir board;
    board.Use();
    std::vector<int64_t> playedAt;
    for (int open = 0; open < 2; ++open)
    {
        PcmClient client;
        ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
        ASSERT_EQ(client.Configure(Buffer20Ms()), 0);
        playedAt.push_back(vboard::CodecNow());
        for (int block = 0; block < 4; ++block)
        {
            ASSERT_EQ(client.Write(MarkedPeriod(10 * open + block)), static_cast<snd_pcm_sframes_t>(PERIOD));
        }
        ASSERT_EQ(snd_pcm_drain(client.Handle()), 0);
    }
    const WavRecording sink = ReadWav(board.SinkPath());
    ASSERT_TRUE(sink.ok);
    for (int open = 0; open < 2; ++open)
    {
        const auto at = std::find(sink.samples.begin(), sink.samples.end(), MarkedPeriod(10 * open)[0]);
        ASSERT_NE(at, sink.samples.end()) << "the audio of open " << open << " is missing";
        EXPECT_GE(sink.firstCodecFrame + (at - sink.samples.begin()), playedAt[static_cast<size_t>(open)]);
    }
}
