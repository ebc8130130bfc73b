#ifndef MEASURE_MIXERCHECK_H
#define MEASURE_MIXERCHECK_H

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

// One of the driver's four mixer controls, checked on the driver's mixer handle: whether the
// card has it, its range, and whether a value set reads back through a mixer of its own (the
// simple mixer caches what it set, so the handle that set it cannot tell). The value is
// restored afterwards.
struct ControlCheck
{
    std::string name; // the simple mixer's name ("PCM")
    std::string key;  // its JSON name ("pcm")
    bool present = false;
    bool volume = false; // a volume (range min..max), else a switch (0..1)
    long min = 0;
    long max = 0;
    long original = 0; // its first channel's value before the check
    long tried = 0;    // the value set and read back
    long readBack = 0;
    bool readsBack = false;
    std::string problem; // why it fails, empty when it passes

    bool Passed() const { return present && readsBack; }
};

// The four controls in the driver's order. `device`: the control device the fresh mixer reads
// ("hw:0").
std::vector<ControlCheck> CheckMixerControls(snd_mixer_t* mixer, const std::string& device);

#endif // MEASURE_MIXERCHECK_H
