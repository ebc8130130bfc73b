/*
 * Runs one subcommand from its command line to its exit status: it parses the options into a
 * settings object, reads the capture into samples, has them analysed into figures, and turns the
 * figures into a report. The settings are complete before the file is opened, so a bad command
 * line ends the run without touching it. The same samples, figures and settings then feed the
 * optional plot, while the JSON comes from the report itself. Problems go to stderr and the report
 * to stdout.
 */
#include "common/CommandLine.h"
#include "measure/Commands.h"
#include "measure/Report.h"
#include "measure/ToneOptions.h"
#include "measure/analysis/ToneAnalysis.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
const char* const TOOL = "loopcheck-measure analyse";

// The help is in two pieces because the tone options' own text is printed between them; this piece
// therefore ends inside the option list and the tail resumes it.
const char* const HELP_HEAD = R"(usage: loopcheck-measure analyse [OPTION]... FILE
Analyses a raw capture file (S16_LE, mono, 48 kHz, no header: the format of
/home/capture.dat) that holds a recorded tone, by default the driver's 500 Hz
tone (peak 14680, -6.97 dBFS). Prints one line per figure, PASS or FAIL against
its threshold, then the verdict.

  frequency   the tone's, from the spectrum's peak refined by least-squares
              sine fits; passes within the larger of 1 Hz and 0.5 % of the
              tone expected
  level       the fundamental's, in dBFS: a sine whose peak is full scale
              (32767) is 0 dBFS (AES17); passes above -40 dBFS
  THD+N       all but the fitted fundamental, 20 Hz to 20 kHz, against the
              fundamental; passes below -40 dB
  SNR         the fundamental against all but it and its harmonics 2 to 10,
              20 Hz to 20 kHz (for information)
  glitches    each stretch where the samples leave the tone's course, as a
              fit of the tone over the last 50 ms predicts it: further off than
              8 times the noise's RMS and than -70 dBFS. Each is given with its
              time from the file's start and its kind: "dropped" or "repeated"
              (a 240-frame block missing or played twice: at 500 Hz a block is
              2.5 cycles, so the phase steps by 180 degrees; a repeat is told
              by the block after the step equalling the one before it), "phase
              jump" (another step, or a block's step on a tone with no noise,
              where a drop and a repeat leave the same samples) or "other" (the
              phase comes back as it was). A 1000 Hz tone is 5 cycles a block: a
              dropped block leaves no trace on it, which is why the driver's
              tone is 500 Hz. The tone's last 10 ms, where a codec's filters
              or mute ramp end it, are not searched. Passes with none
  dropouts    each stretch of silence (below -60 dBFS) of 1 ms or more inside
              the tone, with its start and length; passes with none
  first frame the tone's first sample after any leading silence
THD+N, SNR, level and frequency leave out the 200 ms windows that a glitch or a
dropout touches.

  -f, --frequency HZ          the tone expected (default 500)
)";

const char* const HELP_TAIL = R"(      --block FRAMES          the frames the driver moves at once (240)
  -j, --json FILE             write the figures, thresholds, glitches and
                              dropouts as JSON
  -p, --plot FILE.png         draw the spectrum and the waveform around the
                              first 4 glitches (needs gnuplot; without it the
                              figures come as usual)
  -h, --help                  print this text and exit

At most 20 glitches and 20 dropouts get a line each; the JSON has them all.

Exit status: 0 when every check passes, 1 when one fails, 2 when the command
cannot run (a bad command line; FILE missing, empty, of an odd size or with
no tone in it; the JSON file cannot be written).
)";

enum LongOption
{
    // Above any character code, so that getopt_long's result for this long-only option cannot be
    // mistaken for a short option's letter.
    BLOCK = 512
};
} // namespace

