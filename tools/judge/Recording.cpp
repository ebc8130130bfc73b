/*
 * Measures the latency and dropouts of an audio loopback from a recording whose sound is a 16-bit
 * ramp: a sample holds the low bits of a frame number, so its position minus its value is the
 * latency. JudgeRecording turns samples into runs of equal latency and silent gaps, then puts the
 * gaps and latency changes down to disturbances, which DisturbancesOf builds from stalls and
 * logged stream events. The text report, slip count and recovery costs are all worked out from the
 * resulting verdict. Samples, stalls and events must be on one clock before they are judged; the
 * functions that convert to the recording's clock serve that.
 */
#include "judge/Recording.h"

#include "vboard/pcm/codec_clock.h"
#include "vboard/pcm/speaker_sink.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace judge
{
namespace
{
// All arithmetic is unsigned and cut to 16 bits, so a ramp that has wrapped still gives the right
// difference, and a latency is known only modulo 65536. With first frame 70000, index 0 and a
// sample carrying 3464 (frame 69000), 70000 - 3464 = 66536, which is cut to 1000.
uint16_t LatencyAt(int64_t firstCodecFrame, size_t index, int16_t sample)
{
    return static_cast<uint16_t>(static_cast<uint64_t>(firstCodecFrame) + index - static_cast<uint16_t>(sample));
}

// A zero is the ramp passing through 0 when a neighbour continues it (65535 just before, 1 just
// after); any other zero is silence.
bool IsSilent(const std::vector<int16_t>& samples, size_t i)
{
    if (samples[i] != 0)
    {
        return false;
    }
    // A zero at either end of the vector is judged by its one neighbour. In -1, 0, 0 the first
    // zero follows 65535 and counts as sound, the second as silence.
    const bool rampBefore = i > 0 && static_cast<uint16_t>(samples[i - 1]) == 0xFFFFU;
    const bool rampAfter = i + 1 < samples.size() && samples[i + 1] == 1;
    return !rampBefore && !rampAfter;
}

// The disturbances a gap or change between these codec frames may be put down to, nearest first:
// the stream recoveries within reach, or the stalls when no recovery is.
std::vector<int> DisturbancesNear(const std::vector<Disturbance>& disturbances, int64_t begin, int64_t end)
{
    std::vector<std::pair<int64_t, int>> near[2]; // [0] stalls, [1] recoveries
    for (size_t k = 0; k < disturbances.size(); ++k)
    {
        const Disturbance& d = disturbances[k];
        // Zero when the two ranges overlap or touch, so a disturbance spanning the gap ranks ahead
        // of one that ended shortly before it.
        const int64_t distance = FramesBetween(d.begin, d.end, begin, end);
        if (distance <= DISTURBANCE_SLACK_FRAMES)
        {
            near[d.recovery ? 1 : 0].emplace_back(distance, static_cast<int>(k));
        }
    }
    // One recovery within the slack shuts out all stalls, even a stall that is nearer.
    std::vector<std::pair<int64_t, int>>& chosen = near[1].empty() ? near[0] : near[1];
    // Equal distances keep index order. JudgeRecording passes a list sorted by begin, so there the
    // earlier disturbance wins a tie.
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int> indices;
    for (const auto& [distance, index] : chosen)
    {
        indices.push_back(index);
    }
    return indices;
}

// The disturbance a gap or change between these codec frames is put down to, or -1.
int NearestDisturbance(const std::vector<Disturbance>& disturbances, int64_t begin, int64_t end)
{
    const std::vector<int> near = DisturbancesNear(disturbances, begin, end);
    return near.empty() ? -1 : near.front();
}

// Gives change `change` a disturbance of its own among those near it, moving earlier changes to
// other disturbances of theirs where that frees one (an augmenting path). owner[k]: the change
// disturbance k explains, or -1.
bool MatchChange(size_t change, const std::vector<std::vector<int>>& near, std::vector<int>& owner,
                 std::vector<bool>& visited)
{
    for (const int k : near[change])
    {
        const auto index = static_cast<size_t>(k);
        if (visited[index])
        {
            continue;
        }
        // Marked before recursing, so a search enters each disturbance at most once; without this,
        // two changes competing for the same one would recurse into each other without end.
        visited[index] = true;
        // Say change 0 is near disturbances 0 and 1 and holds 0, and change 1 is near 0 only.
        // Change 1 asks for 0, the recursion moves change 0 on to 1, and owner becomes {1, 0}.
        if (owner[index] < 0 || MatchChange(static_cast<size_t>(owner[index]), near, owner, visited))
        {
            owner[index] = static_cast<int>(change);
            return true;
        }
    }
    // owner is untouched on failure: an entry is written only once the whole chain behind it has
    // found a place.
    return false;
}

std::string Ms(double frames)
{
    char text[32];
    (void)std::snprintf(text, sizeof(text), "%.2f ms", FramesToMs(frames));
    return text;
}

std::string Near(const RecordingVerdict& verdict, int disturbance)
{
    // The index refers to the verdict's own sorted list, not to the list the caller handed to
    // JudgeRecording.
    if (disturbance < 0)
    {
        return "no disturbance near";
    }
    const Disturbance& d = verdict.disturbances[static_cast<size_t>(disturbance)];
    return "near " + d.label + " at codec frame " + std::to_string(d.begin);
}

// Indices of at most `limit` gaps or changes: those put down to no disturbance first, then the
// others, each in recording order.
template <typename Item>
std::vector<size_t> UnexplainedFirst(const std::vector<Item>& items, size_t limit)
{
    std::vector<size_t> order;
    // The limit is shared by both passes, so explained items only get the room left over. Items
    // with disturbances 2, -1, 0 and a limit of 2 give the indices 1, 0.
    for (const bool unexplained : {true, false})
    {
        for (size_t k = 0; k < items.size() && order.size() < limit; ++k)
        {
            if ((items[k].disturbance < 0) == unexplained)
            {
                order.push_back(k);
            }
        }
    }
    return order;
}
} // namespace

// ok says only that the file could be opened. A file without broadcast data still returns ok and
// keeps the default firstCodecFrame, so JudgeRecording tests that field separately.
WavRecording ReadWav(const std::string& path)
{
    WavRecording recording;
    // libsndfile wants the format field zeroed before a file is opened for reading.
    SF_INFO info {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        return recording;
    }
    recording.sampleRate = info.samplerate;
    recording.channels = info.channels;
    // Room for the interleaved samples of all channels: sf_read_short counts single items, not
    // frames.
    recording.samples.resize(static_cast<size_t>(info.frames * info.channels));
    const sf_count_t got =
        sf_read_short(file, recording.samples.data(), static_cast<sf_count_t>(recording.samples.size()));
    // A short read must shrink the vector, or the zeros left at its end would be judged as
    // silence.
    recording.samples.resize(static_cast<size_t>(got));

    SF_BROADCAST_INFO bext {};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE)
    {
        // The 64-bit time reference is stored as two 32-bit halves. The high one is widened before
        // the shift, because shifting a 32-bit value by 32 is undefined. High 1 and low 5 give
        // 4294967301.
        recording.firstCodecFrame =
            static_cast<int64_t>((static_cast<uint64_t>(bext.time_reference_high) << 32) | bext.time_reference_low);
        // The field has a fixed width and may be filled without a terminating zero, so the length
        // is bounded by its size.
        const std::string reference(bext.originator_reference,
                                    strnlen(bext.originator_reference, sizeof(bext.originator_reference)));
        const std::string prefix = vboard::SpeakerSink::CRYSTAL_REFERENCE_PREFIX;
        if (reference.compare(0, prefix.size(), prefix) == 0)
        {
            // Parsing stops at the first character that is no digit, and gives 0 when no number
            // follows the prefix.
            recording.crystalPpb = std::strtoll(reference.c_str() + prefix.size(), nullptr, 10);
        }
    }
    sf_close(file);
    recording.ok = true;
    return recording;
}

