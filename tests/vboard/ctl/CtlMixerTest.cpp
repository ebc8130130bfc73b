// The simple mixer in this process, opened and used the way the driver does it, on boards
// with and without injected faults.

#include "codec_state.h"
#include "support/Board.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
using testsupport::BoardDir;
using testsupport::BoardOptions;

// These are simple mixer names. The control behind the second is "Right PGA Mixer Mic3R Switch",
// whose last word the simple mixer drops.
const char* const LEFT_MIC = "Left PGA Mixer Mic3R";
const char* const RIGHT_MIC = "Right PGA Mixer Mic3R";

// The driver's way in: attach "hw:0", register the simple mixer, load.
class MixerClient
{
public:
    MixerClient() = default;
    // Closing the mixer also frees its elements, so a pointer obtained from Find must not be used
    // after the client is gone. The handle is null if Open was never called.
    ~MixerClient()
    {
        if (m_mixer != nullptr)
        {
            (void)snd_mixer_close(m_mixer);
        }
    }
    // A copy would close the same mixer handle a second time.
    MixerClient(const MixerClient&) = delete;
    MixerClient& operator=(const MixerClient&) = delete;

    // Returns the first failing step's error, as the driver would see it.
    int Open()
    {
        // Each later step runs only while the result is still 0. When one of them fails, the mixer
        // stays open and the destructor closes it.
        int result = snd_mixer_open(&m_mixer, 0);
        if (result == 0)
        {
            result = snd_mixer_attach(m_mixer, "hw:0");
        }
        if (result == 0)
        {
            // Has to come before the load: the registered class is what turns the card's raw
            // controls into simple elements as they are loaded.
            result = snd_mixer_selem_register(m_mixer, nullptr, nullptr);
        }
        if (result == 0)
        {
            result = snd_mixer_load(m_mixer);
        }
        return result;
    }

    // Looks an element up by name at index 0. Null means that no such element exists, or that the
    // id could not be allocated. Open must have succeeded first.
    snd_mixer_elem_t* Find(const char* name) const
    {
        snd_mixer_selem_id_t* raw = nullptr;
        if (snd_mixer_selem_id_malloc(&raw) != 0)
        {
            return nullptr;
        }
        // Frees the id on return; the element found belongs to the mixer and does not depend on
        // it.
        std::unique_ptr<snd_mixer_selem_id_t, void (*)(snd_mixer_selem_id_t*)> id(raw, snd_mixer_selem_id_free);
        snd_mixer_selem_id_set_index(raw, 0);
        snd_mixer_selem_id_set_name(raw, name);
        return snd_mixer_find_selem(m_mixer, raw);
    }

    // Keeps the mixer's order and any duplicates, so that callers can compare this size with that
    // of a set to prove the names distinct.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (snd_mixer_elem_t* elem = snd_mixer_first_elem(m_mixer); elem != nullptr; elem = snd_mixer_elem_next(elem))
        {
            names.emplace_back(snd_mixer_selem_get_name(elem));
        }
        return names;
    }

private:
    snd_mixer_t* m_mixer = nullptr;
};

// A failed read is recorded as a test failure and normally shows up as -1, which is not a volume
// these tests expect. The two helpers below work the same way.
long PlaybackVolume(snd_mixer_elem_t* elem, snd_mixer_selem_channel_id_t channel)
{
    long value = -1;
    EXPECT_EQ(0, snd_mixer_selem_get_playback_volume(elem, channel, &value));
    return value;
}

// The simple mixer keeps capture volumes apart from playback volumes, so PGA cannot be read with
// the helper above.
long CaptureVolume(snd_mixer_elem_t* elem, snd_mixer_selem_channel_id_t channel)
{
    long value = -1;
    EXPECT_EQ(0, snd_mixer_selem_get_capture_volume(elem, channel, &value));
    return value;
}

// Reads the front left channel only, which is also the channel a mono element such as a Mic3R
// switch uses.
int PlaybackSwitch(snd_mixer_elem_t* elem)
{
    int value = -1;
    EXPECT_EQ(0, snd_mixer_selem_get_playback_switch(elem, SND_MIXER_SCHN_FRONT_LEFT, &value));
    return value;
}

