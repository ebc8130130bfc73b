#ifndef MEASURE_TONEONSET_H
#define MEASURE_TONEONSET_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Where a known tone begins in a recording that starts in silence.
struct ToneOnset
{
    // The tone's level over the recording's second half (Goertzel at its frequency), dBFS.
    double levelDbfs = -200.0;
    bool heard = false;
    // The recording's frame that holds the tone's first frame, and how well the tone's first
    // cycles match there (normalised correlation, 1 for an exact copy). Found only when the
    // recording begins in silence.
    bool found = false;
    int64_t firstFrame = -1;
    double match = 0.0;
};

// The tone is `cycle` (one period of `cycleLength` frames, played from its first entry on) at
// `frequencyHz`; heard when its level is at least `minimumDbfs`.
ToneOnset FindToneOnset(const std::vector<int16_t>& recording, const int16_t* cycle, size_t cycleLength,
                        double frequencyHz, double rate, double minimumDbfs);

#endif // MEASURE_TONEONSET_H
