// The element handler that builds an instrument from a drum kit document: one
// group per SampleSlot and one zone per Sample inside it. Every zone of a slot
// shares the slot's key range and root key; the slot's attributes become the
// group's envelopes, insert effects, modulation and play settings.
//
// Like the instrument builder it only runs in the loader's second pass, so an
// occupied slot is cleared only for a kit that parsed. A kit of a version the
// user refuses to import leaves the slot as it was (refused() is then true).
// Main thread, inside the loader's parse.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Patch/PatchElements.h"

#include <cstdint>
#include <string>

namespace zorvik {

class Group;
class Instrument;
class PatchLoader;
class SamplerEngine;

class KitBuilder : public PatchElementHandler {
public:
    /// Kits older than this version ask before they are imported.
    static constexpr std::uint16_t kOldestVersion = 0x0303;

    KitBuilder(SamplerEngine& engine, PatchLoader& loader);

    // What the caller sets before the load.
    /// Slot the load was asked for; -1 fills slot 0.
    std::int32_t targetSlot = -1;
    /// The kit's folder and its file name without extension: relative sample
    /// files are looked up in "<folder>/<name> Samples".
    LocationPath kitFolder;
    std::string kitName;

    // Results.
    /// The slot the last kit filled; -1 when none.
    std::int32_t lastSlot() const { return m_lastSlot; }
    /// True when the user declined to import a kit of an old version.
    bool refused() const { return m_refused; }
    /// True once a kit element was met (plain text of another kind builds nothing).
    bool kitSeen() const { return m_kitSeen; }

    void beginKit(
        std::string_view name, bool hasVolume, std::string_view volume, std::uint16_t version) override;
    void beginKitSlot(std::int32_t index, const ValueList& attributes) override;
    void kitSample(std::string_view file, std::string_view lowVelo, std::string_view highVelo,
        std::string_view layerVolume) override;
    void endKitSlot() override;
    void endKit() override;

    /// What a slot's attributes set for its samples; reset at every slot.
    struct SlotSettings {
        std::int32_t lowKey = 60;
        std::int32_t highKey = 60;
        std::int32_t rootKey = 60;
        bool resetLoops = false;
        bool shortRelease = false;
        float volumeFactor = 1.0f;
        float pan = 0.5f;
        float pitch = 1.0f;
        std::int32_t sampleStart = 0;
        bool snapSampleStart = false;
        std::int32_t fxStart = 0;
        std::int32_t fxLength = 0;
        std::int32_t fxCount = 0;
        bool snapLoopOffset = false;
    };
    const SlotSettings& slotSettings() const { return m_slot; }

    /// The slot attributes onto a new group, then the clean-up pass (effect
    /// order, routes that cannot work, fx loop values).
    void applySlotSettings(Group& group, const ValueList& attributes);
    /// External slot n (0..5) routed by a kit destination code.
    static void setModulationSlot(Group& group, std::int32_t n, std::int32_t code);

    /// Envelope time of a kit value: m * (v / 128)^3.2, 0 for v <= 0.
    static float kitTime(double maximum, std::int32_t v);
    /// Level of a kit value: log2(v) / 3 within -1..1 (v <= 0 gives -1).
    static float kitLevel(double v);

private:
    bool cancelled() const;

    SamplerEngine& m_engine;
    PatchLoader& m_loader;
    Instrument* m_instrument = nullptr;
    Group* m_group = nullptr;
    std::int32_t m_loadedSlot = -1;
    std::int32_t m_lastSlot = -1;
    std::uint16_t m_version = 0;
    bool m_channelsDiffer = false;
    std::int32_t m_lastMidiChannel = -1;
    bool m_firstSample = true;
    bool m_refused = false;
    bool m_kitSeen = false;
    SlotSettings m_slot;
};

} // namespace zorvik