// Reads the codec's register file directly, as the PCM plugin does.
class CodecView
{
public:
    explicit CodecView(const BoardDir& board)
    {
        EXPECT_EQ(0, vboard::CodecState::Open(board.StatePath().c_str(), &m_state));
    }
    // Gives back what the constructor opened; copying is deleted so that this happens once per
    // open.
    ~CodecView() { vboard::CodecState::Close(m_state); }
    CodecView(const CodecView&) = delete;
    CodecView& operator=(const CodecView&) = delete;
    const vboard::CodecState& operator*() const { return *m_state; }
    const vboard::CodecState* operator->() const { return m_state; }

private:
    vboard::CodecState* m_state = nullptr;
};

TEST(CtlMixer, DriverSequenceSetsEveryCodecControl)
{
    BoardDir board;
    board.Use();
    {
        // This client ends with the block, so the checks after it cannot be answered from its
        // loaded elements.
        MixerClient mixer;
        ASSERT_EQ(0, mixer.Open());
        snd_mixer_elem_t* pcm = mixer.Find("PCM");
        snd_mixer_elem_t* pga = mixer.Find("PGA");
        snd_mixer_elem_t* left = mixer.Find(LEFT_MIC);
        snd_mixer_elem_t* right = mixer.Find(RIGHT_MIC);
        ASSERT_TRUE(pcm != nullptr && pga != nullptr && left != nullptr && right != nullptr);

        // Left and right get different values, so a mix-up of the channels cannot go unnoticed.
        EXPECT_EQ(0, snd_mixer_selem_set_playback_volume(pcm, SND_MIXER_SCHN_FRONT_LEFT, 90));
        EXPECT_EQ(0, snd_mixer_selem_set_playback_volume(pcm, SND_MIXER_SCHN_FRONT_RIGHT, 70));
        EXPECT_EQ(0, snd_mixer_selem_set_capture_volume(pga, SND_MIXER_SCHN_FRONT_LEFT, 10));
        EXPECT_EQ(0, snd_mixer_selem_set_capture_volume(pga, SND_MIXER_SCHN_FRONT_RIGHT, 127));
        // Only the left switch is turned on. MicEnabled must already be true with that, and the
        // right switch must still read 0 at the end.
        EXPECT_EQ(0, snd_mixer_selem_set_playback_switch(left, SND_MIXER_SCHN_FRONT_LEFT, 1));
        // These reads go through the client that did the writing and may come from its own copy;
        // the register checks below settle what arrived.
        EXPECT_EQ(90, PlaybackVolume(pcm, SND_MIXER_SCHN_FRONT_LEFT));
        EXPECT_EQ(70, PlaybackVolume(pcm, SND_MIXER_SCHN_FRONT_RIGHT));
    }

    // The codec holds what was set...
    const CodecView codec(board);
    // The second argument is the channel: 0 holds the left value, 1 the right.
    EXPECT_EQ(90, codec->Get(vboard::CONTROL_PCM_PLAYBACK_VOLUME, 0));
    EXPECT_EQ(70, codec->Get(vboard::CONTROL_PCM_PLAYBACK_VOLUME, 1));
    EXPECT_EQ(10, codec->Get(vboard::CONTROL_PGA_CAPTURE_VOLUME, 0));
    EXPECT_EQ(127, codec->Get(vboard::CONTROL_PGA_CAPTURE_VOLUME, 1));
    EXPECT_TRUE(codec->MicEnabled());

    // ...and a new client, loading from the codec rather than from a cache, reads it back.
    MixerClient again;
    ASSERT_EQ(0, again.Open());
    ASSERT_NE(nullptr, again.Find("PCM"));
    EXPECT_EQ(90, PlaybackVolume(again.Find("PCM"), SND_MIXER_SCHN_FRONT_LEFT));
    EXPECT_EQ(70, PlaybackVolume(again.Find("PCM"), SND_MIXER_SCHN_FRONT_RIGHT));
    EXPECT_EQ(10, CaptureVolume(again.Find("PGA"), SND_MIXER_SCHN_FRONT_LEFT));
    EXPECT_EQ(127, CaptureVolume(again.Find("PGA"), SND_MIXER_SCHN_FRONT_RIGHT));
    EXPECT_EQ(1, PlaybackSwitch(again.Find(LEFT_MIC)));
    EXPECT_EQ(0, PlaybackSwitch(again.Find(RIGHT_MIC)));
}