int64_t CodecFrameNow(const WavRecording& recording)
{
    return vboard::CodecClock(recording.crystalPpb).Now();
}

int64_t OnRecordingClock(const WavRecording& recording, int64_t monotonicFrame)
{
    // Goes by way of nanoseconds: the frame becomes a point in time, and the recording's clock
    // then tells which of its own frames falls there.
    return vboard::CodecClock(recording.crystalPpb).FrameOfNs(vboard::CodecNsOfFrame(monotonicFrame));
}

// Works on its own copy, so the caller's stalls keep their old frames. Convert a list once only: a
// second pass would apply the clock difference again.
std::vector<Disturbance> StallsOnRecordingClock(const WavRecording& recording, std::vector<Disturbance> stalls)
{
    for (Disturbance& stall : stalls)
    {
        stall.begin = OnRecordingClock(recording, stall.begin);
        stall.end = OnRecordingClock(recording, stall.end);
    }
    return stalls;
}

// Rewrites the ramp so that its values count frames of the recording's clock. If the two crystals
// differ, raw values and sample positions advance at different rates, and the latency would seem
// to drift though nothing slipped.
WavRecording RampOnRecordingClock(const WavRecording& recording, int64_t capturePpb)
{
    const vboard::CodecClock playback(recording.crystalPpb);
    const vboard::CodecClock capture(capturePpb);
    WavRecording moved = recording;
    for (size_t i = 0; i < moved.samples.size(); ++i)
    {
        const uint16_t carried = static_cast<uint16_t>(recording.samples[i]);
        // Silence stays silence; a lone zero between two samples of sound is the ramp's own 0.
        const bool loneZero =
            i > 0 && i + 1 < recording.samples.size() && recording.samples[i - 1] != 0 && recording.samples[i + 1] != 0;
        if (carried == 0 && !loneZero)
        {
            continue;
        }
        // The capture frame that carries this value nearest to a design latency before the sample.
        const int64_t played = recording.firstCodecFrame + static_cast<int64_t>(i);
        // An estimate only: the true capture frame is expected close to it, and the carried low 16
        // bits settle which one it is.
        const int64_t near = capture.FrameOfNs(playback.NsOfFrame(played - LOOPBACK_LATENCY_AIM_FRAMES));
        // Reading the 16-bit difference as signed picks the matching frame nearest the estimate,
        // from 32768 below to 32767 above. For near 65540 (low bits 4) and carried 65530 the
        // difference is -10, so captured is 65530 and not a whole turn later.
        const int64_t captured =
            near + static_cast<int16_t>(static_cast<uint16_t>(carried - static_cast<uint16_t>(near)));
        // Back through time to the recording's clock, then cut to 16 bits again so that LatencyAt
        // can read the sample as before.
        moved.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(playback.FrameOfNs(capture.NsOfFrame(captured))));
    }
    return moved;
}

