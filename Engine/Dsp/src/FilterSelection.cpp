/*
 * Maps a patch's filter setting to a module class, constructs the matching filter in place and
 * copies the patch parameters onto it. A module slot goes through setFilterType and
 * createDspModule, which release the old filter before building the new one. An effect goes
 * through syncFilterEffect and createFilterByClass, which build in a spare block and swap it in,
 * so a failed build keeps the old filter. Both paths meet in buildFilter and applyParameters.
 */
#include "Engine/Dsp/FilterSelection.h"

#include "Engine/Dsp/CharacterFilters.h"

#include <cmath>
#include <new>

namespace zorvik {

namespace {

// Indexed by setting. An entry missing at the end would be zero-initialised and so select no
// filter.
constexpr int kClassBySetting[kFilterSettingCount] = {
    0, // none
    kLp1Pole, kHp1Pole, kLp2Pole, kHp2Pole, kBp2Pole, // 1..5
    kLp4Pole, kHp4Pole, kBp4Pole, kBr4Pole, kLp6Pole, // 6..10
    kPhaserFilter, kVowelA, kVowelB, kSampleAndHold, kVersatile, // 11..15
    kEq1Band, kEq2Band, kEq3Band, // 16..18
};

template <class Filter> int createFilter(AlignedMemoryBlock* block)
{
    int result = block->allocate(sizeof(Filter), true);
    if (result != kMemoryOk)
        return result;
    // An allocation can report success and still leave no data, so buildFilter tests data() again.
    if (block->data())
        new (block->data()) Filter();
    return kMemoryOk;
}

// Classes 14..31.
constexpr FilterCreateRoutine kCreateRoutines[18] = {
    createFilter<Lp1PoleFilter>, // 14
    createFilter<Hp1PoleFilter>, // 15
    createFilter<Hp2PoleFilter>, // 16
    createFilter<Lp2PoleFilter>, // 17
    createFilter<Bp2PoleFilter>, // 18
    createFilter<Bp4PoleFilter>, // 19
    createFilter<Br4PoleFilter>, // 20
    createFilter<Lp4PoleFilter>, // 21
    createFilter<Hp4PoleFilter>, // 22
    createFilter<PhaserFilter>, // 23
    createFilter<VowelAFilter>, // 24
    createFilter<VowelBFilter>, // 25
    createFilter<SampleAndHoldFilter>, // 26
    createFilter<VersatileFilter>, // 27
    createFilter<Lp6PoleFilter>, // 28
    createFilter<Eq1BandFilter>, // 29
    createFilter<Eq2BandFilter>, // 30
    createFilter<Eq3BandFilter>, // 31
};

bool isFilterClass(int moduleClass)
{
    // The bounds must match kCreateRoutines: class 14 is index 0 and class 31 is index 17, the
    // last of its 18 entries.
    return moduleClass >= 14 && moduleClass <= 31;
}

// Builds a filter of moduleClass into an empty block and sets it up for the
// rate; false (block left empty) when that is not possible.
bool buildFilter(AlignedMemoryBlock& block, int moduleClass, float sampleRate)
{
    FilterCreateRoutine create = filterCreateRoutine(moduleClass);
    if (!create || create(&block) != kMemoryOk || !block.data()) {
        block.free();
        return false;
    }
    auto* filter = static_cast<VoiceFilter*>(block.data());
    // Must come before any design: for the four-pole filters this call also fills the prototype
    // sections that design() reads.
    filter->setSampleRate(sampleRate);
    // createFilterByClass and syncFilterEffect compare this tag to decide whether an existing
    // filter fits.
    filter->moduleClass = moduleClass;
    return true;
}

} // namespace

int filterClassForSetting(int setting) noexcept
{
    if (setting < 0 || setting >= kFilterSettingCount)
        return 0;
    return kClassBySetting[setting];
}

FilterCreateRoutine filterCreateRoutine(int moduleClass) noexcept
{
    if (!isFilterClass(moduleClass))
        return nullptr;
    return kCreateRoutines[moduleClass - 14];
}

bool createDspModule(DspModuleSlot* slot, int moduleClass, bool* changed, float groupSampleRate) noexcept
{
    *changed = false;
    // A filter of the same class is kept as it is, and groupSampleRate is not applied to it.
    if (moduleClass == slot->moduleClass)
        return true;
    slot->moduleClass = moduleClass;
    if (slot->isAllocated()) {
        *changed = true;
        // The old filter goes first, so if the build below fails the slot ends up empty and
        // *changed stays true.
        slot->release();
    }
    if (moduleClass == 0)
        return true;
    if (!isFilterClass(moduleClass) || !buildFilter(*slot, moduleClass, groupSampleRate)) {
        // Recording the class of a failed build would make the next request
        // for it report success with an empty slot.
        slot->moduleClass = 0;
        return false;
    }
    *changed = true;
    return true;
}

bool setFilterType(
    const FilterParameters* params, DspModuleSlot* slot, bool* changed, float groupSampleRate) noexcept
{
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295. This return
    // comes before *changed is written.
    if (static_cast<std::uint32_t>(params->type) >= static_cast<std::uint32_t>(kFilterSettingCount))
        return false;
    if (!createDspModule(slot, filterClassForSetting(params->type), changed, groupSampleRate))
        return false;
    if (VoiceFilter* filter = slot->filter())
        applyParameters(params, filter);
    return true;
}

void applyParameters(const FilterParameters* params, VoiceFilter* filter) noexcept
{
    switch (params->type) {
    // The equaliser settings 16, 17 and 18 use one, two and three bands; type 17, for example,
    // sets bands 0 and 1 and skips band 2.
    case 18:
    case 17:
    case 16:
        filter->setBand(0, params->freq_1, params->bandWidth_1, params->gain_1);
        if (params->type >= 17)
            filter->setBand(1, params->freq_2, params->bandWidth_2, params->gain_2);
        if (params->type == 18)
            filter->setBand(2, params->freq_3, params->bandWidth_3, params->gain_3);
        break;
    default:
        if (params->type == kSampleAndHoldFilterSetting)
            filter->setHoldFactor(params->holdRate);
        filter->setCutoffResonance(params->cutoff, params->resonance);
        if (params->type == kVersatileFilterSetting)
            filter->applyStageParameters(*params);
        break;
    }
    filter->executionOrder = params->executionOrder;
    filter->bypass = params->bypass;
}

// With a filter in active, the new one is built in the emptied spare and swapped in, leaving the
// old one in spare until a later change frees it. With active empty, the first swap parks spare's
// content in active, so spare is empty for buildFilter, and the last swap puts that content back.
// A moduleClass of 0 builds nothing, so active ends up empty.
bool createFilterByClass(
    AlignedMemoryBlock& active, AlignedMemoryBlock& spare, int moduleClass, float effectSampleRate) noexcept
{
    bool swappedEmpty = false;
    if (active.isAllocated()) {
        if (static_cast<const VoiceFilter*>(active.data())->moduleClass == moduleClass)
            return true;
        spare.free();
    } else {
        active.swap(spare);
        swappedEmpty = true;
    }
    if (isFilterClass(moduleClass)) {
        if (!buildFilter(spare, moduleClass, effectSampleRate)) {
            // Keep what was active before.
            if (swappedEmpty)
                active.swap(spare);
            return false;
        }
    }
    active.swap(spare);
    return true;
}

bool syncFilterEffect(std::int32_t blockExecutionOrder, float blockOutLevel, bool blockBypass,
    const FilterParameters& filter, Relaxed<std::int32_t>& executionOrder, Relaxed<float>& outLevel,
    Relaxed<bool>& bypass, AlignedMemoryBlock& active, AlignedMemoryBlock& spare,
    float effectSampleRate) noexcept
{
    std::int32_t order = blockExecutionOrder;
    // No filter type, or one outside the table (damaged patch input): the
    // effect is off.
    if ((filter.type < 1 || filter.type >= kFilterSettingCount) && order > 0)
        order = 0;
    executionOrder = order;
    outLevel = std::isfinite(blockOutLevel) ? blockOutLevel : 1.0f;
    bypass = blockBypass;
    // An effect that is off leaves both blocks alone, so its filter can be reused if the same
    // class returns.
    if (order <= 0)
        return true;
    const int moduleClass = filterClassForSetting(filter.type);
    const bool built = createFilterByClass(active, spare, moduleClass, effectSampleRate);
    auto* current = static_cast<VoiceFilter*>(active.data());
    // After a failed build active may still hold a filter of the former class, which must not
    // receive parameters meant for another type.
    if (current && current->moduleClass == moduleClass)
        applyParameters(&filter, current);
    return built;
}

} // namespace zorvik