TEST(CtlMixer, ListingShowsACardsElements)
{
    BoardDir board;
    board.Use();
    MixerClient mixer;
    ASSERT_EQ(0, mixer.Open());
    const std::vector<std::string> names = mixer.Names();
    const std::set<std::string> expected {"Headphone", "Input Source", "PCM", "PGA", LEFT_MIC, RIGHT_MIC};
    // Comparing sets leaves the order of the elements open.
    EXPECT_EQ(expected, std::set<std::string>(names.begin(), names.end()));
    // Catches duplicates, which the set swallows: seven names with "PCM" twice would still make a
    // set of six.
    EXPECT_EQ(expected.size(), names.size());
}

TEST(CtlMixer, OpenFailMakesAttachFail)
{
    BoardDir board(BoardOptions().Ctl("\topen_fail true\n"));
    board.Use();
    MixerClient mixer;
    // Opening an empty mixer does not touch a card, so the error first appears when "hw:0" is
    // attached, and Open passes it on.
    EXPECT_LT(mixer.Open(), 0);
}

// The option is pasted behind the word "missing" in the configuration, so it brings its own
// quotes, or brackets for a list. The label becomes the test's name.
struct MissingCase
{
    const char* label;
    const char* option;
    std::vector<std::string> absent;
    std::vector<std::string> present;
};

class CtlMixerMissing : public ::testing::TestWithParam<MissingCase>
{
};

TEST_P(CtlMixerMissing, FindGivesNullOnlyForTheMissingElements)
{
    const MissingCase& c = GetParam();
    BoardDir board(BoardOptions().Ctl(std::string("\tmissing ") + c.option + "\n"));
    board.Use();
    MixerClient mixer;
    // A missing control must not stop the card from opening; only the lookup of that element comes
    // back empty.
    ASSERT_EQ(0, mixer.Open());
    for (const std::string& name : c.absent)
    {
        EXPECT_EQ(nullptr, mixer.Find(name.c_str())) << name;
    }
    for (const std::string& name : c.present)
    {
        EXPECT_NE(nullptr, mixer.Find(name.c_str())) << name;
    }
}

// The cases name a control by its simple name, by its full control name and in a list of two. Each
// one also checks that the remaining elements of the four survive.
INSTANTIATE_TEST_SUITE_P(
    Controls, CtlMixerMissing,
    ::testing::Values(
        MissingCase {"Pcm", "\"PCM\"", {"PCM"}, {"PGA", LEFT_MIC, RIGHT_MIC}},
        MissingCase {"Pga", "\"PGA\"", {"PGA"}, {"PCM", LEFT_MIC, RIGHT_MIC}},
        MissingCase {"FullControlName", "\"Right PGA Mixer Mic3R Switch\"", {RIGHT_MIC}, {"PCM", "PGA", LEFT_MIC}},
        MissingCase {"List", "[ \"Left PGA Mixer Mic3R\" \"PCM\" ]", {LEFT_MIC, "PCM"}, {"PGA", RIGHT_MIC}}),
    [](const ::testing::TestParamInfo<MissingCase>& testCase) { return std::string(testCase.param.label); });

enum class Setter
{
    PLAYBACK_VOLUME,
    CAPTURE_VOLUME,
    PLAYBACK_SWITCH,
};

// The element name and the key must denote the same control: the name sets up the fault and finds
// the element, the key reads that control's register and write count.
struct WriteFailCase
{
    const char* label;
    const char* element;
    vboard::ControlKey key;
    Setter setter;
    long value; // differs from the reset value, so the simple mixer really writes
};

// Sets the front left channel through the call that fits the element, and returns ALSA's result
// unchanged so that the caller can expect a failure.
int SetChannel0(snd_mixer_elem_t* elem, Setter setter, long value)
{
    switch (setter)
    {
    case Setter::PLAYBACK_VOLUME:
        return snd_mixer_selem_set_playback_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, value);
    case Setter::CAPTURE_VOLUME:
        return snd_mixer_selem_set_capture_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, value);
    case Setter::PLAYBACK_SWITCH:
        return snd_mixer_selem_set_playback_switch(elem, SND_MIXER_SCHN_FRONT_LEFT, static_cast<int>(value));
    }
    // Reached only with a value outside the enum, since each enumerator returns above.
    return 0;
}

