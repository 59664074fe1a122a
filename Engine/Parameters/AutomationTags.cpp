/*
 * Translates between numeric automation target ids and the words that stand for them in patches.
 * Both functions walk one constant table from the front, one comparing ids and the other comparing
 * text, so a pair added to the table works in both directions at once. The table is never written,
 * and the words are string literals, so a returned pointer stays valid for the life of the
 * program.
 */
#include "Engine/Parameters/AutomationTags.h"

namespace zorvik {

namespace {

struct Tag {
    std::int32_t id;
    const char* word;
};

// Each id and each word must occur once: the searches stop at the first match, so a repeated word
// would read back as the earlier id. Spelling is compared exactly, which makes even the mix of
// "rv_colour" and "fl_color" part of the patch format; a changed word would no longer be
// recognised in patches that hold the old one.
constexpr Tag kTags[] = {
    {2, "cutoff"},
    {3, "resonance"},
    {5, "filter_shiftB"},
    {6, "filter_shiftC"},
    {7, "filter_resB"},
    {8, "filter_resC"},
    {9, "filter_typeA"},
    {10, "filter_typeB"},
    {11, "filter_typeC"},
    {12, "filter_bypA"},
    {13, "filter_bypB"},
    {14, "filter_bypC"},
    {15, "filter_gain"},
    {17, "filter_eq_first"},
    {18, "freq1"},
    {19, "bw1"},
    {20, "gain1"},
    {21, "freq2"},
    {22, "bw2"},
    {23, "gain2"},
    {24, "freq3"},
    {25, "bw3"},
    {26, "gain3"},
    {30, "smooth"},
    {31, "formant"},
    {32, "speed"},
    {33, "grain_length"},
    {40, "drive"},
    {41, "damping"},
    {42, "dist_output"},
    {45, "bits"},
    {46, "frequency"},
    {47, "noiseLevel"},
    {48, "noiseColor"},
    {49, "lowfi_output"},
    {52, "stereo"},
    {53, "stereo_output"},
    {59, "shape"},
    {60, "waveshaper_output"},
    {63, "comp_attack"},
    {64, "comp_decay"},
    {65, "threshold"},
    {66, "ratio"},
    {67, "compressor_output"},
    {72, "ch_depth"},
    {73, "ch_speed"},
    {74, "ch_phase"},
    {75, "ch_return"},
    {78, "fl_depth"},
    {79, "fl_speed"},
    {80, "fl_phase"},
    {81, "fl_feedback"},
    {82, "fl_color"},
    {83, "fl_return"},
    {86, "ph_depth"},
    {87, "ph_speed"},
    {88, "ph_phase"},
    {89, "ph_feedback"},
    {90, "ph_return"},
    {93, "rv_predelay"},
    {94, "rv_size"},
    {95, "rv_colour"},
    {96, "rv_stereo"},
    {97, "rv_damping"},
    {98, "rv_return"},
    {101, "dl_time"},
    {102, "dl_damping"},
    {103, "dl_pan"},
    {104, "dl_feedback"},
    {105, "dl_return"},
    {109, "ch_send"},
    {110, "fl_send"},
    {111, "ph_send"},
    {112, "rv_send"},
    {113, "dl_send"},
    {116, "volume"},
    {117, "pan"},
    {118, "tune"},
    {122, "atkCurve"},
    {123, "attack"},
    {124, "hold"},
    {125, "decay"},
    {126, "sustain"},
    {127, "release"},
    {130, "decay1"},
    {131, "break"},
    {132, "decay2"},
    {135, "glide_coef"},
    {138, "lfo_delay"},
    {139, "lfo_sine"},
    {140, "lfo_rect"},
    {141, "lfo_tri"},
    {142, "lfo_saw"},
    {143, "lfo_rand"},
    {146, "envf_attack"},
    {147, "envf_release"},
    {148, "envf_gain_boost"},
    {149, "envf_adaption"},
    {152, "intmod_intensity"},
    {153, "intmod_frequency"},
    {154, "intmod_pulsewidth"},
    {158, "extmod_intensity"},
};

// Stops the build when a row is lost or doubled during an edit; adding a target means raising this
// number as well.
static_assert(sizeof kTags / sizeof kTags[0] == 102);

} // namespace

const char* automationTargetTag(std::int32_t targetId) noexcept
{
    for (const Tag& t : kTags) {
        if (t.id == targetId)
            return t.word;
    }
    return nullptr;
}

std::int32_t automationTargetFromTag(std::string_view tag) noexcept
{
    for (const Tag& t : kTags) {
        if (tag == t.word)
            return t.id;
    }
    return -1;
}

} // namespace zorvik