std::vector<StreamEvent> EventsOnRecordingClock(const WavRecording& recording, int64_t capturePpb,
                                                std::vector<StreamEvent> events)
{
    const vboard::CodecClock playback(recording.crystalPpb);
    const vboard::CodecClock capture(capturePpb);
    for (StreamEvent& event : events)
    {
        // Only capture events are counted on the capture clock; those of other streams keep their
        // frame.
        if (event.stream == "capture")
        {
            event.frame = playback.FrameOfNs(capture.NsOfFrame(event.frame));
        }
    }
    return events;
}

// Counts the unexplained latency changes of about one loopback period, in either direction.
// Whatever else is unexplained and too large to ignore is appended to odd, which is not cleared
// first, so the caller must pass in an empty string to get this verdict's oddities alone.
size_t CountSlips(const RecordingVerdict& verdict, std::string& odd)
{
    constexpr int STEP = 2; // frames: the drift over a block, and a block's own rounding
    constexpr int PERIOD = static_cast<int>(LOOPBACK_PERIOD_FRAMES);
    size_t slips = 0;
    for (const LatencyChange& change : verdict.changes)
    {
        const int step = static_cast<int>(change.after) - static_cast<int>(change.before);
        if (change.disturbance >= 0 || std::abs(step) <= STEP)
        {
            continue;
        }
        // Taken by size, so a jump up and a jump down both count. A step of PERIOD + 2 is still a
        // slip; PERIOD + 3 is reported as odd.
        if (std::abs(std::abs(step) - PERIOD) <= STEP)
        {
            ++slips;
            continue;
        }
        odd += "change " + std::to_string(change.before) + " -> " + std::to_string(change.after) + " at sample " +
               std::to_string(change.from) + "\n";
    }
    for (const SilentGap& gap : verdict.gaps)
    {
        // Shorter unexplained silence, up to a period and the tolerance, is passed over: it is
        // neither counted as a slip nor reported.
        if (gap.disturbance < 0 && gap.Length() > static_cast<size_t>(PERIOD + STEP))
        {
            odd += "silence of " + std::to_string(gap.Length()) + " samples at " + std::to_string(gap.begin) + "\n";
        }
    }
    return slips;
}

// Splits a stereo recording into its first channel, the sound, and its second, a ramp that serves
// as time base. The result is a mono recording numbered by that ramp, ready for JudgeRecording
// even when the file itself carries no codec frame.
TimeBaseSpeaker SpeakerOnTimeBase(const WavRecording& recording)
{
    TimeBaseSpeaker result;
    if (!recording.ok || recording.channels != 2)
    {
        return result;
    }
    const size_t frames = recording.samples.size() / 2;
    const auto timeBase = [&recording](size_t i) { return static_cast<uint16_t>(recording.samples[2 * i + 1]); };
    size_t start = 0;
    // Leading zeros mean the time base has not begun. If its first value happens to be a genuine
    // 0, that frame is skipped too and the count starts at 1.
    while (start < frames && timeBase(start) == 0)
    {
        ++start;
    }
    if (start == frames)
    {
        return result;
    }
    const uint16_t first = timeBase(start);
    for (size_t i = start; i < frames; ++i)
    {
        // Compared with the ramp extended from the start, not with the previous frame, so after a
        // jump every frame counts until the values agree again: 5, 6, 8, 9 gives two breaks. The
        // cast lets the ramp wrap from 65535 to 0.
        if (timeBase(i) != static_cast<uint16_t>(first + (i - start)))
        {
            ++result.breaks;
        }
    }
    // Set even when breaks were counted; a caller that needs an unbroken time base has to look at
    // breaks as well.
    result.ok = true;
    result.start = start;
    result.speaker.ok = true;
    result.speaker.sampleRate = recording.sampleRate;
    result.speaker.channels = 1;
    // Any frame that is the time base's value modulo the ramp's length will do; one turn of the
    // ramp on keeps the frame of every sample before the start positive as well.
    result.speaker.firstCodecFrame = static_cast<int64_t>(first) + 65536 * static_cast<int64_t>(start / 65536 + 1);
    result.speaker.samples.reserve(frames - start);
    for (size_t i = start; i < frames; ++i)
    {
        result.speaker.samples.push_back(recording.samples[2 * i]);
    }
    return result;
}

