#ifndef TESTS_SUPPORT_BOARD_H
#define TESTS_SUPPORT_BOARD_H

#include <string>

namespace testsupport
{

// Options of one virtual board, in ALSA configuration syntax ("mic \"ramp\"\n"), built up a
// field at a time: BoardOptions().RampMic().Pcm("playback_xrun_ms 300\n").Ctl("write_fail \"PGA\"\n").
struct BoardOptions
{
    std::string pcm;              // extra fields of the codec's PCM definition
    std::string ctl;              // extra fields of the codec's control definitions
    std::string wrapper = "plug"; // type of PCM "default" in front of the codec: "plug" or "copy"
    std::string codec;            // "real" or "ideal"; empty: the tests' codec (see Codec)

    // Appends fields to the codec's PCM definition.
    BoardOptions& Pcm(const std::string& fields);
    // Appends fields to the codec's control definitions.
    BoardOptions& Ctl(const std::string& fields);
    // PCM "default" in front of the codec: "plug" (the board's own) or "copy".
    BoardOptions& Wrapper(const std::string& type);
    // The codec's model: "real" or "ideal". Tests that say nothing run on the one
    // LOOPCHECK_TEST_CODEC names (the loopback's tests: "real"), else on the ideal codec, which
    // measures one thing at a time. Fields given with Pcm win over either.
    BoardOptions& Codec(const std::string& model);
    // The ramp microphone: codec frame n is captured as n mod 65536.
    BoardOptions& RampMic();
    // The codec's stream event log, appended to the file at `path`.
    BoardOptions& Events(const std::string& path);
};

// A private folder holding one board: asound.conf, the codec state file and the speaker recording.
// The folder and everything in it are removed when the object goes.
class BoardDir
{
public:
    explicit BoardDir(const BoardOptions& options = BoardOptions());
    ~BoardDir();
    BoardDir(const BoardDir&) = delete;
    BoardDir& operator=(const BoardDir&) = delete;

    // Rewrites asound.conf with other options (same state file and sink).
    void Write(const BoardOptions& options);

    const std::string& Dir() const { return m_dir; }
    std::string ConfigPath() const { return m_dir + "/asound.conf"; }
    std::string StatePath() const { return m_dir + "/codec.state"; }
    std::string SinkPath() const { return m_dir + "/speaker.wav"; }

    // Makes this process's ALSA read this board's configuration from now on.
    void Use() const;

    // Whether the loopback can hold 960 frames to the frame here: its two streams linked, on one
    // crystal. On any other board it holds its window, at a latency that changes only at a
    // disturbance or by a whole period.
    bool LatencyExact() const { return m_latencyExact; }

private:
    std::string m_dir;
    bool m_latencyExact = true;
};

// Points ALSA_CONFIG_PATH at a file and drops ALSA's cached configuration so the next open reads it.
void UseAlsaConfig(const std::string& path);

} // namespace testsupport

#endif // TESTS_SUPPORT_BOARD_H
