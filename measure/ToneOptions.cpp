/*
 * Turns the tone analysis's command-line options into fields of tone::Options. AddToneOptions
 * gives getopt_long the names with their codes, and ApplyToneOption takes a code back and picks
 * the field and its limits. NumberOption and CountOption parse the text and report a bad value as
 * a message, with "" for success, so a refused value leaves the setting as it was.
 */
#include "measure/ToneOptions.h"

#include "common/CommandLine.h"

#include <cmath>
#include <cstdio>

namespace
{
// Codes start at 256, above any single character, so they cannot collide with a command's short
// options in the same getopt_long loop.
enum ToneOption
{
    FREQUENCY_TOLERANCE = 256,
    FREQUENCY_TOLERANCE_HZ,
    MIN_LEVEL,
    MAX_THDN,
    MAX_GLITCHES,
    MAX_DROPOUTS,
    GLITCH_FACTOR,
    GLITCH_FLOOR,
    SILENCE,
    DROPOUT_LENGTH
};
} // namespace

// The defaults in brackets are plain text, not read from tone::Options, so a changed default has
// to be changed here too.
const char* const TONE_OPTIONS_HELP = R"(      --frequency-tolerance PERCENT
                              the frequency's threshold in percent (0.5)
      --frequency-tolerance-hz HZ
                              and in Hz (1); the larger one holds
      --min-level DBFS        the level's threshold (-40)
      --max-thdn DB           THD+N's threshold (-40)
      --max-glitches N        glitches allowed (0)
      --max-dropouts N        dropouts allowed (0)
      --glitch-factor X       a glitch is X times the noise's RMS off (8)
      --glitch-floor DBFS     and at least this far off (-70)
      --silence DBFS          the level under which a sample is silent (-60)
      --dropout-length MS     the shortest silence that is a dropout (1)
)";

void AddToneOptions(std::vector<option>& options)
{
    // With a null flag pointer getopt_long returns the entry's last member, the code that
    // ApplyToneOption switches on.
    options.insert(options.end(), {{"frequency-tolerance", required_argument, nullptr, FREQUENCY_TOLERANCE},
                                   {"frequency-tolerance-hz", required_argument, nullptr, FREQUENCY_TOLERANCE_HZ},
                                   {"min-level", required_argument, nullptr, MIN_LEVEL},
                                   {"max-thdn", required_argument, nullptr, MAX_THDN},
                                   {"max-glitches", required_argument, nullptr, MAX_GLITCHES},
                                   {"max-dropouts", required_argument, nullptr, MAX_DROPOUTS},
                                   {"glitch-factor", required_argument, nullptr, GLITCH_FACTOR},
                                   {"glitch-floor", required_argument, nullptr, GLITCH_FLOOR},
                                   {"silence", required_argument, nullptr, SILENCE},
                                   {"dropout-length", required_argument, nullptr, DROPOUT_LENGTH}});
}

// True means only that the code belongs here, even when its value was refused, so the caller has
// to look at `wrong` as well. For a foreign code `wrong` is left untouched.
bool ApplyToneOption(int code, const char* value, tone::Options& settings, std::string& wrong)
{
    switch (code)
    {
    case FREQUENCY_TOLERANCE:
        wrong = NumberOption("frequency-tolerance", value, 0.0, 100.0, settings.frequencyTolerancePercent);
        return true;
    case FREQUENCY_TOLERANCE_HZ:
        // The upper limit is the rate held in `settings` at this moment, so the outcome depends on
        // whether the rate was set before this option is applied.
        wrong = NumberOption("frequency-tolerance-hz", value, 0.0, settings.rateHz, settings.frequencyToleranceHz);
        return true;
    case MIN_LEVEL:
        wrong = NumberOption("min-level", value, -200.0, 10.0, settings.minLevelDbfs);
        return true;
    case MAX_THDN:
        wrong = NumberOption("max-thdn", value, -200.0, 100.0, settings.maxThdnDb);
        return true;
    case MAX_GLITCHES:
        wrong = CountOption("max-glitches", value, settings.maxGlitches);
        return true;
    case MAX_DROPOUTS:
        wrong = CountOption("max-dropouts", value, settings.maxDropouts);
        return true;
    case GLITCH_FACTOR:
        wrong = NumberOption("glitch-factor", value, 1.0, 1000.0, settings.glitchFactor);
        return true;
    case GLITCH_FLOOR:
        wrong = NumberOption("glitch-floor", value, -120.0, 6.0, settings.glitchFloorDbfs);
        return true;
    case SILENCE:
        wrong = NumberOption("silence", value, -120.0, 0.0, settings.silenceDbfs);
        return true;
    case DROPOUT_LENGTH:
        // At 48 kHz the lower limit of 0.02 ms is 0.96 frames, which the analysis rounds to one.
        wrong = NumberOption("dropout-length", value, 0.02, 10000.0, settings.dropoutMs);
        return true;
    default:
        return false;
    }
}

// Both limits are allowed values. `value` is written only after the text has passed, so a caller's
// default survives an error.
std::string NumberOption(const char* name, const char* text, double low, double high, double& value)
{
    double parsed = 0.0;
    if (!command_line::ParseNumber(text, parsed) || parsed < low || parsed > high)
    {
        char range[64];
        (void)std::snprintf(range, sizeof(range), "%g to %g", low, high);
        // Starting from a std::string makes each + join text; two bare literals could not be
        // added.
        return std::string("option '--") + name + "' needs a number from " + range + ", not '" + text + "'";
    }
    value = parsed;
    return "";
}

std::string CountOption(const char* name, const char* text, int64_t& value)
{
    long long parsed = 0;
    if (!command_line::ParseInteger(text, parsed) || parsed < 0)
    {
        return std::string("option '--") + name + "' needs a whole number of 0 or more, not '" + text + "'";
    }
    value = parsed;
    return "";
}
