// Filter selection: the filter settings record, the slot a DSP object is
// built in, and the builders.
//
// A group's filter is chosen by one number, the filter setting (0 none, 1 to
// 18 the filter types), which maps by table to a module class (14 to 31).
// setFilterType brings the group's slot to that class (rebuilding only when
// the class changes) and hands the whole record to the built filter every
// time. The filter insert effect keeps two blocks, the active one and a
// spare that holds the previous filter until the next rebuild; it is served by
// createFilterByClass and syncWithParameters.
//
// Threads: main thread only, inside the engine's suspend bracket. Voices
// filter through their own copies (cloneInto), so releasing a group's previous
// object while voices play is safe.
//
// Failure: a build that cannot get its memory (or a class this build does
// not provide) reports false and leaves the slot empty with class number 0,
// so that a repeated request builds again instead of reporting success with
// no object. The filter insert effect keeps its previous filter active when a
// rebuild fails, and never hands settings to an empty block.
#pragma once

#include "Engine/Base/MemoryBlock.h"
#include "Engine/Dsp/VoiceFilter.h"
#include "gp/Relaxed.h"

#include <cstdint>
#include <cstring>

namespace zorvik {

/// The settings of one filter: a group's, or the one inside the filter insert
/// effect's record. Field order is that of the stored record. The defaults
/// are those of a new group.
struct FilterParameters {
    std::int32_t type = 0; ///< filter setting 0..18 (0 none)
    std::uint16_t version = 0; ///< version of the element the settings came from
    std::int32_t executionOrder = 0; ///< 1-based position in the voice chain
    bool bypass = false;
    float cutoff = 0.4f; ///< normalised 0..1
    float resonance = 0.0f; ///< normalised 0..1
    // The versatile filter's stages.
    float shiftB = 0.0f, shiftC = 0.0f;
    float resB = 0.0f, resC = 0.0f;
    float typeA = 0.0f, typeB = 0.0f, typeC = 0.0f;
    float bypA = 0.0f, bypB = 0.0f, bypC = 0.0f;
    float gain = 0.5f; ///< output gain, 0.5 = 0 dB
    /// Hold factor of the sample-and-hold filter: cycles of the corner
    /// frequency per hold period.
    float holdRate = 1.0f;
    // The equaliser bands: hertz, octaves, linear gain.
    float freq_1 = 250.0f, bandWidth_1 = 0.5f, gain_1 = 1.0f;
    float freq_2 = 1450.0f, bandWidth_2 = 0.5f, gain_2 = 1.0f;
    float freq_3 = 7500.0f, bandWidth_3 = 0.5f, gain_3 = 1.0f;
};

/// Filter settings with rules of their own outside this layer.
constexpr std::int32_t kSampleAndHoldFilterSetting = 14;
constexpr std::int32_t kVersatileFilterSetting = 15;

/// Highest filter setting.
constexpr int kFilterSettingCount = 19;

/// Module class of a filter setting (table, not arithmetic: settings 3 and 4
/// build classes 17 and 16); 0 for setting 0 and for anything outside 0..18.
int filterClassForSetting(int setting) noexcept;

/// An aligned block holding one DSP object built in place, and the object's
/// module class (0 when empty).
class DspModuleSlot : public AlignedMemoryBlock {
public:
    DspModuleSlot() noexcept = default;
    /// Frees the memory without running any destructor of the object in it
    /// (filters and effects own nothing).
    void release() noexcept { free(); }
    /// The filter in the slot, or null.
    VoiceFilter* filter() const noexcept { return static_cast<VoiceFilter*>(data()); }
    /// Makes the slot hold a copy of source (a filter or an insert effect:
    /// anything with objectSize and cloneInto) under the given module class.
    /// With `kept`, an empty slot takes over the block kept there when it is
    /// the copy's size (zero-filled, as a new block is) instead of asking for
    /// one; a kept block of another size stays where it is. When memory is
    /// short the slot is left empty with class 0 and false is returned.
    template <class Module>
    bool cloneFrom(const Module& source, std::int32_t sourceClass, DspModuleSlot* kept = nullptr) noexcept
    {
        const std::size_t size = source.objectSize();
        bool ready;
        if (kept && kept->data() && kept->size() == size && !isAllocated()) {
            takeFrom(*kept);
            std::memset(data(), 0, size); // what a copy leaves out reads 0
            ready = true;
        } else {
            ready = allocate(static_cast<std::uint32_t>(size), true) == kMemoryOk && data();
        }
        if (!ready || !source.cloneInto(data(), size)) {
            release();
            moduleClass = 0;
            return false;
        }
        moduleClass = sourceClass;
        return true;
    }

