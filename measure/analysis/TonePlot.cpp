/*
 * Turns measured figures into a PNG by writing data files and a gnuplot script into a temporary
 * folder and running gnuplot on them as a child process. WritePlot drives it: it looks for
 * gnuplot, makes the folder, writes the spectrum and one waveform file per plotted glitch, then
 * the script that refers to them, and waits for the child. The Scratch object must outlive the
 * child and the reading of its log, since its destructor deletes them all. Each early return
 * leaves the reason in `message`.
 */
#include "measure/analysis/ToneAnalysis.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tone
{

namespace
{
// The glitches that get a panel, and the waveform each shows on either side.
constexpr size_t PLOTTED_GLITCHES = 4;
constexpr double PANEL_HALF_MS = 10.0;

// Looked up ahead of the spawn so that a missing gnuplot gives NO_GNUPLOT and not FAILED. An unset
// PATH yields no folders, hence false.
bool OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path == nullptr ? "" : path);
    for (std::string folder; std::getline(folders, folder, ':');)
    {
        // An empty entry in PATH, as between the colons of "/bin::/usr/bin", stands for the
        // current folder.
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
        {
            return true;
        }
    }
    return false;
}

__attribute__((format(printf, 1, 2))) std::string Text(const char* format, ...)
{
    // vsnprintf cuts a longer result to 159 characters and the terminating zero.
    char text[160];
    va_list values;
    va_start(values, format);
    (void)std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    return text;
}

// `text` inside gnuplot's single quotes.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
    {
        // Within single quotes gnuplot reads a doubled quote as one, so it's becomes 'it''s'.
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return quoted + "'";
}

// A private folder for the data and the script, removed with everything in it.
class Scratch
{
public:
    Scratch()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/loopcheck-plot-XXXXXX";
        // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards. On
        // failure m_folder stays empty, which is what Ok() tests.
        if (mkdtemp(pattern.data()) != nullptr)
        {
            m_folder = pattern;
        }
    }
    // The files go first because rmdir removes only an empty folder. A name handed out but never
    // written just makes remove fail, which is ignored.
    ~Scratch()
    {
        for (const std::string& file : m_files)
        {
            (void)std::remove(file.c_str());
        }
        if (!m_folder.empty())
        {
            (void)rmdir(m_folder.c_str());
        }
    }
    // A copy would delete the same folder when the first of the two is destroyed.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool Ok() const { return !m_folder.empty(); }
    // Only registers the name for removal and returns its path; the caller creates the file. Call
    // it only once Ok() is true, or the path would lie in the root folder.
    std::string File(const std::string& name)
    {
        m_files.push_back(m_folder + "/" + name);
        return m_files.back();
    }

private:
    std::string m_folder;
    std::vector<std::string> m_files;
};

