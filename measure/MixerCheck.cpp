/*
 * Tests the driver's mixer controls by changing each to a neighbouring value through the given
 * mixer and reading it back through a second one. CheckMixerControls does this in three passes:
 * read and change, read back, restore. `controls`, `originals` and `checks` share one index, so
 * the first pass adds exactly one check per control, even for one that fails. Between the first
 * pass and the last the card holds the trial values, so nothing else should use these controls
 * meanwhile.
 */
#include "measure/MixerCheck.h"

#include "measure/MeasureProbe.h"

#include <cctype>

namespace
{
const snd_mixer_selem_channel_id_t CHANNELS[] = {SND_MIXER_SCHN_FRONT_LEFT, SND_MIXER_SCHN_FRONT_RIGHT};

// Looks up the element of that name with index 0 and gives null when there is none. The id lives
// on this function's stack, so it needs no free and must not outlive the call.
snd_mixer_elem_t* FindControl(snd_mixer_t* mixer, const std::string& name)
{
    snd_mixer_selem_id_t* id = nullptr;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_index(id, 0);
    snd_mixer_selem_id_set_name(id, name.c_str());
    return snd_mixer_find_selem(mixer, id);
}

// Lowers letters, keeps digits and turns each run of other characters into one underscore: "Left
// PGA Mixer Mic3R" becomes "left_pga_mixer_mic3r". Such characters at the start are dropped.
std::string KeyOf(const std::string& name)
{
    std::string key;
    for (const char c : name)
    {
        // std::isalnum and std::tolower are undefined for negative values other than EOF, which a
        // plain char can hold.
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0)
        {
            key += static_cast<char>(std::tolower(u));
        }
        else if (!key.empty() && key.back() != '_')
        {
            key += '_';
        }
    }
    return key;
}

// How the driver drives a control: a playback or capture volume on both channels, or a switch
// on the first with the playback-switch calls.
class ControlAccess
{
public:
    explicit ControlAccess(const CMeasureProbe::Control& control)
        : m_control(control)
    {
    }

    // A switch answers only for the front left channel, so the loops over CHANNELS handle it once,
    // while a volume is asked channel by channel.
    bool HasChannel(snd_mixer_elem_t* element, snd_mixer_selem_channel_id_t channel) const
    {
        if (!m_control.volume)
        {
            return channel == SND_MIXER_SCHN_FRONT_LEFT;
        }
        return (m_control.playback ? snd_mixer_selem_has_playback_channel(element, channel)
                                   : snd_mixer_selem_has_capture_channel(element, channel)) != 0;
    }

    // A switch gets the fixed range 0 to 1 and ALSA's success code 0, so callers can treat it like
    // a volume.
    int Range(snd_mixer_elem_t* element, long& min, long& max) const
    {
        if (!m_control.volume)
        {
            min = 0;
            max = 1;
            return 0;
        }
        return m_control.playback ? snd_mixer_selem_get_playback_volume_range(element, &min, &max)
                                  : snd_mixer_selem_get_capture_volume_range(element, &min, &max);
    }

    int Get(snd_mixer_elem_t* element, snd_mixer_selem_channel_id_t channel, long& value) const
    {
        if (!m_control.volume)
        {
            // ALSA writes a switch's state to an int, while the callers work with long for both
            // kinds.
            int on = 0;
            const int result = snd_mixer_selem_get_playback_switch(element, channel, &on);
            value = on;
            return result;
        }
        return m_control.playback ? snd_mixer_selem_get_playback_volume(element, channel, &value)
                                  : snd_mixer_selem_get_capture_volume(element, channel, &value);
    }

    int Set(snd_mixer_elem_t* element, snd_mixer_selem_channel_id_t channel, long value) const
    {
        if (!m_control.volume)
        {
            return snd_mixer_selem_set_playback_switch(element, channel, value != 0 ? 1 : 0);
        }
        return m_control.playback ? snd_mixer_selem_set_playback_volume(element, channel, value)
                                  : snd_mixer_selem_set_capture_volume(element, channel, value);
    }

private:
    CMeasureProbe::Control m_control;
};

// A mixer of its own on the device, loaded now: it reads what the card holds.
snd_mixer_t* OpenFreshMixer(const std::string& device, std::string& problem)
{
    snd_mixer_t* mixer = nullptr;
    // Each step runs only if the one before succeeded, so `result` keeps the first error for the
    // message below.
    int result = snd_mixer_open(&mixer, 0);
    if (result == 0)
    {
        result = snd_mixer_attach(mixer, device.c_str());
    }
    if (result == 0)
    {
        result = snd_mixer_selem_register(mixer, nullptr, nullptr);
    }
    if (result == 0)
    {
        result = snd_mixer_load(mixer);
    }
    if (result != 0)
    {
        // Set on failure only. A mixer that was opened but could not be completed is closed here;
        // a complete one belongs to the caller, who must close it.
        problem = "cannot open a second mixer on " + device + " to read it back: " + snd_strerror(result);
        if (mixer != nullptr)
        {
            (void)snd_mixer_close(mixer);
        }
        return nullptr;
    }
    return mixer;
}
} // namespace

