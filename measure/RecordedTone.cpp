#include "measure/RecordedTone.h"

#include "measure/Report.h"

#include <cstdio>
#include <span>

void AnalyseRecordedTone(const std::vector<int16_t>& samples, const tone::Options& options, const std::string& plotPath,
                         CReport& report)
{
    tone::Figures figures;
    std::string error;
    if (!tone::Analyse(std::span<const int16_t>(samples.data(), samples.size()), options, figures, error))
    {
        // The onset was found, so a failed analysis is a failed path, not a command that cannot run.
        report.Check("tone.analysis", "tone analysis", 0.0, "", error, "a tone to analyse", false);
        return;
    }
    tone::AddToReport(figures, options, report);
    if (!plotPath.empty())
    {
        std::string message;
        if (tone::WritePlot(samples, figures, options, plotPath, message) != tone::PlotResult::WRITTEN)
        {
            (void)std::fprintf(stderr, "loopcheck-measure path: %s\n", message.c_str());
        }
    }
}
