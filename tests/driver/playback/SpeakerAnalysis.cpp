/*
 * Names each 240-sample period of a speaker recording by comparing it, sample for sample, with
 * silence and the driver's own tone tables, and finds tone runs and gaps of zeros. Periods cuts a
 * range into whole periods and has Classify name each; Describe folds those names into runs of
 * text. No state is kept, and one differing sample is enough to make a period OTHER.
 */
#include "SpeakerAnalysis.h"

#include "driver/DriverTestAccess.h"
#include "support/ConsoleCapture.h"

#include <algorithm>

namespace speaker
{
namespace
{
// The index wraps, so callers may count on past the table's end: entry 48 + 239 = 287 reads entry
// 95.
int16_t Tone500(size_t entry)
{
    return CHWSoundDriverTestAccess::Tone500Hz()[entry % TONE_500_ENTRIES];
}

int16_t Tone1000(size_t entry)
{
    return CHWSoundDriverTestAccess::Tone1000Hz()[entry % TONE_1000_ENTRIES];
}

bool Matches(const int16_t* period, int16_t (*table)(size_t), size_t entry)
{
    for (size_t i = 0; i < PERIOD; ++i)
    {
        if (period[i] != table(entry + i))
        {
            return false;
        }
    }
    return true;
}
} // namespace

const char* Name(Source source)
{
    switch (source)
    {
    case Source::SILENCE:
        return "silence";
    case Source::TONE_500_FROM_0:
        return "500@0";
    case Source::TONE_500_FROM_48:
        return "500@48";
    case Source::TONE_1000:
        return "1000";
    case Source::OTHER:
        break;
    }
    return "other";
}

Source Classify(const int16_t* period)
{
    bool silent = true;
    for (size_t i = 0; i < PERIOD && silent; ++i)
    {
        silent = period[i] == 0;
    }
    if (silent)
    {
        return Source::SILENCE;
    }
    if (Matches(period, Tone500, 0))
    {
        return Source::TONE_500_FROM_0;
    }
    // A period is two and a half tables (240 % 96 = 48), so an unbroken 500 Hz tone starts its
    // periods at 0 and 48 in turn. The 1000 Hz table fits whole, so entry 0 is its only start.
    if (Matches(period, Tone500, 48))
    {
        return Source::TONE_500_FROM_48;
    }
    if (Matches(period, Tone1000, 0))
    {
        return Source::TONE_1000;
    }
    return Source::OTHER;
}

std::vector<Source> Periods(const std::vector<int16_t>& samples, size_t start, size_t end)
{
    std::vector<Source> periods;
    end = std::min(end, samples.size());
    // A tail shorter than a period is dropped: 500 samples give periods at 0 and 240.
    for (size_t at = start; at + PERIOD <= end; at += PERIOD)
    {
        periods.push_back(Classify(&samples[at]));
    }
    return periods;
}

std::string Describe(const std::vector<Source>& periods)
{
    // Runs, "500@0 x12, 1000 x10, silence x3": a 500 Hz run counts while its periods alternate.
    const auto continues = [&](size_t from, size_t at) {
        if (IsTone500(periods[from]))
        {
            // Two equal neighbours mean the tone jumped, so the run is split there: 0, 48, 48
            // reads "500@0 x2, 500@48 x1".
            return IsTone500(periods[at]) && periods[at] != periods[at - 1];
        }
        return periods[at] == periods[from];
    };
    std::string text;
    for (size_t i = 0; i < periods.size();)
    {
        size_t j = i + 1;
        while (j < periods.size() && continues(i, j))
        {
            ++j;
        }
        text += (text.empty() ? "" : ", ") + std::string(Name(periods[i])) + " x" + std::to_string(j - i);
        i = j;
    }
    return text;
}

bool IsTone500(Source source)
{
    return source == Source::TONE_500_FROM_0 || source == Source::TONE_500_FROM_48;
}

size_t ToneRun(const std::vector<int16_t>& samples, size_t at, unsigned entry)
{
    size_t length = 0;
    while (at + length < samples.size() && samples[at + length] == Tone500(entry + length))
    {
        ++length;
    }
    return length;
}

int TonePhase(const std::vector<int16_t>& samples, size_t at, size_t count)
{
    // The lowest fitting entry wins, so a small count may fit several.
    for (unsigned entry = 0; entry < TONE_500_ENTRIES; ++entry)
    {
        if (ToneRun(samples, at, entry) >= count)
        {
            return static_cast<int>(entry);
        }
    }
    return -1;
}

size_t NextGap(const std::vector<int16_t>& samples, size_t from, size_t minZeros)
{
    size_t zeros = 0;
    for (size_t i = from; i < samples.size(); ++i)
    {
        zeros = samples[i] == 0 ? zeros + 1 : 0;
        if (zeros == minZeros)
        {
            // Zeros at 10 to 17 with minZeros 8 are complete at i = 17, giving 10.
            return i + 1 - minZeros;
        }
    }
    return samples.size();
}

int XrunMarks(const std::string& console)
{
    return testsupport::CountOf(console, "Poll Error") + testsupport::CountOf(console, "snd_pcm_writei");
}

} // namespace speaker
