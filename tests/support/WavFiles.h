#ifndef TESTS_SUPPORT_WAVFILES_H
#define TESTS_SUPPORT_WAVFILES_H

// WAV files as the tests meet them on disk: a board's speaker recording, waited on until it holds
// enough, and files a test writes itself (a recording made up for the judge, a microphone's input).

#include "judge/Recording.h"

#include <cstddef>
#include <string>

namespace testsupport
{

// What WaitForSpeaker waits for: `frames` samples (at least one) from sample `from` on, or, with
// `fromFirstSound`, from the first sound at or after `from` (the silence before the loop sounds
// does not count).
struct SpeakerWait
{
    size_t frames = 0;
    size_t from = 0;
    bool fromFirstSound = true;
    // The whole file is parsed at each read, so a wait on a long recording reads it only every so
    // often; 0 reads it at every look of WaitUntil.
    int readEveryMs = 0;
    int timeoutMs = 10000;
};

// Waits until the speaker recording at `path` holds what `wait` asks for; returns the last one
// read (ok = false on time-out).
judge::WavRecording WaitForSpeaker(const std::string& path, const SpeakerWait& wait);

// Writes a 16-bit WAV of the recording's rate and channels. A recording that carries its codec
// frame (firstCodecFrame >= 0) gets it as the broadcast extension's time reference, as the board's
// speaker recording does; one without, a plain WAV. False when it cannot.
bool WriteWav(const std::string& path, const judge::WavRecording& recording);

} // namespace testsupport

#endif // TESTS_SUPPORT_WAVFILES_H