class CtlMixerWriteFail : public ::testing::TestWithParam<WriteFailCase>
{
};

TEST_P(CtlMixerWriteFail, WriteFailsOnceAndLeavesTheCodecAlone)
{
    const WriteFailCase& c = GetParam();
    BoardDir board(BoardOptions().Ctl(std::string("\twrite_fail \"") + c.element + "\"\n"));
    board.Use();
    MixerClient mixer;
    // The fault concerns writes alone, so opening and loading still have to succeed.
    ASSERT_EQ(0, mixer.Open());
    snd_mixer_elem_t* elem = mixer.Find(c.element);
    ASSERT_NE(nullptr, elem);

    const CodecView codec(board);
    // Taken before the attempt, so the test needs no knowledge of each control's reset value.
    const int32_t before = codec->Get(c.key, 0);
    EXPECT_LT(SetChannel0(elem, c.setter, c.value), 0);
    // The count covers the whole life of this board, so it also shows that opening and loading
    // wrote nothing to the control, and that the failed write was not repeated.
    EXPECT_EQ(1u, codec->WriteCount(c.key)) << "one attempt reached the codec";
    EXPECT_EQ(before, codec->Get(c.key, 0));

    // The fault belongs to that control alone.
    const bool pcmFails = c.key == vboard::CONTROL_PCM_PLAYBACK_VOLUME;
    snd_mixer_elem_t* other = mixer.Find(pcmFails ? "Headphone" : "PCM");
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(0, snd_mixer_selem_set_playback_volume(other, SND_MIXER_SCHN_FRONT_LEFT, 5));
}

// The Mic3R switches are set as playback switches although they belong to the capture path,
// because that is how the simple mixer presents them.
INSTANTIATE_TEST_SUITE_P(
    Controls, CtlMixerWriteFail,
    ::testing::Values(
        WriteFailCase {"PcmVolume", "PCM", vboard::CONTROL_PCM_PLAYBACK_VOLUME, Setter::PLAYBACK_VOLUME, 50},
        WriteFailCase {"PgaVolume", "PGA", vboard::CONTROL_PGA_CAPTURE_VOLUME, Setter::CAPTURE_VOLUME, 50},
        WriteFailCase {"LeftMic", LEFT_MIC, vboard::CONTROL_LEFT_PGA_MIC3R_SWITCH, Setter::PLAYBACK_SWITCH, 1},
        WriteFailCase {"RightMic", RIGHT_MIC, vboard::CONTROL_RIGHT_PGA_MIC3R_SWITCH, Setter::PLAYBACK_SWITCH, 1}),
    [](const ::testing::TestParamInfo<WriteFailCase>& testCase) { return std::string(testCase.param.label); });

TEST(CtlMixer, ExtraControlsMakeAListingPast255)
{
    BoardDir board(BoardOptions().Ctl("\textra_controls 300\n"));
    board.Use();
    MixerClient mixer;
    ASSERT_EQ(0, mixer.Open());
    const std::vector<std::string> names = mixer.Names();
    // 300 extra controls plus the six codec elements. The total is more than an 8-bit count could
    // hold.
    EXPECT_EQ(306u, names.size());
    EXPECT_EQ(names.size(), std::set<std::string>(names.begin(), names.end()).size()) << "names are distinct";
    EXPECT_NE(nullptr, mixer.Find("PCM"));
    // The extras are numbered up to the requested count, so the last one must be found by name.
    EXPECT_NE(nullptr, mixer.Find("Extra 300"));
}

