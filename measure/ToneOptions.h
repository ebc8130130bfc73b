#ifndef MEASURE_TONEOPTIONS_H
#define MEASURE_TONEOPTIONS_H

#include "measure/analysis/ToneAnalysis.h"

#include <getopt.h>

#include <string>
#include <vector>

// The options that set the tone analysis's thresholds and its detection, which `analyse` and
// `path` share: --frequency-tolerance, --frequency-tolerance-hz, --min-level, --max-thdn,
// --max-glitches, --max-dropouts, --glitch-factor, --glitch-floor, --silence, --dropout-length.

// Their lines in a command's --help.
extern const char* const TONE_OPTIONS_HELP;

// Their getopt_long entries, appended to `options` (before its terminating entry is added).
void AddToneOptions(std::vector<option>& options);

// Applies option `code` with its value to `settings`. False when `code` is none of them; else
// true, with `wrong` "" or what is wrong with the value.
bool ApplyToneOption(int code, const char* value, tone::Options& settings, std::string& wrong);

// `name`'s value as a number in [low, high] into `value`; "" or what is wrong.
std::string NumberOption(const char* name, const char* text, double low, double high, double& value);
// `name`'s value as a whole number of 0 or more; "" or what is wrong.
std::string CountOption(const char* name, const char* text, int64_t& value);

#endif // MEASURE_TONEOPTIONS_H
