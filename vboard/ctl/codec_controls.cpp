/*
 * Models the card's controls as a list of elements built from a fixed table plus optional extras.
 * Build applies the configured faults and shape, and the position in the resulting list is then
 * the index that the other methods take. Table elements read and write the shared CodecState,
 * while extras keep their values inside the element itself. Build has to succeed before Read or
 * Write is used, since it sets the state pointer they go through.
 */
#include "codec_controls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vboard
{
namespace
{
// The order here sets the card's order and differs from that of ControlKey, so a row's position
// must not be used as its key.
constexpr ControlDefinition CONTROL_TABLE[] = {
    {CONTROL_PCM_PLAYBACK_VOLUME, "PCM Playback Volume", ControlType::INTEGER, 0, 127, 2},
    {CONTROL_HEADPHONE_VOLUME, "Headphone Playback Volume", ControlType::INTEGER, 0, 127, 2},
    {CONTROL_HEADPHONE_SWITCH, "Headphone Playback Switch", ControlType::BOOLEAN, 0, 1, 2},
    {CONTROL_PGA_CAPTURE_VOLUME, "PGA Capture Volume", ControlType::INTEGER, 0, 127, 2},
    {CONTROL_PGA_CAPTURE_SWITCH, "PGA Capture Switch", ControlType::BOOLEAN, 0, 1, 2},
    {CONTROL_LEFT_PGA_MIC3R_SWITCH, "Left PGA Mixer Mic3R Switch", ControlType::BOOLEAN, 0, 1, 1},
    {CONTROL_RIGHT_PGA_MIC3R_SWITCH, "Right PGA Mixer Mic3R Switch", ControlType::BOOLEAN, 0, 1, 1},
    {CONTROL_INPUT_SOURCE, "Input Source", ControlType::ENUMERATED, 0, 2, 1},
};

// The stored value of Input Source is a position in this array: 0 reads as Mic3R, 2 as Line1R.
// Adding an item means raising the maximum in the table too.
constexpr const char* INPUT_SOURCE_ITEMS[] = {"Mic3R", "Line1L", "Line1R"};
static_assert(std::size(INPUT_SOURCE_ITEMS) == 3, "Input Source items and its range differ");

// A fault option names a control either as the simple mixer shows it ("PCM") or in full.
bool Names(const std::string& option, const CodecElement& element)
{
    return option == element.name || option == MixerElementName(element.name);
}

// Marks the elements an option names; an option naming nothing is a typo, not a no-op.
int MarkNamed(const char* field, const std::vector<std::string>& names, std::vector<CodecElement>& elements,
              std::vector<bool>& marked, std::string& error)
{
    for (const std::string& option : names)
    {
        bool found = false;
        for (size_t i = 0; i < elements.size(); ++i)
        {
            if (Names(option, elements[i]))
            {
                // The search goes on after a match, because a short name can cover several
                // elements: "PGA" marks both the capture volume and the capture switch, while "PGA
                // Capture Volume" marks just the one.
                marked[i] = true;
                found = true;
            }
        }
        if (!found)
        {
            error = "field " + std::string(field) + ": the codec has no control named \"" + option + "\"";
            return -EINVAL;
        }
    }
    return 0;
}
} // namespace

std::span<const ControlDefinition> CodecControlTable() noexcept
{
    return CONTROL_TABLE;
}

std::string MixerElementName(const std::string& controlName)
{
    // Longer suffixes must stand first. With " Volume" ahead of " Playback Volume", "PCM Playback
    // Volume" would be cut to "PCM Playback" instead of "PCM".
    static constexpr const char* SUFFIXES[] = {" Playback Volume", " Capture Volume", " Playback Switch",
                                               " Capture Switch",  " Volume",         " Switch"};
    for (const char* suffix : SUFFIXES)
    {
        const size_t length = std::strlen(suffix);
        // The strict comparison keeps a name that consists of a suffix alone from becoming empty.
        if (controlName.size() > length && controlName.compare(controlName.size() - length, length, suffix) == 0)
        {
            return controlName.substr(0, controlName.size() - length);
        }
    }
    return controlName;
}

int CodecControls::Build(const CodecControlOptions& options, CodecState* state, std::string& error)
{
    m_state = state;
    m_elements.clear();
    for (const ControlDefinition& definition : CONTROL_TABLE)
    {
        CodecElement element;
        element.name = definition.name;
        element.type = definition.type;
        element.min = definition.min;
        // The option overrides integer controls of the table alone; switches, the enumeration and
        // the extra elements keep their own maximum.
        element.max =
            (definition.type == ControlType::INTEGER && options.volumeMax > 0) ? options.volumeMax : definition.max;
        element.channels = definition.channels;
        // Points into the constant table, so it stays valid for as long as the element does.
        element.definition = &definition;
        m_elements.push_back(element);
    }
    for (unsigned extra = 1; extra <= options.extraControls; ++extra)
    {
        // The number is padded to at least three digits and may grow longer: 7 gives "Extra 007
        // Playback Volume", and 4096 gives 26 characters, which fit the buffer.
        char name[32];
        (void)std::snprintf(name, sizeof(name), "Extra %03u Playback Volume", extra);
        CodecElement element;
        element.name = name;
        // The rest stays at the defaults: an integer from 0, one channel and no definition. That
        // null definition is what sends Read and Write to the local array.
        element.max = 127;
        m_elements.push_back(element);
    }

    // Both options are resolved against the full list before anything is removed, so a control
    // named in both is still found by the second lookup.
    std::vector<bool> leftOut(m_elements.size(), false);
    std::vector<bool> failing(m_elements.size(), false);
    int result = MarkNamed("missing", options.missing, m_elements, leftOut, error);
    if (result == 0)
    {
        result = MarkNamed("write_fail", options.writeFail, m_elements, failing, error);
    }
    if (result != 0)
    {
        // A failed build leaves an empty list, not one with the faults half applied.
        m_elements.clear();
        return result;
    }
    std::vector<CodecElement> kept;
    for (size_t i = 0; i < m_elements.size(); ++i)
    {
        if (!leftOut[i])
        {
            m_elements[i].writeFail = failing[i];
            // Removal closes the gaps, so later indexes shift: with "PCM" missing, Headphone
            // Playback Volume moves from index 1 to 0.
            kept.push_back(std::move(m_elements[i]));
        }
    }
    m_elements = std::move(kept);
    return 0;
}

const CodecElement* CodecControls::At(unsigned index) const noexcept
{
    // The pointer refers into the element list and is invalidated by the next Build.
    return index < m_elements.size() ? &m_elements[index] : nullptr;
}

int CodecControls::Find(const char* name) const noexcept
{
    for (size_t i = 0; i < m_elements.size(); ++i)
    {
        if (std::strcmp(m_elements[i].name.c_str(), name) == 0)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

unsigned CodecControls::ItemCount(unsigned index) const noexcept
{
    const CodecElement* element = At(index);
    // Both ends of the range count, so 0 to 2 gives 3 items. Other types and a bad index give 0.
    return (element != nullptr && element->type == ControlType::ENUMERATED)
               ? static_cast<unsigned>(element->max - element->min + 1)
               : 0;
}

const char* CodecControls::ItemName(unsigned index, unsigned item) const noexcept
{
    // Only one enumeration on this codec.
    const CodecElement* element = At(index);
    if (element == nullptr || element->definition == nullptr || element->definition->key != CONTROL_INPUT_SOURCE ||
        item >= std::size(INPUT_SOURCE_ITEMS))
    {
        return nullptr;
    }
    return INPUT_SOURCE_ITEMS[item];
}

int CodecControls::Read(unsigned index, long* values) const noexcept
{
    const CodecElement* element = At(index);
    if (element == nullptr)
    {
        return -ENOENT;
    }
    for (unsigned channel = 0; channel < element->channels; ++channel)
    {
        values[channel] =
            element->definition != nullptr ? m_state->Get(element->definition->key, channel) : element->local[channel];
    }
    return 0;
}

int CodecControls::Write(unsigned index, const long* values) noexcept
{
    if (index >= m_elements.size())
    {
        return -ENOENT;
    }
    CodecElement& element = m_elements[index];
    if (element.definition != nullptr)
    {
        // Counted before any check, so an attempt that is then refused shows up as well: writing
        // 200 to a control with maximum 127 adds one and returns -EINVAL. Extra elements have no
        // counter.
        m_state->CountWrite(element.definition->key);
    }
    if (element.writeFail)
    {
        return -EIO;
    }
    // As a kernel driver does: a value out of range is refused whole, nothing is half-written.
    for (unsigned channel = 0; channel < element.channels; ++channel)
    {
        if (values[channel] < element.min || values[channel] > element.max)
        {
            return -EINVAL;
        }
    }
    bool changed = false;
    for (unsigned channel = 0; channel < element.channels; ++channel)
    {
        const auto value = static_cast<int32_t>(values[channel]);
        if (element.definition != nullptr)
        {
            // Once changed is true the comparison is skipped, but the store stands on its own line
            // and so runs for each channel.
            changed = changed || m_state->Get(element.definition->key, channel) != value;
            m_state->Set(element.definition->key, channel, value);
        }
        else
        {
            changed = changed || element.local[channel] != value;
            element.local[channel] = value;
        }
    }
    return changed ? 1 : 0;
}

} // namespace vboard