TEST(CtlMixer, WidenedVolumeHoldsValuesAbove255)
{
    BoardDir board(BoardOptions().Ctl("\tvolume_max 511\n"));
    board.Use();
    {
        MixerClient mixer;
        ASSERT_EQ(0, mixer.Open());
        snd_mixer_elem_t* pcm = mixer.Find("PCM");
        ASSERT_NE(nullptr, pcm);
        long min = -1;
        long max = -1;
        ASSERT_EQ(0, snd_mixer_selem_get_playback_volume_range(pcm, &min, &max));
        EXPECT_EQ(0, min);
        EXPECT_EQ(511, max);
        // 300 does not fit in 8 bits: cut down to a byte it would come back as 44.
        EXPECT_EQ(0, snd_mixer_selem_set_playback_volume(pcm, SND_MIXER_SCHN_FRONT_LEFT, 300));
    }
    // A fresh client has to load the value from the codec; the one that wrote it is already
    // closed.
    MixerClient again;
    ASSERT_EQ(0, again.Open());
    ASSERT_NE(nullptr, again.Find("PCM"));
    EXPECT_EQ(300, PlaybackVolume(again.Find("PCM"), SND_MIXER_SCHN_FRONT_LEFT));
}

// ALSA's error messages of this process, for as long as the object lives.
class AlsaErrors
{
public:
    AlsaErrors()
    {
        // The text outlives each object, so messages from an earlier test are dropped before
        // collecting starts.
        Text().clear();
        (void)snd_lib_error_set_handler(Record);
    }
    // A null handler puts libasound's default one back. The collected text stays readable.
    ~AlsaErrors() { (void)snd_lib_error_set_handler(nullptr); }
    AlsaErrors(const AlsaErrors&) = delete;
    AlsaErrors& operator=(const AlsaErrors&) = delete;
    // Static because libasound's handler receives no user pointer, so Record has no object to
    // write to.
    static std::string& Text()
    {
        static std::string text;
        return text;
    }

private:
    // The format string is the fifth parameter and its arguments start at the sixth. The attribute
    // lets the compiler check calls against the format.
    __attribute__((format(printf, 5, 6))) static void Record(const char*, int, const char*, int, const char* format,
                                                             ...)
    {
        // A message longer than 511 characters is cut; vsnprintf still terminates it.
        char line[512];
        va_list args;
        va_start(args, format);
        (void)std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        Text() += line;
        // Keeps messages apart, as one failed open can report several.
        Text() += '\n';
    }
};

struct BadOptionCase
{
    const char* label;
    const char* fields;
    const char* named; // what the error message must name
};

class CtlMixerBadOption : public ::testing::TestWithParam<BadOptionCase>
{
};

TEST_P(CtlMixerBadOption, OpenFailsNamingTheOption)
{
    const BadOptionCase& c = GetParam();
    BoardDir board(BoardOptions().Ctl(std::string("\t") + c.fields + "\n"));
    board.Use();
    // Must exist before Open, because that is when the configuration is read and the messages
    // appear.
    const AlsaErrors errors;
    MixerClient mixer;
    EXPECT_LT(mixer.Open(), 0);
    EXPECT_NE(std::string::npos, AlsaErrors::Text().find(c.named)) << AlsaErrors::Text();
}

// "volume_maximum" checks that a field merely starting with a known name is refused. Where the
// name inside an option is wrong, the message must give that name: "Master", or "Mic" from a list
// whose other entry is valid. The numbers lie just below the allowed range or far above it.
INSTANTIATE_TEST_SUITE_P(
    Options, CtlMixerBadOption,
    ::testing::Values(BadOptionCase {"UnknownField", "volume_maximum 511", "volume_maximum"},
                      BadOptionCase {"VolumeMaxZero", "volume_max 0", "volume_max"},
                      BadOptionCase {"VolumeMaxText", "volume_max \"loud\"", "volume_max"},
                      BadOptionCase {"ExtraNegative", "extra_controls -1", "extra_controls"},
                      BadOptionCase {"ExtraTooMany", "extra_controls 100000", "extra_controls"},
                      BadOptionCase {"MissingUnknownName", "missing \"Master\"", "Master"},
                      BadOptionCase {"MissingNumber", "missing 3", "missing"},
                      BadOptionCase {"WriteFailUnknownInList", "write_fail [ \"PCM\" \"Mic\" ]", "Mic"},
                      BadOptionCase {"OpenFailNotBool", "open_fail \"maybe\"", "open_fail"}),
    [](const ::testing::TestParamInfo<BadOptionCase>& testCase) { return std::string(testCase.param.label); });

} // namespace
