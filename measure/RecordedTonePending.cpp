#include "measure/RecordedTone.h"

// Stands in for the analysis library's definition until it is linked: no figures.
void AnalyseRecordedTone(const std::vector<int16_t>& /*samples*/, double /*frequencyHz*/, CReport& /*report*/) {}
