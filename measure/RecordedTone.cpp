#include "measure/RecordedTone.h"

#include "measure/Report.h"
#include "measure/analysis/ToneAnalysis.h"

#include <span>
#include <string>

void AnalyseRecordedTone(const std::vector<int16_t>& samples, double frequencyHz, CReport& report)
{
    tone::Options options;
    options.expectedHz = frequencyHz;
    tone::Figures figures;
    std::string error;
    if (!tone::Analyse(std::span<const int16_t>(samples.data(), samples.size()), options, figures, error))
    {
        // The onset was found, so a failed analysis is a failed path, not a command that cannot run.
        report.Check("tone.analysis", "tone analysis", 0.0, "", error, "a tone to analyse", false);
        return;
    }
    tone::AddToReport(figures, options, report);
}
