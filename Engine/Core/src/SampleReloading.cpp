// Loading zone samples again after a setting changed the form in which they
// are held: a group moved into or out of streaming from disk, a mode that
// needs the whole sample, or a new streaming buffer size.
//
// Both reloads first give every affected sample back to the pool with purge,
// so that the pool reads the file anew with the new parameters instead of
// handing out the old record, then load one zone at a time in the order the
// zones were visited. A zone whose sample cannot be had again is left without
// one (the loader has told the user); the other zones are loaded all the same
// and the result is -1.
#include "Engine/Core/SamplerEngine.h"

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/String.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SamplePool.h"

#include <vector>

namespace zorvik {

namespace {

struct ReloadEntry {
    Zone* zone;
    LocationPath path;
};

// Calls f for every zone of the multi that holds a sample.
template <class F> void forEachSampledZone(Multi& multi, F&& f)
{
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = multi.instrument(s);
        if (!ins)
            continue;
        for (std::int32_t i = 0; i < ins->zoneCount(); ++i)
            if (Zone* z = ins->zone(i); z && z->sample)
                f(*z);
    }
}

// Notes the zone's sample for the reload and gives it back to the pool with
// purge, so that the reload reads the file anew.
void releaseForReload(SamplePool& pool, Zone& z, std::vector<ReloadEntry>& reload)
{
    reload.push_back({&z, z.sample->path});
    pool.release(z.sample, true);
    z.sample = nullptr;
}

// The "reloading samples" window of a reload, unless it runs quietly. A
// cancel is not offered: every zone is loaded again.
class ReloadProgress {
public:
    explicit ReloadProgress(bool quiet)
    {
        if (!quiet)
            ProgressWindow::open(m_window, String("reloading samples"), false, String());
        m_shown = !quiet;
    }
    ~ReloadProgress()
    {
        if (m_shown)
            ProgressWindow::close(m_window);
    }
    ReloadProgress(const ReloadProgress&) = delete;
    ReloadProgress& operator=(const ReloadProgress&) = delete;

    /// Entry k (counted from 1) of n starts loading.
    void show(std::size_t k, std::size_t n, const LocationPath& path)
    {
        if (!m_shown)
            return;
        String name;
        name.format("%s", path.fileItemPath().toDefaultText().c_str());
        const float fraction = static_cast<float>(k) * (1.0f / static_cast<float>(n));
        ProgressWindow::update(m_window, name.c_str(), fraction, -1.0f, true, "loading: ");
    }

private:
    ProgressWindow m_window;
    bool m_shown = false;
};

// Sets the engine's reloading flag for the duration of a reload.
class ReloadingFlag {
public:
    explicit ReloadingFlag(std::atomic<std::uint8_t>& flag)
        : m_flag(flag)
    {
        m_flag.store(1, std::memory_order_relaxed);
    }
    ~ReloadingFlag() { m_flag.store(0, std::memory_order_relaxed); }
    ReloadingFlag(const ReloadingFlag&) = delete;
    ReloadingFlag& operator=(const ReloadingFlag&) = delete;

private:
    std::atomic<std::uint8_t>& m_flag;
};

} // namespace

std::int32_t SamplerEngine::reloadSamples(std::int32_t slot, std::int32_t group, bool quiet)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return -1;
    ReloadingFlag flag(m_reloadingSamples);
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return -1;

    std::vector<ReloadEntry> reload;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
        Zone* z = ins->zone(i);
        if (!z || z->groupIndex != group || !z->sample)
            continue;
        // Back to frames of the file; the load brings them to the engine rate.
        scaleLoops(z->loops, z->sample->loadRatio, true);
        releaseForReload(m_voicePool, *z, reload);
    }

    ReloadProgress progress(quiet);
    std::int32_t result = 0;
    for (std::size_t k = 0; k < reload.size(); ++k) {
        Zone& z = *reload[k].zone;
        const LocationPath& path = reload[k].path;
        const bool streaming = z.group && z.group->playback.playbackMode == kModeStreaming;
        const std::int32_t bufferSize = streaming ? ProgramSettings::streamingBufferSize() : 0;
        progress.show(k + 1, reload.size(), path);
        z.loadSample(path, path.folderPath(), m_voicePool, ProgramSettings::inflateSamplesTo32Bit(true),
            bufferSize, nullptr, true, false, 0, true);
        z.reserved0 = 0;
        if (!z.sample)
            result = -1;
    }
    return result;
}

std::int32_t SamplerEngine::reloadStreamingSamples(bool quiet)
{
    ReloadingFlag flag(m_reloadingSamples);
    // The activation calls this inside its own bracket; the guard only nests.
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return -1;

    std::vector<ReloadEntry> reload;
    forEachSampledZone(m_multi, [&](Zone& z) {
        if (z.group && z.group->playback.playbackMode == kModeStreaming)
            releaseForReload(m_voicePool, z, reload);
    });

    ReloadProgress progress(quiet);
    std::int32_t result = 0;
    for (std::size_t k = 0; k < reload.size(); ++k) {
        Zone& z = *reload[k].zone;
        progress.show(k + 1, reload.size(), reload[k].path);
        z.sample = m_voicePool.findOrLoad(reload[k].path, ProgramSettings::inflateSamplesTo32Bit(true),
            ProgramSettings::streamingBufferSize(), z.sampleStart, nullptr, true);
        if (z.sample)
            z.clampToSample();
        else
            result = -1;
    }
    return result;
}

std::int32_t SamplerEngine::reloadStreamedSample(const LocationPath& path)
{
    ReloadingFlag flag(m_reloadingSamples);
    std::vector<ReloadEntry> reload;
    forEachSampledZone(m_multi, [&](Zone& z) {
        if (!z.sample->preloaded || !z.sample->path.equals(path, true))
            return;
        // Back to the file's frames; the load brings them to the engine's rate.
        scaleLoops(z.loops, z.sample->loadRatio, true);
        releaseForReload(m_voicePool, z, reload);
    });
    for (const ReloadEntry& entry : reload) {
        // A zone whose load fails stays without a sample; the loader has told
        // the user, and the other zones are loaded all the same.
        entry.zone->loadSample(entry.path, entry.path.folderPath(), m_voicePool,
            ProgramSettings::inflateSamplesTo32Bit(true), ProgramSettings::streamingBufferSize(), nullptr,
            true, false, 0, true);
    }
    return 0;
}

} // namespace zorvik