    std::int32_t moduleClass = 0;
};

/// Create routine of one filter class: allocates the object zero-filled in
/// block and constructs it there; 0, or the allocation's error code.
using FilterCreateRoutine = int (*)(AlignedMemoryBlock* block);

/// The create routine of a module class, or null when this build has no
/// filter of that class.
FilterCreateRoutine filterCreateRoutine(int moduleClass) noexcept;

// ---------------------------------------------------------------------------
// Group side: the seam the engine's Group fills. Group::setFilterType and the
// group's module builder call these with the group's own FilterParameters,
// its filter slot and its sample rate; Group::setSampleRate calls
// updateRate(rate) on slot.filter() when the slot holds one. Voices build a
// copy with slot.filter()->cloneInto(area, kMaxFilterObjectSize) at voice
// start and reset it; refreshes call copyFrom with slot.filter() as source when the module
// classes match.

/// Builds a filter of moduleClass in slot (0 empties it). changed reports
/// whether the slot's object was released or replaced. false for a class
/// outside 0 and 14..31, for a class not available and when memory is short;
/// in each case the slot is left empty with class number 0.
bool createDspModule(DspModuleSlot* slot, int moduleClass, bool* changed, float groupSampleRate) noexcept;

/// Brings slot to the class of params->type and applies params. false (and
/// nothing touched, changed not written) for a type outside 0..18; false
/// when the build fails.
bool setFilterType(
    const FilterParameters* params, DspModuleSlot* slot, bool* changed, float groupSampleRate) noexcept;

/// Hands the record to a built filter of the matching class.
void applyParameters(const FilterParameters* params, VoiceFilter* filter) noexcept;

// ---------------------------------------------------------------------------
// Filter insert effect side: the effect (built with the insert effects) keeps
// two aligned blocks and its sample rate; these are its filter selection.

/// Rebuilds the effect's filter in its active block when the class differs;
/// the previous filter moves to the spare block and stays allocated until the
/// next rebuild. A class outside 14..31 leaves the active block empty. When
/// the new filter cannot be built the previous one stays active and the
/// result is false.
bool createFilterByClass(
    AlignedMemoryBlock& active, AlignedMemoryBlock& spare, int moduleClass, float effectSampleRate) noexcept;

/// The hand-over of the filter insert effect's record, as plain values.
/// Returns false when the effect's filter could not be built.
bool syncFilterEffect(std::int32_t blockExecutionOrder, float blockOutLevel, bool blockBypass,
    const FilterParameters& filter, Relaxed<std::int32_t>& executionOrder, Relaxed<float>& outLevel,
    Relaxed<bool>& bypass, AlignedMemoryBlock& active, AlignedMemoryBlock& spare,
    float effectSampleRate) noexcept;

/// The same for any effect record with executionOrder, outLevel, bypass and
/// filter (a FilterParameters) and any effect with executionOrder, outLevel,
/// bypass, sampleRate, activeFilter and spareFilter.
template <class EffectParameters, class Effect>
bool syncWithParameters(const EffectParameters* block, Effect* effect) noexcept
{
    return syncFilterEffect(block->executionOrder, block->outLevel, block->bypass, block->filter,
        effect->executionOrder, effect->outLevel, effect->bypass, effect->activeFilter, effect->spareFilter,
        effect->sampleRate);
}

} // namespace zorvik
