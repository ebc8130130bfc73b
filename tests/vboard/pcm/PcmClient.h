#ifndef TESTS_VBOARD_PCM_PCMCLIENT_H
#define TESTS_VBOARD_PCM_PCMCLIENT_H

// A small ALSA client for the codec tests: opens a PCM the way the driver does
// (48000 Hz, mono, S16_LE, period 240, buffer 480 unless told otherwise).

#include "judge/Recording.h"
#include "support/Board.h"

#include <alsa/asoundlib.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vboardtest
{

struct PcmSetup
{
    unsigned rate = 48000;
    unsigned channels = 1;
    snd_pcm_uframes_t period = 240;
    snd_pcm_uframes_t buffer = 480;
    snd_pcm_uframes_t startThreshold = 0; // 0: libasound's (playback starts at the first write)
    bool timestamps = false;              // the software parameters ask for timestamps (tstamp mode)
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
};

// The driver's configuration calls, in order; the first that fails is reported.
enum class HwStep
{
    NONE,
    ANY,
    ACCESS,
    FORMAT,
    CHANNELS,
    RATE,
    PERIOD,
    BUFFER,
    PARAMS,
};
const char* HwStepName(HwStep step);

class PcmClient
{
public:
    PcmClient() = default;
    ~PcmClient();
    PcmClient(const PcmClient&) = delete;
    PcmClient& operator=(const PcmClient&) = delete;

    int Open(const char* device, snd_pcm_stream_t stream);
    // Sets the hardware parameters; on failure, step names the call that failed.
    int Configure(const PcmSetup& setup, HwStep& step);
    int Configure(const PcmSetup& setup = PcmSetup());

    snd_pcm_t* Handle() const { return m_pcm; }
    snd_pcm_sframes_t Write(const std::vector<int16_t>& samples);
    snd_pcm_sframes_t Read(std::vector<int16_t>& samples, snd_pcm_uframes_t frames);
    // Polls the PCM's descriptors and returns the revents ALSA makes of them (-errno on failure).
    int PollRevents(int timeoutMs);
    // Polls the PCM's descriptors; returns how many are ready (0: the timeout passed) or -errno.
    int PollReady(int timeoutMs);
    void Close();

private:
    snd_pcm_t* m_pcm = nullptr;
};

// One period of the driver's length (240 frames), every sample 1000 + index: a block written with
// it is found again in a recording by its value.
std::vector<int16_t> MarkedPeriod(int index);

// Collects libasound's error messages (SNDERR) while alive.
class AlsaErrors
{
public:
    AlsaErrors();
    ~AlsaErrors();
    static const std::string& Text();
};

// The codec frame showing on the codec clock at a CLOCK_MONOTONIC time (vboard::CodecNow: now).
int64_t CodecFrameAt(const timespec& time);

// One line of the codec's event log ("<codec frame> <playback|capture> <event>").
using judge::StreamEvent;
// The log's lines in order; a line not in that form fails the calling test.
std::vector<StreamEvent> ReadEvents(const std::string& path);
// The events of one stream, space-separated ("prepare start xrun").
std::string EventNames(const std::vector<StreamEvent>& events, const std::string& stream);
// The frame of the first event of that name on that stream, or -1.
int64_t EventFrame(const std::vector<StreamEvent>& events, const std::string& stream, const std::string& event);

// Turns both Mic3R switches of the board's codec on or off.
void SetMicSwitches(const testsupport::BoardDir& board, bool on);

// Where a board's codec appends its stream events, and the field that asks it to.
std::string EventsPath(const testsupport::BoardDir& board);
std::string EventsField(const testsupport::BoardDir& board);

} // namespace vboardtest

#endif // TESTS_VBOARD_PCM_PCMCLIENT_H
