#include "speaker_sink.h"

#include "codec_clock.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vboard
{

static constexpr int64_t WRITE_CHUNK_FRAMES = 4800;
static constexpr long WRITER_PERIOD_NS = 10000000;

SpeakerLine& ProcessSpeaker()
{
    static SpeakerLine line;
    return line;
}

SpeakerSink::~SpeakerSink()
{
    Close();
}

int SpeakerSink::Open(const std::string& path, const SpeakerLine* line, std::string& error)
{
    m_line = line;
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
    {
        const int result = -errno;
        error = "sink " + path + ": " + std::strerror(errno);
        return result;
    }
    // The board has one speaker: a second process playing into the same file is refused.
    if (flock(m_fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(m_fd, 0) != 0)
    {
        const int result = errno == EWOULDBLOCK ? -EBUSY : -errno;
        error = "sink " + path + ": " + (result == -EBUSY ? "in use by another process" : std::strerror(errno));
        Close();
        return result;
    }
    SF_INFO info {};
    info.samplerate = static_cast<int>(CODEC_RATE);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    m_file = sf_open_fd(m_fd, SFM_WRITE, &info, SF_FALSE);
    if (m_file == nullptr)
    {
        error = "sink " + path + ": " + sf_strerror(nullptr);
        Close();
        return -EIO;
    }
    m_nextFrame = CodecNow();
    SF_BROADCAST_INFO bext {};
    std::strncpy(bext.description, "virtual codec speaker", sizeof(bext.description) - 1);
    bext.time_reference_low = static_cast<uint32_t>(static_cast<uint64_t>(m_nextFrame) & 0xffffffffu);
    bext.time_reference_high = static_cast<uint32_t>(static_cast<uint64_t>(m_nextFrame) >> 32);
    if (sf_command(m_file, SFC_SET_BROADCAST_INFO, &bext, sizeof(bext)) != SF_TRUE)
    {
        error = "sink " + path + ": cannot set the time reference";
        Close();
        return -EIO;
    }
    // A reader (or a process ended by a signal) always finds a complete header.
    (void)sf_command(m_file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    m_stop.store(false);
    try
    {
        m_thread = std::thread([this] { Run(); });
    }
    catch (...)
    {
        error = "sink " + path + ": cannot start the writer thread";
        Close();
        return -ENOMEM;
    }
    return 0;
}

void SpeakerSink::Close()
{
    if (m_thread.joinable())
    {
        m_stop.store(true);
        m_thread.join();
    }
    if (m_file != nullptr)
    {
        (void)WriteUntil(CodecNow());
        (void)sf_close(m_file);
        m_file = nullptr;
    }
    if (m_fd >= 0)
    {
        (void)close(m_fd);
        m_fd = -1;
    }
}

int SpeakerSink::WriteUntil(int64_t endFrame)
{
    int16_t chunk[WRITE_CHUNK_FRAMES];
    while (m_nextFrame < endFrame)
    {
        const int64_t count = std::min(endFrame - m_nextFrame, WRITE_CHUNK_FRAMES);
        for (int64_t i = 0; i < count; ++i)
        {
            chunk[i] = m_line->Get(m_nextFrame + i);
        }
        if (sf_write_short(m_file, chunk, count) != count)
        {
            return -EIO;
        }
        m_nextFrame += count;
    }
    return 0;
}

void SpeakerSink::Run()
{
    timespec next {};
    (void)clock_gettime(CLOCK_MONOTONIC, &next);
    while (!m_stop.load())
    {
        if (WriteUntil(CodecNow() - LAG_FRAMES) != 0)
        {
            return; // disk full or the like: the recording ends here, the stream goes on
        }
        next.tv_nsec += WRITER_PERIOD_NS;
        if (next.tv_nsec >= 1000000000)
        {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR)
        {
        }
    }
}

} // namespace vboard
