#include "speaker_sink.h"

#include "codec_clock.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace vboard
{

static constexpr int64_t WRITE_CHUNK_FRAMES = 4800;
static constexpr long WRITER_PERIOD_NS = 10000000;
// A recording continues across a close and open within a minute.
static constexpr int64_t CONTINUE_WITHIN_FRAMES = 60 * CODEC_RATE;

namespace
{
// libsndfile gets a descriptor of its own (it closes it on a failed open); the one kept by
// the sink holds the lock, which belongs to the open file both share.
SNDFILE* OpenSndfile(int fd, int mode, SF_INFO& info)
{
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
    {
        return nullptr;
    }
    return sf_open_fd(own, mode, &info, SF_TRUE); // closes the copy itself when it fails
}
} // namespace

SpeakerLine& ProcessSpeaker()
{
    static SpeakerLine line;
    return line;
}

SpeakerSink::~SpeakerSink()
{
    Close();
}

int SpeakerSink::Open(const std::string& path, const SpeakerLine* line, const CodecClock& clock, std::string& error)
{
    m_line = line;
    m_clock = clock;
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
    {
        const int result = -errno;
        error = "sink " + path + ": " + std::generic_category().message(errno);
        return result;
    }
    // The board has one speaker: a second process playing into the same file is refused.
    if (flock(m_fd, LOCK_EX | LOCK_NB) != 0)
    {
        const int result = errno == EWOULDBLOCK ? -EBUSY : -errno;
        error = "sink " + path + ": " +
                (result == -EBUSY ? "in use by another process" : std::generic_category().message(errno));
        Close();
        return result;
    }
    // A recording that ended moments ago (the device closed and opened again) goes on, so the
    // file keeps one timeline; anything else starts afresh.
    if (!Continue())
    {
        const int result = Create(path, error);
        if (result < 0)
        {
            Close();
            return result;
        }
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

bool SpeakerSink::Continue()
{
    SF_INFO info {};
    m_file = OpenSndfile(m_fd, SFM_RDWR, info);
    if (m_file == nullptr)
    {
        return false;
    }
    SF_BROADCAST_INFO bext {};
    const bool sameFormat =
        info.samplerate == CODEC_RATE && info.channels == 1 && info.format == (SF_FORMAT_WAV | SF_FORMAT_PCM_16) &&
        sf_command(m_file, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE &&
        std::strncmp(bext.originator_reference, CrystalReference().c_str(), sizeof(bext.originator_reference)) == 0;
    const int64_t end =
        static_cast<int64_t>((static_cast<uint64_t>(bext.time_reference_high) << 32) | bext.time_reference_low) +
        info.frames;
    const int64_t now = m_clock.Now();
    if (sameFormat && end <= now && now - end <= CONTINUE_WITHIN_FRAMES &&
        sf_seek(m_file, 0, SEEK_END | SFM_WRITE) == info.frames)
    {
        m_nextFrame = end;
        return true;
    }
    (void)sf_close(m_file);
    m_file = nullptr;
    return false;
}

std::string SpeakerSink::CrystalReference() const
{
    return std::string(CRYSTAL_REFERENCE_PREFIX) + std::to_string(m_clock.Ppb());
}

int SpeakerSink::Create(const std::string& path, std::string& error)
{
    if (ftruncate(m_fd, 0) != 0 || lseek(m_fd, 0, SEEK_SET) != 0)
    {
        const int result = -errno;
        error = "sink " + path + ": " + std::generic_category().message(-result);
        return result;
    }
    SF_INFO info {};
    info.samplerate = static_cast<int>(CODEC_RATE);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    m_file = OpenSndfile(m_fd, SFM_WRITE, info);
    if (m_file == nullptr)
    {
        error = "sink " + path + ": " + sf_strerror(nullptr);
        return -EIO;
    }
    m_nextFrame = m_clock.Now();
    SF_BROADCAST_INFO bext {};
    std::strncpy(bext.description, "virtual codec speaker", sizeof(bext.description) - 1);
    // The crystal the time reference counts on, so that a reader can tell its codec frames' times.
    std::strncpy(bext.originator_reference, CrystalReference().c_str(), sizeof(bext.originator_reference) - 1);
    bext.time_reference_low = static_cast<uint32_t>(static_cast<uint64_t>(m_nextFrame) & 0xffffffffu);
    bext.time_reference_high = static_cast<uint32_t>(static_cast<uint64_t>(m_nextFrame) >> 32);
    if (sf_command(m_file, SFC_SET_BROADCAST_INFO, &bext, sizeof(bext)) != SF_TRUE)
    {
        error = "sink " + path + ": cannot set the time reference";
        return -EIO;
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
        (void)WriteUntil(m_clock.Now());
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
        if (WriteUntil(m_clock.Now() - LAG_FRAMES) != 0)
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
