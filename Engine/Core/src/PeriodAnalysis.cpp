// The period markers the tone and time machines play from, for every zone
// sample of an instrument (or one group) that lacks them: read from the
// sample's marker side file, or analysed now and stored there.
#include "Engine/Core/SamplerEngine.h"

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/String.h"
#include "Engine/Samples/SampleAnalysis.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleSideFiles.h"

#include <vector>

namespace zorvik {

namespace {

// One analysis inside its share of the call's bar: the analyser's own
// fraction moves the window's sub-position, scaled by the window's step.
class AnalysisShare final : public AnalysisProgress {
public:
    explicit AnalysisShare(ProgressWindow* window)
        : m_window(window)
    {
    }
    bool update(float fraction) override
    {
        if (!m_window)
            return false;
        return ProgressWindow::update(*m_window, nullptr, -1.0f, fraction, true, nullptr)
            || m_window->cancelled();
    }
    void markCancelled() override { }

private:
    ProgressWindow* m_window;
};

bool needsPeriodMarkers(const Zone& z, std::int32_t group)
{
    return z.sample && (group == -1 || z.groupIndex == group) && !z.sample->periodList().isAllocated();
}

} // namespace

bool SamplerEngine::analyzeSamples(std::int32_t slot, std::int32_t group, std::int32_t groupCount,
    std::int32_t groupIndex, ProgressWindow* progress)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return true;
    std::vector<Zone*> pending;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i)
        if (Zone* z = ins->zone(i); z && needsPeriodMarkers(*z, group))
            pending.push_back(z);
    if (pending.empty())
        return true; // nothing to build: the voices play on
    // The voices read the markers: they are written only while the audio side
    // is held off. When it cannot be, nothing is written and the caller
    // treats the analysis as not done.
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return false;

    const float n = static_cast<float>(pending.size());
    const float step = groupCount > 0 ? (1.0f / static_cast<float>(groupCount)) / n : 1.0f / n;
    const float base
        = groupCount > 0 ? static_cast<float>(groupIndex) / static_cast<float>(groupCount) : 0.0f;
    if (progress)
        progress->scale = step;

    AnalysisShare share(progress);
    for (std::size_t k = 0; k < pending.size(); ++k) {
        SampleData& sample = *pending[k]->sample;
        if (readSampleMarkerFile(sample))
            continue;
        String prefix;
        if (groupCount > 0)
            prefix.format("analyzing sample %d/%d (group %d / %d): <", static_cast<int>(k + 1),
                static_cast<int>(pending.size()), groupIndex + 1, groupCount);
        else
            prefix.format(
                "analyzing sample %d/%d: <", static_cast<int>(k + 1), static_cast<int>(pending.size()));
        String name;
        name.format("%s>", sample.path.fileItemPath().toDefaultText().c_str());
        if (progress
            && ProgressWindow::update(
                *progress, name.c_str(), base + step * static_cast<float>(k), 0.0f, true, prefix.c_str()))
            return false;
        detectPeriodMarkers(sample, progress ? &share : nullptr);
        // A cancelled analysis leaves no markers, and no side file is written
        // for it: the next switch analyses the sample again.
        if (progress && progress->cancelled())
            return false;
        writeSampleMarkerFile(sample);
    }
    return true;
}

} // namespace zorvik
