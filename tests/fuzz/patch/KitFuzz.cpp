// Drum kit text from hostile files, parsed and built into an engine: slot
// attributes of any value, samples that cannot be found, broken structure.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/KitBuilder.h"
#include "Engine/Patch/PatchLoader.h"
#include "fuzz/FuzzBytes.h"
#include "oslayer/ui/Alert.h"

#include <cmath>
#include <cstdint>
#include <string_view>

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A static initialiser runs once per process, so the setup is not repeated for later inputs.
    static const bool ready = [] {
        createEngineHeap();
        installPatchFileSupport();
        oslayer::ui::headless::setEcho(false);
        return true;
    }();
    (void)ready;
    SamplerEngine engine;
    PatchLoader loader;
    loader.reportErrors = false;
    KitBuilder builder(engine, loader);
    // Must be the slot that is looked up after loading, or the checks below would see nothing of
    // the kit.
    builder.targetSlot = 2;
    builder.kitFolder.fromText(String("/nonexistent/kits"), LocationPath::kSlash);
    builder.kitName = "Fuzz";
    // The old-version question answered OK, so old kits build as well.
    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Ok);
    // The result is not looked at: whatever was built before a failure has to pass the same checks
    // as a complete kit.
    loader.loadPlainText(std::string_view(reinterpret_cast<const char*>(data), size), &builder);
    // A kit that never asks leaves the answer unused; the reset keeps it from reaching the next
    // input.
    oslayer::ui::headless::reset();
    // No instrument in the slot is a valid outcome and ends the run quietly.
    if (const Instrument* ins = engine.multi().instrument(2)) {
        for (std::int32_t g = 0; g < ins->groupCount(); ++g) {
            const Group& group = *ins->group(g);
            // The finite tests are needed beside the ranges: an infinite attack would pass ">= 0"
            // alone.
            fuzzing::check(std::isfinite(group.playPosOffset.offset));
            for (const InternalModulatorSlot& m : group.intMods)
                fuzzing::check(std::isfinite(m.envelope.attack) && m.envelope.attack >= 0.0f
                    && std::isfinite(m.envelope.breakLevel) && m.envelope.breakLevel >= -1.0f
                    && m.envelope.breakLevel <= 1.0f);
            // A voice group of -1 is accepted as well as the indices below kVoiceGroups; the MIDI
            // channel may be 0 to 16, both ends included.
            fuzzing::check(group.voiceGroup >= -1 && group.voiceGroup < kVoiceGroups);
            fuzzing::check(group.midiChannel >= 0 && group.midiChannel <= 16);
        }
    }
    return 0;
}
