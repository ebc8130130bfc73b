#ifndef TESTS_VBOARD_PCM_PCMCLIENT_H
#define TESTS_VBOARD_PCM_PCMCLIENT_H

// A small ALSA client for the codec tests: opens a PCM the way the driver does
// (48000 Hz, mono, S16_LE, period 240, buffer 480 unless told otherwise).

#include "support/BoardConfig.h"

#include <alsa/asoundlib.h>

#include <cstdint>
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
    void Close();

private:
    snd_pcm_t* m_pcm = nullptr;
};

// Collects libasound's error messages (SNDERR) while alive.
class AlsaErrors
{
public:
    AlsaErrors();
    ~AlsaErrors();
    static const std::string& Text();
};

int64_t CodecFrameNow();

// Turns both Mic3R switches of the board's codec on or off.
void SetMicSwitches(const testsupport::BoardDir& board, bool on);

// A board whose codec PCM has these fields ("mic \"ramp\"\n"), behind the given wrapper.
testsupport::BoardOptions CodecFields(const std::string& fields, const std::string& wrapper = "plug");

} // namespace vboardtest

#endif // TESTS_VBOARD_PCM_PCMCLIENT_H