// Cuts off the front and advances firstCodecFrame by as much, so the remaining samples keep their
// codec frames and latencies. One sample is taken as one frame, which holds for a single channel
// only.
WavRecording RecordingFrom(const WavRecording& recording, size_t from)
{
    WavRecording part = recording;
    // A cut beyond the end leaves an empty recording that starts where the old one ended.
    from = std::min(from, part.samples.size());
    part.samples.erase(part.samples.begin(), part.samples.begin() + static_cast<long>(from));
    part.firstCodecFrame += static_cast<int64_t>(from);
    return part;
}

// Any zero counts as silence here, even the ramp's own, unlike in IsSilent. Returns the size when
// no sound follows.
size_t FirstSound(const std::vector<int16_t>& samples, size_t from)
{
    while (from < samples.size() && samples[from] == 0)
    {
        ++from;
    }
    // Matters when the caller's from is already past the end, as the loop then never runs.
    return std::min(from, samples.size());
}

double FramesToMs(double frames)
{
    return frames / static_cast<double>(CODEC_FRAMES_PER_MS);
}

// Expects one channel, with the disturbances on the recording's clock. The disturbances are sorted
// before anything else because gaps and changes refer to them by index into the sorted copy;
// reordering it later would make those indices point elsewhere.
RecordingVerdict JudgeRecording(const WavRecording& recording, const std::vector<Disturbance>& disturbances,
                                const LatencyWindow& window)
{
    RecordingVerdict verdict;
    verdict.window = window;
    // A copy swapped in: aarch64 g++ 12 sees a null dereference in an inlined copy-assignment.
    std::vector<Disturbance> sorted(disturbances);
    verdict.disturbances.swap(sorted);
    std::stable_sort(verdict.disturbances.begin(), verdict.disturbances.end(),
                     [](const Disturbance& a, const Disturbance& b) { return a.begin < b.begin; });
    verdict.recoveries = static_cast<size_t>(std::count_if(verdict.disturbances.begin(), verdict.disturbances.end(),
                                                           [](const Disturbance& d) { return d.recovery; }));
    // A negative first frame means the position is unknown, and then no latency can be computed.
    // The early return still hands back the sorted disturbances and the recovery count.
    verdict.ok = recording.ok && recording.firstCodecFrame >= 0;
    if (!verdict.ok)
    {
        return verdict;
    }
    const std::vector<int16_t>& samples = recording.samples;
    verdict.firstCodecFrame = recording.firstCodecFrame;
    verdict.samples = samples.size();

    // Silence before the first sound is skipped and never becomes a gap.
    verdict.firstSound = 0;
    while (verdict.firstSound < samples.size() && IsSilent(samples, verdict.firstSound))
    {
        ++verdict.firstSound;
    }

    // Runs, gaps and the samples outside the window, in one pass.
    std::map<uint16_t, size_t> histogram;
    bool inGap = false;
    // All ranges are half open. First frame 1000 with samples 990, 991, 0, 0, 995 gives a run 0..2
    // at latency 10, a gap 2..4, and a run 4..5 at latency 9.
    for (size_t i = verdict.firstSound; i < samples.size(); ++i)
    {
        if (IsSilent(samples, i))
        {
            if (!inGap)
            {
                verdict.gaps.push_back(SilentGap {i, i + 1, -1});
                inGap = true;
            }
            else
            {
                verdict.gaps.back().end = i + 1;
            }
            continue;
        }
        const uint16_t latency = LatencyAt(recording.firstCodecFrame, i, samples[i]);
        // Silence ends a run even if the sound returns at the same latency, so neighbouring runs
        // need not differ in latency.
        if (inGap || verdict.runs.empty() || verdict.runs.back().latency != latency)
        {
            verdict.runs.push_back(LatencyRun {i, i + 1, latency});
        }
        else
        {
            verdict.runs.back().end = i + 1;
        }
        inGap = false;
        ++histogram[latency];
        ++verdict.soundSamples;
        if (!window.Holds(latency))
        {
            ++verdict.outsideWindow;
        }
    }
    // Still set only if the last sample was silent. A recording without any sound never enters the
    // loop, so it has neither a gap nor trailing silence.
    if (inGap)
    {
        verdict.trailingSilence = verdict.gaps.back().Length();
    }

    constexpr size_t OUTSIDE_SHOWN = 5;
    // Testing one latency per run is enough, since it is the same throughout the run.
    for (const LatencyRun& run : verdict.runs)
    {
        if (!window.Holds(run.latency) && verdict.firstOutside.size() < OUTSIDE_SHOWN)
        {
            verdict.firstOutside.push_back(run);
        }
    }

    for (SilentGap& gap : verdict.gaps)
    {
        // Silence that lasts to the end of the recording never came back: only a disturbance at
        // the end explains it, not the one it began with.
        const bool trailing = gap.end == samples.size();
        const size_t from = trailing ? gap.end : gap.begin;
        gap.disturbance =
            NearestDisturbance(verdict.disturbances, verdict.CodecFrameOf(from), verdict.CodecFrameOf(gap.end));
        // The sound may simply not have had time to return. Such a gap keeps disturbance -1 but is
        // left out of the count.
        const bool undecided = trailing && gap.Length() <= TRAILING_SILENCE_GRACE_FRAMES;
        verdict.gapsWithoutDisturbance += gap.disturbance < 0 && !undecided ? 1 : 0;
    }

    // Each recovery may re-anchor the loopback once. Recoveries close together (a stall that made
    // both streams recover) may each explain one of the changes around them, whichever is the
    // nearest: the changes are matched to disturbances near them, one each, as far as they go.
    // A change left over goes to its nearest disturbance, which then explains more than one.
    std::vector<std::vector<int>> near;
    // Compares each run with the one before. Without silence between them before.end equals
    // after.begin; with a gap, the change is looked up over the whole gap.
    for (size_t k = 1; k < verdict.runs.size(); ++k)
    {
        const LatencyRun& before = verdict.runs[k - 1];
        const LatencyRun& after = verdict.runs[k];
        if (before.latency == after.latency)
        {
            continue; // the same latency on both sides of a silent gap
        }
        verdict.changes.push_back(LatencyChange {before.end, after.begin, before.latency, after.latency, -1});
        // Kept in step with changes: near[c] belongs to changes[c], and the matching below relies
        // on it.
        near.push_back(DisturbancesNear(verdict.disturbances, verdict.CodecFrameOf(before.end),
                                        verdict.CodecFrameOf(after.begin)));
    }
    std::vector<int> owner(verdict.disturbances.size(), -1);
    for (size_t c = 0; c < verdict.changes.size(); ++c)
    {
        // Fresh for each change, because a disturbance tried in one search must be open to the
        // next. A change already matched may be moved by a later search but never loses its place
        // altogether.
        std::vector<bool> visited(verdict.disturbances.size(), false);
        (void)MatchChange(c, near, owner, visited);
    }
    // Copied back only after the last search, since until then an owner can still change.
    for (size_t k = 0; k < owner.size(); ++k)
    {
        if (owner[k] >= 0)
        {
            verdict.changes[static_cast<size_t>(owner[k])].disturbance = static_cast<int>(k);
        }
    }
    std::vector<size_t> changesAt(verdict.disturbances.size(), 0);
    for (size_t c = 0; c < verdict.changes.size(); ++c)
    {
        LatencyChange& change = verdict.changes[c];
        if (change.disturbance < 0 && !near[c].empty())
        {
            change.disturbance = near[c].front();
        }
        if (change.disturbance < 0)
        {
            ++verdict.changesWithoutDisturbance;
            continue;
        }
        // With two changes near a single recovery, one is matched and the other falls back to the
        // same recovery, which brings the maximum to 2. Above 1, some disturbance had to explain
        // more than one change.
        const size_t at = ++changesAt[static_cast<size_t>(change.disturbance)];
        verdict.maxChangesAtOneDisturbance = std::max(verdict.maxChangesAtOneDisturbance, at);
    }

    if (!histogram.empty())
    {
        // The map is ordered by latency, so its ends are the minimum and the maximum.
        verdict.latencyMin = histogram.begin()->first;
        verdict.latencyMax = histogram.rbegin()->first;
        size_t held = 0;
        for (const auto& [latency, count] : histogram)
        {
            // The latency held by the most samples is the steady one; the strict comparison gives
            // a tie to the lower latency.
            if (count > held)
            {
                held = count;
                verdict.latencySteady = latency;
            }
        }
        verdict.offSteady = verdict.soundSamples - held;
        size_t seen = 0;
        for (const auto& [latency, count] : histogram)
        {
            seen += count;
            // The first latency at which half the samples are reached, so an even count yields the
            // lower middle value: 10, 10, 11, 12 gives 10.
            if (2 * seen >= verdict.soundSamples)
            {
                verdict.latencyMedian = latency;
                break;
            }
        }
    }
    return verdict;
}

