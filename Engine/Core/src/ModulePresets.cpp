// Applying a module preset to an instrument or to the selected groups: which
// groups and modulator slots receive it, the suspend bracket around each
// group's load, and the samples the group's new playback mode needs (loaded
// again for or after streaming, analysed for the grain modes, the old mode
// restored when the user cancels the analysis).
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/String.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"

#include <memory>
#include <new>

namespace zorvik {

namespace {

/// The slot of `group` that receives a modulator preset addressed to slot
/// `index` of the reference group; -1 when the group has none (or for a
/// preset of another module, index < 0: also -1, but the group is used).
std::int32_t presetTargetSlot(
    const Group& group, const Group& reference, std::int32_t index, bool internal, bool& skip)
{
    skip = false;
    if (index < 0)
        return -1;
    const std::int32_t limit = internal ? Group::kIntMods : Group::kExtMods;
    if (index >= limit) {
        skip = true;
        return -1;
    }
    if (&group == &reference)
        return index;
    const std::int32_t found = internal
        ? group.findInternalModulator(reference, index, reference.countMatchingEntries(index))
        : group.findExternalModulator(reference.extMods[index], reference.externalModulatorOrdinal(index));
    skip = found < 0 || found >= limit;
    return skip ? -1 : found;
}

bool isGrainMode(std::int32_t mode)
{
    return mode == kModeToneMachine || mode == kModeTimeMachine;
}

struct ProgressWindowDeleter {
    void operator()(ProgressWindow* window) const noexcept { delete window; } // closes it
};

} // namespace

std::int32_t SamplerEngine::applyModulePreset(
    std::int32_t slot, std::int32_t group, std::int32_t index, bool matchModulators, const LocationPath& path)
{
    Instrument* ins = m_multi.instrument(slot);
    const auto load = engineFileOperations().loadModulePreset;
    if (!ins || !load)
        return 0;
    markChanged(slot);
    if (group < 0)
        return load(*this, path, slot, -1, -1) == 0 ? 1 : 0;

    const Group* reference = ins->group(group);
    if (!reference)
        return 0;
    const std::int32_t n = ins->groupCount();
    std::int32_t selected = 0;
    for (std::int32_t i = 0; i < n; ++i)
        if (ins->group(i)->selectedForEdit)
            ++selected;

    std::int32_t result = 1;
    bool cancelled = false;
    std::int32_t analysed = 0;
    std::unique_ptr<ProgressWindow, ProgressWindowDeleter> window;
    for (std::int32_t p = 0; p < n; ++p) {
        // The reference group comes last: its slots are the pattern the
        // others are matched against, so it must not change before them.
        const std::int32_t gi = p == group ? n - 1 : (p == n - 1 ? group : p);
        Group& g = *ins->group(gi);
        if (!g.selectedForEdit)
            continue;
        bool skip = false;
        const std::int32_t target = presetTargetSlot(g, *reference, index, matchModulators, skip);
        if (skip)
            continue;

        const std::int32_t oldMode = g.playback.playbackMode;
        std::int32_t loaded;
        {
            ProcessingSuspension bracket(*this);
            loaded = bracket.ok() ? load(*this, path, slot, gi, target) : -1;
        }
        markVoicesChanged(slot, gi);
        if (loaded != 0) {
            result = 0;
            continue;
        }

        const std::int32_t newMode = g.playback.playbackMode;
        if ((oldMode == kModeStreaming) != (newMode == kModeStreaming))
            reloadSamples(slot, gi, isGrainMode(newMode) && !cancelled);
        if (isGrainMode(newMode) && !cancelled) {
            if (!window) {
                window.reset(new (std::nothrow) ProgressWindow());
                if (window)
                    ProgressWindow::open(*window, String("analyzing samples"), true, String());
            }
            if (!analyzeSamples(slot, gi, selected, analysed, window.get()))
                cancelled = true;
            ++analysed;
        }
        if (cancelled && newMode != oldMode) {
            // Only the mode goes back; the rest of the preset stays. When the
            // audio side cannot be held off the group keeps the preset's mode.
            {
                ProcessingSuspension bracket(*this);
                if (!bracket.ok()) {
                    result = 0;
                    continue;
                }
                g.playback.playbackMode = oldMode;
                bool changed = false;
                g.updatePlaybackEngine(&changed);
                g.updateAllModulators(changed);
                g.updateAllExtModulators(changed);
                g.updateFilter(changed);
                g.updateEffectParameters(&changed);
            }
            markVoicesChanged(slot, gi);
            if (oldMode == kModeStreaming)
                reloadSamples(slot, gi, false);
        }
    }
    return result;
}

} // namespace zorvik
