/*
 * Drives one ALSA PCM for the codec tests and reads back what the codec did. A test calls Open,
 * then Configure, then Write, Read or one of the polls; failures come back as negative error
 * codes, so the test itself decides what counts as wrong. Beside the client stand helpers that
 * collect libasound's messages, parse the codec's event log and set its microphone switches. The
 * collected messages live in one string for the whole process.
 */
#include "PcmClient.h"

#include "codec_state.h"
#include "support/TestFiles.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <ctime>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vboardtest
{
namespace
{
// Lives at file level because libasound's error handler gets no user pointer through which to
// reach an AlsaErrors object. There is no lock around it.
std::string g_errors;

void CollectError(const char* file, int line, const char* function, int err, const char* fmt, ...)
{
    (void)file;
    (void)line;
    (void)function;
    (void)err;
    // vsnprintf cuts a longer message to 1023 characters and still terminates it.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    (void)vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    g_errors += text;
    g_errors += '\n';
}
} // namespace

const char* HwStepName(HwStep step)
{
    // Indexed by the value of HwStep, so the order must match the enum, from none at 0 to params
    // at 8.
    static const char* const NAMES[] = {"none", "any",    "access", "format", "channels",
                                        "rate", "period", "buffer", "params"};
    return NAMES[static_cast<int>(step)];
}

PcmClient::~PcmClient()
{
    Close();
}

int PcmClient::Open(const char* device, snd_pcm_stream_t stream)
{
    return snd_pcm_open(&m_pcm, device, stream, 0);
}

int PcmClient::Configure(const PcmSetup& setup, HwStep& step)
{
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    // Set ahead of each call, so that an early return leaves the name of the failing call in step.
    step = HwStep::ANY;
    // A kernel device (or a wrapper in front of the plugin) answers 0 here; the driver treats
    // anything else as failure.
    int result = snd_pcm_hw_params_any(m_pcm, params);
    // A positive answer becomes -EINVAL, so callers need to test only for a negative result.
    if (result != 0)
    {
        return result < 0 ? result : -EINVAL;
    }
    step = HwStep::ACCESS;
    if ((result = snd_pcm_hw_params_set_access(m_pcm, params, setup.access)) < 0)
    {
        return result;
    }
    step = HwStep::FORMAT;
    if ((result = snd_pcm_hw_params_set_format(m_pcm, params, SND_PCM_FORMAT_S16_LE)) < 0)
    {
        return result;
    }
    step = HwStep::CHANNELS;
    if ((result = snd_pcm_hw_params_set_channels(m_pcm, params, setup.channels)) < 0)
    {
        return result;
    }
    step = HwStep::RATE;
    // The final 0 asks for exactly this rate; a device that can't do it fails here instead of
    // settling on a near one. The period size below works the same way.
    if ((result = snd_pcm_hw_params_set_rate(m_pcm, params, setup.rate, 0)) < 0)
    {
        return result;
    }
    step = HwStep::PERIOD;
    if ((result = snd_pcm_hw_params_set_period_size(m_pcm, params, setup.period, 0)) < 0)
    {
        return result;
    }
    step = HwStep::BUFFER;
    if ((result = snd_pcm_hw_params_set_buffer_size(m_pcm, params, setup.buffer)) < 0)
    {
        return result;
    }
    step = HwStep::PARAMS;
    if ((result = snd_pcm_hw_params(m_pcm, params)) < 0)
    {
        return result;
    }
    // From here on a failure belongs to the software parameters: the result is negative while step
    // says NONE.
    step = HwStep::NONE;
    if (setup.startThreshold == 0 && !setup.timestamps)
    {
        return 0;
    }
    snd_pcm_sw_params_t* software = nullptr;
    snd_pcm_sw_params_alloca(&software);
    // Starting from the current values changes only what the setup asks for. Nothing takes effect
    // until the snd_pcm_sw_params call at the end.
    if ((result = snd_pcm_sw_params_current(m_pcm, software)) < 0)
    {
        return result;
    }
    if (setup.startThreshold != 0 &&
        (result = snd_pcm_sw_params_set_start_threshold(m_pcm, software, setup.startThreshold)) < 0)
    {
        return result;
    }
    if (setup.timestamps && (result = snd_pcm_sw_params_set_tstamp_mode(m_pcm, software, SND_PCM_TSTAMP_ENABLE)) < 0)
    {
        return result;
    }
    return snd_pcm_sw_params(m_pcm, software);
}

int PcmClient::Configure(const PcmSetup& setup)
{
    HwStep step = HwStep::NONE;
    return Configure(setup, step);
}

snd_pcm_sframes_t PcmClient::Write(const std::vector<int16_t>& samples)
{
    // ALSA counts in frames. The number of samples equals that only with one channel, so this and
    // Read are for mono setups.
    return snd_pcm_writei(m_pcm, samples.data(), samples.size());
}

snd_pcm_sframes_t PcmClient::Read(std::vector<int16_t>& samples, snd_pcm_uframes_t frames)
{
    samples.assign(frames, 0);
    const snd_pcm_sframes_t got = snd_pcm_readi(m_pcm, samples.data(), frames);
    // Keeps just the frames that arrived; after an error the vector is empty and the code is in
    // the return value.
    samples.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return got;
}

namespace
{
// Leaves the polled descriptors in fds, which PollRevents needs for its translation. Returns 0 on
// a timeout; having no descriptors counts as -EINVAL, as there would be nothing to wait for.
int PollDescriptors(snd_pcm_t* pcm, std::vector<pollfd>& fds, int timeoutMs)
{
    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (count <= 0)
    {
        return count < 0 ? count : -EINVAL;
    }
    fds.resize(static_cast<size_t>(count));
    const int filled = snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
    if (filled < 0)
    {
        return filled;
    }
    fds.resize(static_cast<size_t>(filled));
    const int ready = poll(fds.data(), static_cast<nfds_t>(filled), timeoutMs);
    return ready < 0 ? -errno : ready;
}
} // namespace

int PcmClient::PollRevents(int timeoutMs)
{
    std::vector<pollfd> fds;
    const int ready = PollDescriptors(m_pcm, fds, timeoutMs);
    if (ready < 0)
    {
        return ready;
    }
    unsigned short revents = 0;
    // A plugin's descriptors may signal other events than the stream means, so ALSA translates
    // them. A result of 0 or more is a mask of POLL bits, not a count as in PollReady.
    const int result = snd_pcm_poll_descriptors_revents(m_pcm, fds.data(), static_cast<unsigned>(fds.size()), &revents);
    return result < 0 ? result : revents;
}

int PcmClient::PollReady(int timeoutMs)
{
    std::vector<pollfd> fds;
    return PollDescriptors(m_pcm, fds, timeoutMs);
}

void PcmClient::Close()
{
    // The null test lets the destructor run after an explicit Close.
    if (m_pcm != nullptr)
    {
        (void)snd_pcm_close(m_pcm);
        m_pcm = nullptr;
    }
}

// The handler and the text belong to the whole process, so keep one object alive at a time: a
// second would clear the first's text, and whichever ends first stops the collecting for both.
AlsaErrors::AlsaErrors()
{
    g_errors.clear();
    (void)snd_lib_error_set_handler(CollectError);
}

AlsaErrors::~AlsaErrors()
{
    (void)snd_lib_error_set_handler(nullptr);
}

const std::string& AlsaErrors::Text()
{
    return g_errors;
}

int64_t CodecFrameAt(const timespec& time)
{
    // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 500 ns give
    // 2000000500.
    return vboard::CodecFrameOfNs(static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec);
}

std::vector<StreamEvent> ReadEvents(const std::string& path)
{
    static const std::regex LINE(
        "(-?[0-9]+) (playback|capture) "
        "(start|xrun|suspend|resume|resume-fail|prepare|stop|short|dead|clock-stop|clock-start|drop-block|"
        "repeat-block|dropout|dropout-end)");
    std::vector<StreamEvent> events;
    // A log that doesn't exist yet reads as one without events.
    std::istringstream text(testsupport::FileExists(path) ? testsupport::ReadTextFile(path) : std::string());
    std::string line;
    while (std::getline(text, line))
    {
        std::smatch match;
        // The whole line has to match, so an unknown event name or trailing text is reported.
        // ADD_FAILURE doesn't return, and the lines after it are still read.
        if (!std::regex_match(line, match, LINE))
        {
            ADD_FAILURE() << "not an event line: \"" << line << "\"";
            continue;
        }
        events.push_back(StreamEvent {std::stoll(match[1].str()), match[2].str(), match[3].str()});
    }
    return events;
}

std::string EventNames(const std::vector<StreamEvent>& events, const std::string& stream)
{
    std::string names;
    for (const StreamEvent& event : events)
    {
        if (event.stream == stream)
        {
            names += (names.empty() ? "" : " ") + event.event;
        }
    }
    return names;
}

int64_t EventFrame(const std::vector<StreamEvent>& events, const std::string& stream, const std::string& event)
{
    for (const StreamEvent& entry : events)
    {
        if (entry.stream == stream && entry.event == event)
        {
            return entry.frame;
        }
    }
    return -1;
}

std::vector<int16_t> MarkedPeriod(int index)
{
    // Index 3 gives 240 samples of 1003. The index must not exceed 31767, or the sum no longer
    // fits in 16 bits.
    return std::vector<int16_t>(PcmSetup().period, static_cast<int16_t>(1000 + index));
}

void SetMicSwitches(const testsupport::BoardDir& board, bool on)
{
    vboard::CodecState* state = nullptr;
    if (vboard::CodecState::Open(board.StatePath().c_str(), &state) != 0)
    {
        throw std::runtime_error("cannot open the codec state " + board.StatePath());
    }
    state->Set(vboard::CONTROL_LEFT_PGA_MIC3R_SWITCH, 0, on ? 1 : 0);
    state->Set(vboard::CONTROL_RIGHT_PGA_MIC3R_SWITCH, 0, on ? 1 : 0);
    vboard::CodecState::Close(state);
}

std::string EventsPath(const testsupport::BoardDir& board)
{
    return board.Dir() + "/events.log";
}

std::string EventsField(const testsupport::BoardDir& board)
{
    return "\tevents \"" + EventsPath(board) + "\"\n";
}

} // namespace vboardtest
