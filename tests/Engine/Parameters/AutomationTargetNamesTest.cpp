/*
 * Checks the text that automation targets are shown under, in a long and a short form. A helper
 * fills a bare automation object with target, group and modulator numbers and asks it for its
 * name, and a table of cases compares both forms. A second test asks for the modulator slot names
 * directly; these are the same words and numbers that stand in parentheses in the target names.
 */
#include "Engine/Parameters/AutomationTable.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik {
namespace {

std::string name(
    std::int32_t target, std::int32_t group, std::int32_t mod, bool longForm, std::int32_t variant = 0)
{
    // Built directly: the table refuses some of these pairings (a send level
    // of the instrument), but every pairing has its name.
    FilterAutomation o;
    // The target number enters through the curve, which keeps it as its descriptor index, so no
    // separate target is set here.
    o.curve.setFromDescriptor(target);
    o.groupIndex = group;
    o.modulatorIndex = mod;
    return o.targetName(longForm, variant);
}

TEST(AutomationTargetNames, LongAndShortForms)
{
    // Group -1 selects the instrument wording where a name tells the two apart; the group number
    // itself is not shown, so group 3 still reads "GDelSnd". Modulator indices count from 0 but
    // are shown from 1: modulator 2 reads "#3". With variant 4 the slot's word replaces the
    // number, so modulator 5 reads "filter".
    const struct {
        std::int32_t target, group, mod, variant;
        const char* longForm;
        const char* shortForm;
    } cases[] = {
        {2, 0, 0, 0, "group filter -> Cutoff", "GFilt->Cutoff"},
        {2, -1, 0, 0, "inst. filter -> Cutoff", "IFilt->Cutoff"},
        {125, 0, 2, 0, "ahdsr env (#3) -> Decay", "ahdsr(#3)->Decay"},
        {153, 0, 0, 4, "modulator (volume envelope) -> Freq.", "Mod(volume envelope)->Freq."},
        {153, 0, 0, 0, "modulator (#1) -> Freq.", "Mod(#1)->Freq."},
        {148, 0, 5, 4, "env.follow (filter) -> Gain", "EnvF(filter)->Gain"},
        {158, 0, 9, 4, "modulator (modwheel) -> Intensity", "Mod(modwheel)->Intensity"},
        {158, 0, 31, 0, "modulator (#32) -> Intensity", "Mod(#32)->Intensity"},
        {109, -1, 0, 0, "inst. chorus send", "IChoSnd"},
        {109, 0, 0, 0, "group chorus send", "GChoSnd"},
        {113, 3, 0, 0, "group delay send", "GDelSnd"},
        {116, 0, 0, 0, "group Volume", "G Volume"},
        {117, -1, 0, 0, "inst. Pan", "Inst Pan"},
        {31, 0, 0, 0, "grain -> Formant", "Gra->Formant"},
        {66, -1, 0, 0, "inst. comp. -> Ratio", "IComp->Ratio"},
        {56, 0, 0, 0, "group inv. -> Output", "GInv->Output"},
        {101, -1, 0, 0, "delay -> Time", "Del->Time"},
        {82, -1, 0, 0, "flanger -> Colour", "Flan->Colour"},
        {139, 1, 15, 0, "LFO (#16) -> Sine", "LFO(#16)->Sine"},
        {135, 0, 7, 4, "glide (pitch) -> Speed", "glide(pitch)->Speed"},
        // Instrument send effects have no name in a group.
        {72, 0, 0, 0, "", ""},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(name(k.target, k.group, k.mod, true, k.variant), k.longForm) << k.target;
        EXPECT_EQ(name(k.target, k.group, k.mod, false, k.variant), k.shortForm) << k.target;
    }
}

TEST(AutomationTargetNames, ModulatorSlotNames)
{
    // Internal slot 7 still has a word; slot 8 gives "n/a" with variant 4 but "#9" with variant 0.
    EXPECT_STREQ(internalModulatorName(0, true, 4), "volume envelope");
    EXPECT_STREQ(internalModulatorName(7, false, 4), "pitch");
    EXPECT_STREQ(internalModulatorName(8, true, 4), "n/a");
    EXPECT_STREQ(internalModulatorName(8, true, 0), "#9");
    EXPECT_STREQ(externalModulationName(0, 4), "pitchbend");
    EXPECT_STREQ(externalModulationName(10, 4), "n/a");
    EXPECT_STREQ(externalModulationName(10, 0), "#11");
}

} // namespace
} // namespace zorvik