std::vector<ControlCheck> CheckMixerControls(snd_mixer_t* mixer, const std::string& device)
{
    std::vector<ControlCheck> checks;
    std::vector<CMeasureProbe::Control> controls = CMeasureProbe::Controls();
    // The values before the check, per channel, to put back.
    std::vector<std::vector<long>> originals(controls.size());
    for (size_t i = 0; i < controls.size(); ++i)
    {
        const ControlAccess access(controls[i]);
        ControlCheck check;
        check.name = *controls[i].name;
        check.key = KeyOf(check.name);
        check.volume = controls[i].volume;
        snd_mixer_elem_t* element = FindControl(mixer, check.name);
        check.present = element != nullptr;
        if (!check.present)
        {
            check.problem = "missing";
            checks.push_back(check);
            continue;
        }
        // `result` carries the first ALSA error through the range and the channel reads, and the
        // later reads are skipped once it is set.
        int result = access.Range(element, check.min, check.max);
        for (const snd_mixer_selem_channel_id_t channel : CHANNELS)
        {
            long value = 0;
            if (result == 0 && access.HasChannel(element, channel))
            {
                result = access.Get(element, channel, value);
                originals[i].push_back(value);
            }
        }
        // A control without a usable channel also stops here, which guarantees that `originals[i]`
        // has a first entry below.
        if (result != 0 || originals[i].empty())
        {
            check.problem = std::string("cannot read it: ") + snd_strerror(result);
            checks.push_back(check);
            continue;
        }
        // The first channel's value stands for the control. In a range of 0 to 127, 100 is tried
        // as 99 and 0 as 1; a switch simply flips.
        check.original = originals[i].front();
        // A value next to the present one, inside the range.
        check.tried = check.original > check.min ? check.original - 1 : check.original + 1;
        // Every channel gets the same trial value, even if the originals differed, which is why
        // the originals are kept per channel.
        for (const snd_mixer_selem_channel_id_t channel : CHANNELS)
        {
            if (result == 0 && access.HasChannel(element, channel))
            {
                result = access.Set(element, channel, check.tried);
            }
        }
        if (result != 0)
        {
            // The problem text keeps this control out of the read-back pass, but not out of the
            // restoring one, as one channel may already have been changed.
            check.problem = std::string("refuses a value: ") + snd_strerror(result);
        }
        checks.push_back(check);
    }

    std::string problem;
    // Opened only after the first pass is over, so that its load sees the trial values. One mixer
    // serves all controls.
    snd_mixer_t* fresh = OpenFreshMixer(device, problem);
    for (size_t i = 0; i < checks.size(); ++i)
    {
        ControlCheck& check = checks[i];
        // A control that already has a problem keeps that first reason.
        if (!check.present || !check.problem.empty())
        {
            continue;
        }
        const ControlAccess access(controls[i]);
        snd_mixer_elem_t* element = fresh != nullptr ? FindControl(fresh, check.name) : nullptr;
        if (fresh == nullptr)
        {
            // Without a second mixer nothing can be read back, so each control still in question
            // fails with the same text.
            check.problem = problem;
        }
        else if (element == nullptr || access.Get(element, SND_MIXER_SCHN_FRONT_LEFT, check.readBack) != 0)
        {
            check.problem = "cannot be read back";
        }
        else
        {
            // Only the front left channel is compared, against the value tried on it.
            check.readsBack = check.readBack == check.tried;
            if (!check.readsBack)
            {
                check.problem = "set " + std::to_string(check.tried) + ", read back " + std::to_string(check.readBack);
            }
        }
    }
    if (fresh != nullptr)
    {
        (void)snd_mixer_close(fresh);
    }

    // Every value as it was, whatever the check found.
    for (size_t i = 0; i < checks.size(); ++i)
    {
        // Looked up again in the caller's mixer, because the second one is closed by now. A
        // missing control gives null and is skipped.
        snd_mixer_elem_t* element = checks[i].present ? FindControl(mixer, checks[i].name) : nullptr;
        const ControlAccess access(controls[i]);
        // Counts through the saved values in the order the first pass stored them, which works
        // because both loops use CHANNELS and the same HasChannel test: 100 and 90 return to left
        // and right. A control with nothing saved is left untouched.
        size_t next = 0;
        for (const snd_mixer_selem_channel_id_t channel : CHANNELS)
        {
            if (element != nullptr && access.HasChannel(element, channel) && next < originals[i].size())
            {
                (void)access.Set(element, channel, originals[i][next]);
                ++next;
            }
        }
    }
    return checks;
}