// Runs gnuplot on `script`, its output into `log`; true when it succeeded.
bool RunGnuplot(const std::string& script, const std::string& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order added: stdout already points at the log here, so stderr follows
    // it there.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string program = "gnuplot";
    std::string argument = script;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    // The child inherits the working directory, so a relative path to the PNG means the same to
    // gnuplot as to the caller.
    const int failed = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
    {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        // A signal may interrupt the wait while the child still runs; only other errors end it.
        if (errno != EINTR)
        {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

PlotResult WritePlot(std::span<const int16_t> samples, const Figures& figures, const Options& options,
                     const std::string& png, std::string& message)
{
    if (!OnPath("gnuplot"))
    {
        message = "gnuplot is not installed: no plot written to " + png;
        return PlotResult::NO_GNUPLOT;
    }
    Scratch scratch;
    if (!scratch.Ok())
    {
        message = "cannot make a folder for the plot's data: no plot written to " + png;
        return PlotResult::FAILED;
    }
    const std::string spectrumFile = scratch.File("spectrum.dat");
    {
        // The inner block closes the stream, so the data is flushed to disk before gnuplot reads
        // it.
        std::ofstream out(spectrumFile);
        // Bin 0 lies at 0 Hz, which has no place on the logarithmic axis.
        for (size_t k = 1; k < figures.spectrumDbfs.size(); ++k)
        {
            out << static_cast<double>(k) * figures.spectrumBinHz << ' ' << figures.spectrumDbfs[k] << '\n';
        }
    }
    const size_t panels = std::min(PLOTTED_GLITCHES, figures.glitches.size());
    // At 48000 Hz, 10 ms is 480 frames on either side.
    const int64_t half = std::llround(PANEL_HALF_MS * options.rateHz / 1000.0);
    std::vector<std::string> panelFiles;
    for (size_t i = 0; i < panels; ++i)
    {
        panelFiles.push_back(scratch.File("glitch" + std::to_string(i) + ".dat"));
        std::ofstream out(panelFiles.back());
        const int64_t frame = figures.glitches[i].frame;
        // The window is clipped to the recording: with 480 frames a side, a glitch at frame 100
        // shows frames 0 to 579.
        const int64_t last = std::min<int64_t>(static_cast<int64_t>(samples.size()), frame + half);
        for (int64_t n = std::max<int64_t>(0, frame - half); n < last; ++n)
        {
            out << static_cast<double>(n) * 1000.0 / options.rateHz << ' ' << samples[n] / 32767.0 << '\n';
        }
    }

    const std::string scriptFile = scratch.File("plot.gp");
    {
        std::ofstream out(scriptFile);
        // The picture grows by 260 pixels a panel: two glitches give 880 pixels and three rows,
        // the spectrum on top.
        out << "set terminal pngcairo size 1000," << 360 + 260 * panels << "\n"
            << "set output " << Quoted(png) << "\n"
            << "set multiplot layout " << 1 + panels << ",1\n"
            << "set grid\n"
            << "set title " << Quoted(Text("Spectrum: %.3f Hz at %.2f dBFS", figures.frequencyHz, figures.levelDbfs))
            << "\n"
            << "set logscale x\nset xrange [10:" << options.rateHz / 2.0 << "]\n"
            << "set xlabel 'Hz'\nset ylabel 'dBFS'\n"
            << "plot " << Quoted(spectrumFile) << " using 1:2 with lines notitle\n"
            << "unset logscale x\nset autoscale x\nset ylabel 'full scale'\nset xlabel 'ms from the start'\n";
        for (size_t i = 0; i < panels; ++i)
        {
            const Glitch& glitch = figures.glitches[i];
            // The arrow is a vertical line at the glitch, its x in ms like the data's first
            // column. It is unset after the plot, or the next panel would show it too.
            out << "set title " << Quoted(Text("Glitch at %.3f ms: %s", glitch.timeMs, glitch.kind.c_str())) << "\n"
                << "set arrow 1 from " << glitch.timeMs << ", graph 0 to " << glitch.timeMs
                << ", graph 1 nohead linecolor rgb 'red'\n"
                << "plot " << Quoted(panelFiles[i]) << " using 1:2 with linespoints pointsize 0.3 notitle\n"
                << "unset arrow 1\n";
        }
        out << "unset multiplot\n";
        if (!out)
        {
            message = "cannot write the plot's script: no plot written to " + png;
            return PlotResult::FAILED;
        }
    }
    const std::string log = scratch.File("gnuplot.log");
    if (!RunGnuplot(scriptFile, log))
    {
        // gnuplot names the fault on its last line.
        std::ifstream in(log);
        std::string line;
        for (std::string next; std::getline(in, next);)
        {
            // Blank lines keep the previous text, so `line` ends as the last line with something
            // in it.
            line = next.empty() ? line : next;
        }
        message = "gnuplot failed to write " + png + (line.empty() ? std::string() : ": " + line);
        return PlotResult::FAILED;
    }
    return PlotResult::WRITTEN;
}

} // namespace tone
