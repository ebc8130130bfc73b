#ifndef MEASURE_RECORDEDTONE_H
#define MEASURE_RECORDEDTONE_H

#include "measure/analysis/ToneAnalysis.h"

#include <cstdint>
#include <string>
#include <vector>

class CReport;

// The analysis of a recorded test tone, its figures added to the report. `samples`: S16 mono at
// 48 kHz, the whole capture file; `options`: the tone played and the thresholds; `plotPath`: a
// picture to draw, or "". `path` calls it once it has found the tone in the capture file.
void AnalyseRecordedTone(const std::vector<int16_t>& samples, const tone::Options& options, const std::string& plotPath,
                         CReport& report);

#endif // MEASURE_RECORDEDTONE_H
