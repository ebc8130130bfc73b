#ifndef VBOARD_CODEC_CONTROLS_H
#define VBOARD_CODEC_CONTROLS_H

// The codec's mixer controls as a card lists them, with the faults a board can be configured
// to show. Plain C++ without ALSA: the control plugin only translates to and from this.

#include "codec_state.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vboard
{

enum class ControlType
{
    INTEGER,
    BOOLEAN,
    ENUMERATED,
};

struct ControlDefinition
{
    ControlKey key;
    const char* name; // full control name, as the kernel driver would register it
    ControlType type;
    int32_t min;
    int32_t max;
    unsigned channels;
};

// Fault and shape options of one board (the control definition's configuration fields).
struct CodecControlOptions
{
    bool openFail = false;
    std::vector<std::string> missing;   // controls left out of the card
    std::vector<std::string> writeFail; // controls whose every write fails with -EIO
    unsigned extraControls = 0;         // further elements, "Extra 001 Playback Volume" ...
    int32_t volumeMax = 0;              // 0: the codec's own range; otherwise the volumes' maximum
};

// One element of the card.
struct CodecElement
{
    std::string name;
    ControlType type = ControlType::INTEGER;
    int32_t min = 0;
    int32_t max = 0;
    unsigned channels = 1;
    const ControlDefinition* definition = nullptr; // nullptr for the extra elements, which live in memory
    bool writeFail = false;
    int32_t local[CODEC_STATE_MAX_CHANNELS] = {};
};

class CodecControls
{
public:
    // Builds the element list over an open codec state. Returns 0, or -EINVAL with a message
    // naming the option that is wrong. May throw std::bad_alloc.
    int Build(const CodecControlOptions& options, CodecState* state, std::string& error);

    unsigned Count() const noexcept { return static_cast<unsigned>(m_elements.size()); }
    const CodecElement* At(unsigned index) const noexcept;
    // Index of the element with that name, or -1.
    int Find(const char* name) const noexcept;

    // Enumerated items: count and names.
    unsigned ItemCount(unsigned index) const noexcept;
    const char* ItemName(unsigned index, unsigned item) const noexcept;

    // values holds one entry per channel. Read returns 0 or a negative errno.
    int Read(unsigned index, long* values) const noexcept;
    // Returns 1 when a value changed, 0 when not, a negative errno when the codec refused.
    // Every write that reaches a codec control is counted in the state file, failed ones too.
    int Write(unsigned index, const long* values) noexcept;

private:
    CodecState* m_state = nullptr;
    std::vector<CodecElement> m_elements;
};

// The codec's controls, in the order a card lists them.
std::span<const ControlDefinition> CodecControlTable() noexcept;

// The simple mixer's name of a control: "PCM Playback Volume" -> "PCM".
std::string MixerElementName(const std::string& controlName);

} // namespace vboard

#endif // VBOARD_CODEC_CONTROLS_H