// The limit applies separately to the changes, the gaps and the disturbances listed. The runs
// outside the window were already capped by JudgeRecording.
std::string RecordingVerdict::Describe(size_t limit) const
{
    std::ostringstream text;
    if (!ok)
    {
        return "the recording is unreadable or carries no codec frame";
    }
    text << samples << " samples from codec frame " << firstCodecFrame;
    // Without sound the latency figures were never computed, so they are not printed.
    if (firstSound >= samples)
    {
        text << ", all silent";
    }
    else
    {
        text << "; first sound at sample " << firstSound << ", " << soundSamples << " samples of sound";
        text << "\nlatency min/median/max " << latencyMin << "/" << latencyMedian << "/" << latencyMax << " frames ("
             << Ms(latencyMin) << ", " << Ms(latencyMedian) << ", " << Ms(latencyMax) << ")";
    }
    text << "\n" << outsideWindow << " samples outside the window [" << window.min << ", " << window.max << "]";
    for (const LatencyRun& run : firstOutside)
    {
        text << "\n  samples " << run.begin << ".." << run.end << " at latency " << run.latency;
    }
    text << "\n"
         << runs.size() << " runs; " << changes.size() << " latency changes (" << changesWithoutDisturbance
         << " with no disturbance near, at most " << maxChangesAtOneDisturbance << " at one disturbance); "
         << gaps.size() << " silent gaps (" << gapsWithoutDisturbance << " with no disturbance near)";
    if (trailingSilence > 0)
    {
        text << "; the recording ends in " << trailingSilence << " samples of silence";
    }
    // What no disturbance explains first: that is what a failure is about.
    for (const size_t k : UnexplainedFirst(changes, limit))
    {
        const LatencyChange& change = changes[k];
        text << "\n  change " << change.before << " -> " << change.after << " at samples " << change.from << ".."
             << change.to << " (codec frame " << CodecFrameOf(change.from) << "), " << Near(*this, change.disturbance);
    }
    if (changes.size() > limit)
    {
        text << "\n  ... " << changes.size() - limit << " more changes";
    }
    for (const size_t k : UnexplainedFirst(gaps, limit))
    {
        const SilentGap& gap = gaps[k];
        text << "\n  silence at samples " << gap.begin << ".." << gap.end << " ("
             << Ms(static_cast<double>(gap.Length())) << ", codec frame " << CodecFrameOf(gap.begin) << "), ";
        // Must come before the next branch, which would also match this gap and declare the
        // loopback lost.
        if (gap.end == samples && gap.disturbance < 0 && gap.Length() <= TRAILING_SILENCE_GRACE_FRAMES)
        {
            text << "to the end of the recording, too short to judge yet";
        }
        else if (gap.end == samples && gap.disturbance < 0)
        {
            // JudgeRecording looked for a disturbance only at the end of a trailing gap. This
            // second lookup, at its beginning, names what may have silenced the loopback without
            // counting as an explanation.
            const int began = NearestDisturbance(disturbances, CodecFrameOf(gap.begin), CodecFrameOf(gap.begin));
            text << "to the end of the recording: the loopback never came back"
                 << (began < 0 ? std::string() : " (it fell silent " + Near(*this, began) + ")");
        }
        else
        {
            text << Near(*this, gap.disturbance);
        }
    }
    if (gaps.size() > limit)
    {
        text << "\n  ... " << gaps.size() - limit << " more silent gaps";
    }
    text << "\n" << disturbances.size() << " disturbances (" << recoveries << " stream recoveries)";
    size_t shown = 0;
    for (const Disturbance& d : disturbances)
    {
        // The dots appear only if there is an entry past the limit; exactly limit disturbances are
        // listed without them.
        if (shown++ == limit)
        {
            text << "\n  ...";
            break;
        }
        text << "\n  " << d.label << " at codec frame " << d.begin;
        if (d.end != d.begin)
        {
            text << ".." << d.end;
        }
        // A disturbance from before the recording has no sample position, so only its codec frame
        // is shown.
        if (d.begin >= firstCodecFrame)
        {
            text << " (sample " << d.begin - firstCodecFrame << ")";
        }
    }
    return text.str();
}