// Parsing starts at argv[1] and relies on getopt's global optind still having its initial value; a
// second parse in the same process would have to reset it first.
int RunAnalyseCommand(int argc, char** argv)
{
    std::vector<option> options = {{"frequency", required_argument, nullptr, 'f'},
                                   {"block", required_argument, nullptr, BLOCK},
                                   {"json", required_argument, nullptr, 'j'},
                                   {"plot", required_argument, nullptr, 'p'},
                                   {"help", no_argument, nullptr, 'h'}};
    AddToneOptions(options);
    // getopt_long finds the end of the table by this all-zero entry, so it has to come after the
    // last option added.
    options.push_back({nullptr, 0, nullptr, 0});
    tone::Options settings;
    std::string json;
    std::string plot;
    // The leading colon keeps getopt_long from printing its own messages and makes a missing
    // argument come back as ':' instead of '?'; both reach the default case.
    for (int c; (c = getopt_long(argc, argv, ":f:j:p:h", options.data(), nullptr)) != -1;)
    {
        std::string wrong;
        switch (c)
        {
        case 'h':
            std::fputs(HELP_HEAD, stdout);
            std::fputs(TONE_OPTIONS_HELP, stdout);
            std::fputs(HELP_TAIL, stdout);
            return CReport::EXIT_PASSED;
        case 'f':
            // The upper bound is half the sample rate, beyond which samples cannot represent a
            // tone.
            wrong = NumberOption("frequency", optarg, 1.0, settings.rateHz / 2.0, settings.expectedHz);
            break;
        case BLOCK:
            wrong = CountOption("block", optarg, settings.blockFrames);
            // Zero is checked only when the number parsed, so that a parse error keeps its own
            // message.
            wrong = wrong.empty() && settings.blockFrames == 0 ? "option '--block' needs 1 frame or more" : wrong;
            break;
        case 'j':
            json = optarg;
            break;
        case 'p':
            plot = optarg;
            break;
        default:
            // False means that the option is not a tone option either, which includes getopt's ':'
            // and '?'. A tone option with a bad value is reported through `wrong` below.
            if (!ApplyToneOption(c, optarg, settings, wrong))
            {
                return command_line::Fail(TOOL, command_line::OptionError(c, options.data(), argv));
            }
        }
        if (!wrong.empty())
        {
            return command_line::Fail(TOOL, wrong);
        }
    }
    // Exactly one operand must remain: for "analyse -f 1000 x.raw" argc is 4 and optind ends at 3,
    // so 3 + 1 matches.
    if (optind + 1 != argc)
    {
        return command_line::Fail(TOOL, optind == argc ? "no FILE given" : "one FILE only");
    }
    const std::string file = argv[optind];

    std::vector<int16_t> samples;
    std::string error;
    tone::Figures figures;
    // The analysis runs only if the read succeeded, so `error` holds the message of whichever step
    // failed.
    if (!tone::ReadCaptureFile(file, samples, error) || !tone::Analyse(samples, settings, figures, error))
    {
        (void)std::fprintf(stderr, "%s: %s%s\n", TOOL, error.starts_with("no tone") ? (file + ": ").c_str() : "",
                           error.c_str());
        return CReport::EXIT_CANNOT_RUN;
    }
    CReport report("analyse");
    tone::AddToReport(figures, settings, report);
    // Printed ahead of the plot and the JSON, so the figures are out even if either of those
    // fails.
    report.Print(stdout);
    if (!plot.empty())
    {
        std::string message;
        // A plot that cannot be drawn costs only a message; the exit status still follows the
        // checks.
        if (tone::WritePlot(samples, figures, settings, plot, message) != tone::PlotResult::WRITTEN)
        {
            (void)std::fprintf(stderr, "%s: %s\n", TOOL, message.c_str());
        }
    }
    // Unlike the plot, a JSON file that cannot be written replaces the verdict's status, even when
    // every check passed.
    if (!json.empty() && !report.WriteJson(json, error))
    {
        (void)std::fprintf(stderr, "%s: %s\n", TOOL, error.c_str());
        return CReport::EXIT_CANNOT_RUN;
    }
    return report.ExitStatus();
}
