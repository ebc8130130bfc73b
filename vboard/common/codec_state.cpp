/*
 * Backs the codec's control values and write counters with a file mapped into memory. Open takes
 * an exclusive lock, brings the file up to size, maps it and fills in reset values unless magic
 * and version both match; the lock is dropped before it returns. From then on Get, Set and the
 * counters work on the mapping through relaxed atomics, without the lock. Close unmaps the file
 * but leaves its contents, so values outlive the processes that wrote them.
 */
#include "codec_state.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vboard
{

static constexpr uint32_t CODEC_STATE_MAGIC = 0x56434f44; // "VCOD"
// A file carrying another version is reset in Open, so raise this whenever CodecStateFile or the
// order of ControlKey changes; otherwise old rows would be read under the wrong key.
static constexpr uint32_t CODEC_STATE_VERSION = 2;
static constexpr size_t KEY_COUNT = static_cast<size_t>(CONTROL_KEY_COUNT);

// The row of a key in the state file.
static constexpr size_t Row(ControlKey key)
{
    return static_cast<size_t>(key);
}

struct CodecStateFile
{
    std::atomic<uint32_t> magic;
    uint32_t version;
    std::atomic<int32_t> values[KEY_COUNT][CODEC_STATE_MAX_CHANNELS];
    std::atomic<uint32_t> writes[KEY_COUNT];
};
// An atomic that is not lock-free may rely on a lock in the process's own memory, which another
// process mapping the same file would not see.
static_assert(std::atomic<int32_t>::is_always_lock_free, "shared state needs lock-free atomics");

namespace
{
// The codec's values after a reset: volumes at 0 dB-ish mid scale, the microphone inputs off.
void ResetValues(CodecStateFile* file)
{
    for (unsigned channel = 0; channel < CODEC_STATE_MAX_CHANNELS; ++channel)
    {
        file->values[Row(CONTROL_PCM_PLAYBACK_VOLUME)][channel].store(100);
        file->values[Row(CONTROL_PGA_CAPTURE_VOLUME)][channel].store(80);
        file->values[Row(CONTROL_LEFT_PGA_MIC3R_SWITCH)][channel].store(0);
        file->values[Row(CONTROL_RIGHT_PGA_MIC3R_SWITCH)][channel].store(0);
        file->values[Row(CONTROL_HEADPHONE_VOLUME)][channel].store(100);
        file->values[Row(CONTROL_HEADPHONE_SWITCH)][channel].store(1);
        file->values[Row(CONTROL_PGA_CAPTURE_SWITCH)][channel].store(1);
        file->values[Row(CONTROL_INPUT_SOURCE)][channel].store(0);
    }
    for (auto& count : file->writes)
    {
        count.store(0);
    }
}
} // namespace

int CodecState::Open(const char* path, CodecState** state)
{
    if (path == nullptr || path[0] == '\0' || state == nullptr)
    {
        return -EINVAL;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return -errno;
    }
    // Two processes may open a new board at once: initialise under an exclusive file lock.
    if (flock(fd, LOCK_EX) != 0)
    {
        const int error = -errno;
        (void)close(fd);
        return error;
    }
    struct stat info
    {
    };
    int error = 0;
    // Growing the file comes before the mapping, since touching mapped pages past the end of a
    // file raises SIGBUS. The added bytes read as zero, so a new file fails the magic test below
    // and gets initialised.
    if (fstat(fd, &info) != 0 ||
        (static_cast<size_t>(info.st_size) < sizeof(CodecStateFile) && ftruncate(fd, sizeof(CodecStateFile)) != 0))
    {
        error = -errno;
    }
    void* mapping = MAP_FAILED;
    if (error == 0)
    {
        mapping = mmap(nullptr, sizeof(CodecStateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapping == MAP_FAILED)
        {
            error = -errno;
        }
    }
    if (error == 0)
    {
        auto* file = static_cast<CodecStateFile*>(mapping);
        if (file->magic.load() != CODEC_STATE_MAGIC || file->version != CODEC_STATE_VERSION)
        {
            file->version = CODEC_STATE_VERSION;
            ResetValues(file);
            // Stored last, so a new file whose initialisation is cut short still lacks the magic
            // and is reset by the next Open.
            file->magic.store(CODEC_STATE_MAGIC);
        }
        auto* opened = new (std::nothrow) CodecState();
        if (opened == nullptr)
        {
            error = -ENOMEM;
            (void)munmap(mapping, sizeof(CodecStateFile));
        }
        else
        {
            opened->m_file = file;
            opened->m_fd = fd;
            *state = opened;
        }
    }
    (void)flock(fd, LOCK_UN);
    // On success the object keeps the descriptor until Close, which is why the unlock above is
    // explicit: a lock held through it would block the next Open.
    if (error != 0)
    {
        (void)close(fd);
    }
    return error;
}

void CodecState::Close(CodecState* state)
{
    if (state == nullptr)
    {
        return;
    }
    (void)munmap(state->m_file, sizeof(CodecStateFile));
    (void)close(state->m_fd);
    delete state;
}

int32_t CodecState::Get(ControlKey key, unsigned channel) const
{
    if (key >= CONTROL_KEY_COUNT || channel >= CODEC_STATE_MAX_CHANNELS)
    {
        return 0;
    }
    // Relaxed order is enough because the values are independent of one another; a reader must not
    // infer from one value that another has already been written.
    return m_file->values[Row(key)][channel].load(std::memory_order_relaxed);
}

void CodecState::Set(ControlKey key, unsigned channel, int32_t value)
{
    if (key < CONTROL_KEY_COUNT && channel < CODEC_STATE_MAX_CHANNELS)
    {
        m_file->values[Row(key)][channel].store(value, std::memory_order_relaxed);
    }
}

uint32_t CodecState::WriteCount(ControlKey key) const
{
    return key < CONTROL_KEY_COUNT ? m_file->writes[Row(key)].load(std::memory_order_relaxed) : 0;
}

void CodecState::CountWrite(ControlKey key)
{
    if (key < CONTROL_KEY_COUNT)
    {
        m_file->writes[Row(key)].fetch_add(1, std::memory_order_relaxed);
    }
}

bool CodecState::MicEnabled() const
{
    // Both switches have a single channel, so channel 0 holds their state.
    return Get(CONTROL_LEFT_PGA_MIC3R_SWITCH, 0) != 0 || Get(CONTROL_RIGHT_PGA_MIC3R_SWITCH, 0) != 0;
}

} // namespace vboard
