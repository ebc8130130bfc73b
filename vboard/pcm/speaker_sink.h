#ifndef VBOARD_SPEAKER_SINK_H
#define VBOARD_SPEAKER_SINK_H

// The speaker recording: a WAV file (48 kHz mono S16) on the codec timeline. Its first sample is
// the codec frame kept in the BWF time reference; every later sample is the next codec frame,
// silence where nothing played. A thread of the codec's own follows the clock and writes what
// the speaker line holds, so the application's real-time thread never touches the disk. The
// BWF originator reference names the playback crystal ("crystal_ppb=N", N its parts per billion
// against CLOCK_MONOTONIC), whose frames the time reference and the samples count.

#include "codec_clock.h"
#include "speaker_line.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

typedef struct sf_private_tag SNDFILE;

namespace vboard
{

class SpeakerSink
{
public:
    SpeakerSink() = default;
    ~SpeakerSink();
    SpeakerSink(const SpeakerSink&) = delete;
    SpeakerSink& operator=(const SpeakerSink&) = delete;

    // Creates the file, or continues it when it ended less than a minute ago (one writer per
    // file: another process holding it gives -EBUSY), and starts the writer thread. Returns 0 or a negative errno with
    // a message.
    // The file follows the playback stream's crystal: its sample k is that crystal's frame T + k.
    int Open(const std::string& path, const SpeakerLine* line, const CodecClock& clock, std::string& error);
    // Writes up to the present and closes the file.
    void Close();

    // Frames the writer stays behind the clock: data for them may still be on its way.
    static constexpr int64_t LAG_FRAMES = 480;
    // The originator reference's prefix, before the crystal's parts per billion.
    static constexpr const char* CRYSTAL_REFERENCE_PREFIX = "crystal_ppb=";

private:
    bool Continue();
    std::string CrystalReference() const;
    int Create(const std::string& path, std::string& error);
    void Run();
    int WriteUntil(int64_t endFrame);

    const SpeakerLine* m_line = nullptr;
    CodecClock m_clock;
    SNDFILE* m_file = nullptr;
    int m_fd = -1;
    int64_t m_nextFrame = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

} // namespace vboard

#endif // VBOARD_SPEAKER_SINK_H
