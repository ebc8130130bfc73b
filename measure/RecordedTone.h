#ifndef MEASURE_RECORDEDTONE_H
#define MEASURE_RECORDEDTONE_H

#include <cstdint>
#include <vector>

class CReport;

// The analysis of a recorded test tone, its figures added to the report. `samples`: S16 mono at
// 48 kHz from the tone's first frame on; `frequencyHz`: the tone played. `path` calls it once it
// has found the tone in the capture file; the analysis library defines it.
void AnalyseRecordedTone(const std::vector<int16_t>& samples, double frequencyHz, CReport& report);

#endif // MEASURE_RECORDEDTONE_H