size_t StreamEventLog::Count(const std::string& stream, const std::string& event) const
{
    return static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [&](const StreamEvent& e) { return e.stream == stream && e.event == event; }));
}

// DisturbancesOf marks these events as recoveries. Block faults and dropouts are left out here and
// added there without that mark, as they need no stream recovery.
bool IsDisturbingEvent(const std::string& event)
{
    return event == "xrun" || event == "suspend" || event == "short" || event == "dead" || event == "clock-stop";
}

StreamEventLog ReadStreamEvents(const std::string& path)
{
    static const char* const EVENTS[] = {"start",       "xrun",       "suspend",      "resume",  "resume-fail",
                                         "prepare",     "stop",       "short",        "dead",    "clock-stop",
                                         "clock-start", "drop-block", "repeat-block", "dropout", "dropout-end"};
    StreamEventLog log;
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return log;
    }
    log.ok = true;
    std::string line;
    while (std::getline(in, line))
    {
        if (in.eof())
        {
            break; // no line feed yet: the codec is still writing this line
        }
        std::istringstream fields(line);
        StreamEvent event;
        std::string extra;
        // Exactly three fields are accepted: "4800 playback xrun" parses, while a fourth word or
        // an empty line makes it a bad line.
        const bool parsed =
            static_cast<bool>(fields >> event.frame >> event.stream >> event.event) && !(fields >> extra);
        const bool known = std::find(std::begin(EVENTS), std::end(EVENTS), event.event) != std::end(EVENTS);
        if (parsed && known && (event.stream == "playback" || event.stream == "capture"))
        {
            log.events.push_back(event);
        }
        else
        {
            // Kept whole rather than dropped, so a caller can see that the log held something not
            // understood.
            log.badLines.push_back(line);
        }
    }
    return log;
}

