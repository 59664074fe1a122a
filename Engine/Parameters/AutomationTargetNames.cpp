/*
 * Builds the display text of an automation object from its target id, its level and, for modulator
 * targets, its slot. targetName picks a printf format from the group or the instrument table, then
 * fills in the curve's name, preceded by a slot name where the format has room for one. Results
 * that have to be composed go into static buffers, so a caller must use or copy such a text before
 * the next call of the same function, and calls must not overlap between threads.
 */
#include "Engine/Parameters/AutomationObject.h"

#include <cstdio>

namespace zorvik {

namespace {

// The slot-name buffers are separate from g_targetName because targetName passes a slot name as an
// argument while it writes the full text; snprintf must not read from the buffer it fills.
char g_targetName[64];
char g_internalModulatorName[48];
char g_externalModulationName[32];

constexpr const char* kInternalLong[8] = {"volume envelope", "filter envelope", "volume LFO", "pan LFO",
    "pitch LFO", "filter LFO", "free envelope", "glide"};
// Names repeat here because the format around them already gives the modulator's kind: slot 0 in
// an AHDSR format and slot 2 in an LFO format both read "volume", as in "LFO (volume) -> ...".
constexpr const char* kInternalShort[8]
    = {"volume", "filter", "volume", "pan", "pitch", "filter", "free", "pitch"};
constexpr const char* kExternal[10]
    = {"pitchbend", "vel -> volume", "vel -> cutoff", "key -> cutoff", "key -> vol-lfo freq",
        "key -> pan-lfo freq", "key -> pitch-lfo freq", "key -> filter-lfo freq", "microtuning", "modwheel"};

// The number of %s in a form has to agree with the arguments targetName passes: two for group
// modulator families (slot name, then parameter name), at most one for the rest. A second %s in a
// one-argument form would be undefined behaviour.
struct Form {
    const char* longForm;
    const char* shortForm;
};

// The forms of group targets; null where a group has no such target.
Form groupForm(std::int32_t id) noexcept
{
    switch (automationFamily(id)) {
    case AutomationFamily::kFilter:
        return {"group filter -> %s", "GFilt->%s"};
    case AutomationFamily::kPlayback:
        return {"grain -> %s", "Gra->%s"};
    case AutomationFamily::kDistortion:
        return {"group dist. -> %s", "GDist->%s"};
    case AutomationFamily::kLoFi:
        return {"group lowfi. -> %s", "GLoFi->%s"};
    case AutomationFamily::kStereo:
        return {"group st.enh. -> %s", "GSter->%s"};
    case AutomationFamily::kInverter:
        return {"group inv. -> %s", "GInv->%s"};
    case AutomationFamily::kShaper:
        return {"group satur. -> %s", "GSat->%s"};
    case AutomationFamily::kCompressor:
        return {"group comp. -> %s", "GComp->%s"};
    case AutomationFamily::kSendLevel: {
        static constexpr Form sends[5] = {{"group chorus send", "GChoSnd"}, {"group flanger send", "GFlaSnd"},
            {"group phaser send", "GPhaSnd"}, {"group reverb send", "GRevSnd"},
            {"group delay send", "GDelSnd"}};
        // The send-level family must cover exactly ids 109 to 113, in the order of this array: id
        // 112 gives index 3, the reverb send. An id outside that span would read past the array.
        return sends[id - 109];
    }
    case AutomationFamily::kLevel:
        return {"group %s", "G %s"};
    case AutomationFamily::kEnvelopeAhdsr:
        return {"ahdsr env (%s) -> %s", "ahdsr(%s)->%s"};
    case AutomationFamily::kEnvelopeDbd:
        return {"dbd env (%s) -> %s", "dbd(%s)->%s"};
    case AutomationFamily::kGlide:
        return {"glide (%s) -> %s", "glide(%s)->%s"};
    case AutomationFamily::kLfo:
        return {"LFO (%s) -> %s", "LFO(%s)->%s"};
    case AutomationFamily::kEnvelopeFollower:
        return {"env.follow (%s) -> %s", "EnvF(%s)->%s"};
    case AutomationFamily::kIntMod:
    case AutomationFamily::kExtMod:
        return {"modulator (%s) -> %s", "Mod(%s)->%s"};
    default:
        return {nullptr, nullptr};
    }
}

// Modulator families have no instrument form, so they fall to the default and targetName returns
// an empty string for them when groupIndex is negative.
Form instrumentForm(std::int32_t id) noexcept
{
    switch (automationFamily(id)) {
    case AutomationFamily::kFilter:
        return {"inst. filter -> %s", "IFilt->%s"};
    case AutomationFamily::kDistortion:
        return {"inst. dist. -> %s", "IDist->%s"};
    case AutomationFamily::kLoFi:
        return {"inst. lowfi. -> %s", "ILoFi->%s"};
    case AutomationFamily::kStereo:
        return {"inst. st.enh. -> %s", "ISter->%s"};
    case AutomationFamily::kInverter:
        return {"inst. inv. -> %s", "IInv->%s"};
    case AutomationFamily::kShaper:
        return {"inst. satur. -> %s", "ISat->%s"};
    case AutomationFamily::kCompressor:
        return {"inst. comp. -> %s", "IComp->%s"};
    case AutomationFamily::kChorus:
        return {"chorus -> %s", "Cho->%s"};
    case AutomationFamily::kFlanger:
        return {"flanger -> %s", "Flan->%s"};
    case AutomationFamily::kPhaser:
        return {"phaser -> %s", "Pha->%s"};
    case AutomationFamily::kReverb:
        return {"reverb -> %s", "Rev->%s"};
    case AutomationFamily::kDelay:
        return {"delay -> %s", "Del->%s"};
    case AutomationFamily::kSendLevel: {
        static constexpr Form sends[5] = {{"inst. chorus send", "IChoSnd"}, {"inst. flanger send", "IFlaSnd"},
            {"inst. phaser send", "IPhaSnd"}, {"inst. reverb send", "IRevSnd"},
            {"inst. delay send", "IDelSnd"}};
        return sends[id - 109];
    }
    case AutomationFamily::kLevel:
        return {"inst. %s", "Inst %s"};
    default:
        return {nullptr, nullptr};
    }
}

} // namespace

const char* internalModulatorName(std::int32_t slot, bool longForm, std::int32_t productVariant) noexcept
{
    if (productVariant == 4) {
        if (slot < 0 || slot > 7)
            return "n/a";
        return longForm ? kInternalLong[slot] : kInternalShort[slot];
    }
    // Outside variant 4 slots are numbered from 1 for display, so slot 0 reads "#1", and no range
    // check applies.
    std::snprintf(g_internalModulatorName, sizeof g_internalModulatorName, "#%d", static_cast<int>(slot) + 1);
    return g_internalModulatorName;
}

const char* externalModulationName(std::int32_t slot, std::int32_t productVariant) noexcept
{
    if (productVariant == 4)
        return slot >= 0 && slot <= 9 ? kExternal[slot] : "n/a";
    std::snprintf(
        g_externalModulationName, sizeof g_externalModulationName, "#%d", static_cast<int>(slot) + 1);
    return g_externalModulationName;
}

const char* AutomationObject::targetName(bool longForm, std::int32_t productVariant) const noexcept
{
    const std::int32_t id = targetId();
    const Form form = groupIndex >= 0 ? groupForm(id) : instrumentForm(id);
    const char* format = longForm ? form.longForm : form.shortForm;
    // Cleared before the early returns, so a target without a form or without a slot yields "" and
    // not the text of the previous call.
    g_targetName[0] = '\0';
    if (!format)
        return g_targetName;
    const char* p = curve.name ? curve.name : "";
    const AutomationFamily f = automationFamily(id);
    // This test must select exactly the group families whose forms hold two %s. If a family got a
    // two-part form but failed the test, the second %s would have no argument.
    if (groupIndex >= 0 && (familyUsesInternalModulator(f) || f == AutomationFamily::kExtMod)) {
        if (modulatorIndex < 0)
            return g_targetName;
        // Internal modulators always take the long slot name, even in a short text: their format
        // says only "Mod", so "volume" alone could not tell the envelope from the LFO.
        const char* slotName = f == AutomationFamily::kExtMod
            ? externalModulationName(modulatorIndex, productVariant)
            : f == AutomationFamily::kIntMod ? internalModulatorName(modulatorIndex, true, productVariant)
                                             : internalModulatorName(modulatorIndex, false, productVariant);
        std::snprintf(g_targetName, sizeof g_targetName, format, slotName, p);
    } else {
        // Send forms contain no %s; the surplus argument is then ignored, as printf allows. Text
        // beyond 63 characters is cut, with the terminator kept.
        std::snprintf(g_targetName, sizeof g_targetName, format, p);
    }
    return g_targetName;
}

} // namespace zorvik
