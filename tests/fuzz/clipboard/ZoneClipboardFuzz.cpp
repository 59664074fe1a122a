// A clipboard block written by another process, pasted as zones: whatever the
// bytes, paste answers without reading outside the block, and what it accepts
// copies back to a block of the size its counts give; and every record,
// applied to a zone as the mapping panel pastes it, leaves the zone inside
// its sample with keys, velocities and floats in range.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ZoneClipboard.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Samples/SampleData.h"
#include "application/panels/mapping/MappingForm.h"
#include "oslayer/ui/Clipboard.h"

#include <cmath>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zorvik;
    // The block is copied so that reads past its end are caught.
    oslayer::ui::inprocess::put(ZoneClipboard::format(), std::vector<unsigned char>(data, data + size));
    ZoneClipboard clip;
    if (!clip.paste(nullptr))
        return 0;
    const std::vector<unsigned char> back = clip.encode();
    if (back.size() != 32 + 556 * clip.records().size() + 8 * clip.extras().size())
        std::abort();
    for (std::size_t i = 0; i < clip.records().size(); ++i) {
        ZoneClipboardFields z;
        if (!clip.zoneAt(i, z) || z.location.size() >= ZoneRecord::kLocationSize)
            std::abort();
    }
    ZoneClipboard again;
    if (!again.decode(back.data(), back.size()) || again.encode() != back)
        std::abort();

    // One engine for the whole run; its zone plays a sample of 1,000 frames.
    struct Target {
        SampleData sample;
        SamplerEngine engine;
        Zone* zone = nullptr;
        Target()
        {
            if (!engineHeapExists())
                createEngineHeap();
            sample.allocate(1, 16, 48000.0f, 1000);
            Instrument* ins = engine.multi().createSlot(0, 48000.0f, 0.0f, &engine.voicePool(), 0);
            zone = ins->addZone(0);
            zone->sample = &sample;
        }
    };
    static Target* t = new Target;
    const std::int32_t frames = t->sample.frames;
    for (std::size_t i = 0; i < clip.records().size() && i < 8; ++i) {
        t->zone->init();
        t->zone->sample = &t->sample;
        MappingForm::applyClipboardRecord(t->engine, 0, 0, clip.records(), clip.extras(), i);
        const Zone& z = *t->zone;
        if (z.lowKey > z.highKey || z.highKey > 127 || z.rootKey > 127 || z.lowVelocity > z.highVelocity
            || z.highVelocity > 127)
            std::abort();
        if (!std::isfinite(z.zoneVolume) || !std::isfinite(z.zonePan) || !std::isfinite(z.zoneTune))
            std::abort();
        if (z.sampleStart < 0 || z.sampleStart > frames)
            std::abort();
        for (std::int32_t m = 0; m < z.sliceMarkers.count(); ++m)
            if (z.sliceMarkers.position(m) < 0 || z.sliceMarkers.position(m) > frames)
                std::abort();
        for (const ZoneLoop& l : z.loops)
            if (l.isActive() && (l.loopStart < 0 || l.loopStart + l.loopLength > frames))
                std::abort();
    }
    return 0;
}