int64_t FramesBetween(int64_t aBegin, int64_t aEnd, int64_t bBegin, int64_t bEnd)
{
    // At most one of the two differences is positive for ordered ranges. For 100..200 and 250..300
    // they are 50 and -200, giving 50; overlapping or touching ranges give 0, whichever comes
    // first.
    return std::max<int64_t>({0, bBegin - aEnd, aBegin - bEnd});
}

// The events must be in the order they happened, because the end of a stop or dropout is searched
// for only among the later entries.
std::vector<Disturbance> DisturbancesOf(const std::vector<StreamEvent>& events, const std::vector<Disturbance>& stalls)
{
    std::vector<Disturbance> disturbances = stalls;
    for (size_t i = 0; i < events.size(); ++i)
    {
        const StreamEvent& event = events[i];
        // A capture's faulty data disturbs the loopback, but the stream needs no recovery.
        const bool dataFault = event.event == "drop-block" || event.event == "repeat-block" || event.event == "dropout";
        if (!IsDisturbingEvent(event.event) && !dataFault)
        {
            continue;
        }
        // A clock that stopped disturbs for as long as it stands (until it runs again), a dropout
        // until its end.
        const char* const until = event.event == "clock-stop" ? "clock-start"
                                  : event.event == "dropout"  ? "dropout-end"
                                                              : nullptr;
        // Without a matching end event the disturbance stays a single point. A clock-stop at 1000
        // with a clock-start at 1500 on the same stream covers 1000..1500.
        int64_t end = event.frame;
        for (size_t j = i + 1; until != nullptr && j < events.size(); ++j)
        {
            if (events[j].stream == event.stream && events[j].event == until)
            {
                end = std::max(end, events[j].frame);
                break;
            }
        }
        // GapFloors reads the stream's name back from the label as the text before the first
        // space, so this format must be kept.
        disturbances.push_back(Disturbance {event.frame, end, event.stream + " " + event.event, !dataFault});
    }
    // Stalls were placed first, so at equal frames they stay ahead of events.
    std::stable_sort(disturbances.begin(), disturbances.end(),
                     [](const Disturbance& a, const Disturbance& b) { return a.begin < b.begin; });
    return disturbances;
}

// Works out, for each gap with a disturbance, how long the streams were down at the least and when
// sound was due back, so that unavoidable silence can be told from lateness. Gaps without a
// disturbance get no entry, so a floor has to be tied to its gap by the stored index, not by its
// position.
std::vector<GapFloor> GapFloors(const RecordingVerdict& verdict, const std::vector<StreamEvent>& events)
{
    // Finds the earliest start of the stream at or after a frame, whatever the order of the
    // events. If it never started again the frame itself is returned, which adds no down time.
    const auto nextStart = [&](const std::string& stream, int64_t from) {
        int64_t start = from;
        bool found = false;
        for (const StreamEvent& e : events)
        {
            if (e.stream == stream && e.event == "start" && e.frame >= from && (!found || e.frame < start))
            {
                start = e.frame;
                found = true;
            }
        }
        return start;
    };
    std::vector<GapFloor> floors;
    for (size_t k = 0; k < verdict.gaps.size(); ++k)
    {
        const SilentGap& gap = verdict.gaps[k];
        if (gap.disturbance < 0)
        {
            continue;
        }
        const int64_t gapBegin = verdict.CodecFrameOf(gap.begin);
        const int64_t gapEnd = verdict.CodecFrameOf(gap.end);
        // The run the sound came back with, and its latency (none: the recording ends in this gap).
        const auto after = std::find_if(verdict.runs.begin(), verdict.runs.end(),
                                        [&](const LatencyRun& run) { return run.begin >= gap.end; });
        const int64_t latencyAfter = after == verdict.runs.end() ? 0 : after->latency;
        // The gap's own disturbance is among those near it, so the bounds are set.
        GapFloor floor {k, static_cast<size_t>(after - verdict.runs.begin()), INT64_MAX, INT64_MIN, INT64_MIN};
        for (const Disturbance& d : verdict.disturbances)
        {
            if (FramesBetween(d.begin, d.end, gapBegin, gapEnd) > DISTURBANCE_SLACK_FRAMES)
            {
                continue;
            }
            const std::string stream = d.label.substr(0, d.label.find(' '));
            // A recovering stream is back once it starts again; a stall or data fault is over at
            // its own end.
            const int64_t back = d.recovery ? nextStart(stream, d.begin) : d.end;
            floor.downBegin = std::min(floor.downBegin, d.begin);
            floor.downEnd = std::max(floor.downEnd, back);
            // A disturbance that began after the sound returned cannot have delayed it, so it
            // widens the down time but not the due time.
            if (d.begin <= gapEnd)
            {
                // Newly captured sound is heard only after the loopback latency. A capture
                // restarted at 1200 with latency 300 is due at 1500, even if playback was back at
                // 1250: the latest one decides.
                floor.dueBack = std::max(floor.dueBack, d.recovery && stream == "capture" ? back + latencyAfter : back);
            }
        }
        floors.push_back(floor);
    }
    return floors;
}

int64_t GapFloor::Late(const RecordingVerdict& verdict) const
{
    // No disturbance near had begun when the sound came back: it was not late for any.
    if (dueBack == INT64_MIN)
    {
        return 0;
    }
    // Sound due at 1500 in a gap that ends at 1600 is 100 frames late; sound that returns early
    // counts as 0. For a gap that runs to the end of the recording, this is the lateness so far.
    return std::max<int64_t>(0, verdict.CodecFrameOf(verdict.gaps[gap].end) - dueBack);
}

bool GapFloor::BackLate(const RecordingVerdict& verdict) const
{
    // Three periods of delay are tolerated; exactly three is not yet late.
    return Late(verdict) > static_cast<int64_t>(3 * LOOPBACK_PERIOD_FRAMES);
}

// A silent gap is put down to one disturbance, its kind.
std::vector<RecoveryCost> RecoveryCosts(const RecordingVerdict& verdict, const std::vector<StreamEvent>& events)
{
    std::vector<RecoveryCost> costs;
    // Returns a reference into the vector, which adding another kind may invalidate, so it must
    // not be held across a further call.
    const auto costOf = [&](const std::string& kind) -> RecoveryCost& {
        auto cost = std::find_if(costs.begin(), costs.end(), [&](const RecoveryCost& c) { return c.kind == kind; });
        if (cost == costs.end())
        {
            costs.push_back(RecoveryCost {kind});
            return costs.back();
        }
        return *cost;
    };
    // Stalls are one kind, whatever their length.
    const auto kindOf = [](const Disturbance& d) { return d.recovery ? d.label : std::string("stall"); };
    // Counts disturbances that caused no gap too, so a kind can show up with a count but no lost
    // frames.
    for (const Disturbance& d : verdict.disturbances)
    {
        ++costOf(kindOf(d)).count;
    }
    for (const GapFloor& floor : GapFloors(verdict, events))
    {
        const SilentGap& gap = verdict.gaps[floor.gap];
        // The index cannot be -1 here, because GapFloors left out the gaps without a disturbance.
        RecoveryCost& cost = costOf(kindOf(verdict.disturbances[static_cast<size_t>(gap.disturbance)]));
        cost.lostFrames += static_cast<int64_t>(gap.Length());
        // The down time spans all disturbances near the gap, though the whole of it is charged to
        // the one kind the gap is put down to.
        cost.floorFrames += floor.downEnd - floor.downBegin;
        ++cost.gaps;
        if (floor.BackLate(verdict))
        {
            ++cost.gapsBackLate;
        }
        const int64_t late = floor.Late(verdict);
        // Strictly greater, so among equally late gaps the first one's position is kept.
        if (late > cost.maxLateFrames)
        {
            cost.maxLateFrames = late;
            cost.maxLateAt = verdict.CodecFrameOf(gap.begin);
        }
    }
    // The kinds were added in the order they occurred; sorting by their unique names makes the
    // result independent of that.
    std::sort(costs.begin(), costs.end(), [](const RecoveryCost& a, const RecoveryCost& b) { return a.kind < b.kind; });
    return costs;
}

} // namespace judge
