/*
 * Turns a sparse list of parameter rows into a dense table indexed by id, and converts values
 * through one mutable curve per named row. The dense table is computed during compilation; build()
 * then allocates a curve for each row that has a name and leaves the other entries null. The
 * conversions fetch their curve through at(), write the input into it and read the result back
 * out, so each call leaves the curve at the last value converted. Ids without a curve take a
 * fallback path in each conversion instead of failing.
 */
#include "Engine/Parameters/ParameterCurveTable.h"

#include <utility>

namespace zorvik {

namespace {

// Carries its own id so that the list below can leave gaps. The id is used directly as an array
// index and must lie in 0..163.
struct NumberedRow {
    std::int32_t id;
    // The braces in the list follow the field order of ParameterDescriptor: name, kind, lo, hi,
    // kindParameter, defaultValue, unit. Row 18, for instance, runs from 20 to 20000 with a
    // kindParameter of 0 and a default of 250.
    ParameterDescriptor row;
};

// The automatable parameters by id. Ids missing here have no parameter.
constexpr NumberedRow kNamedRows[] = {
    {2, {"Cutoff", 9, 0.0f, 1.0f, 0.0f, 0.25f, "Hz"}},
    {3, {"Reso.", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {5, {"Shift 2", 9, 0.0f, 1.0f, 0.0f, 0.0f, "st."}},
    {6, {"Shift 3", 9, 0.0f, 1.0f, 0.0f, 0.0f, "st."}},
    {7, {"Reso. 2", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {8, {"Reso. 3", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {9, {"Type 1", 9, 0.0f, 1.0f, 100.0f, 0.0f, "l-b-h"}},
    {10, {"Type 2", 9, 0.0f, 1.0f, 100.0f, 0.0f, "l-b-h"}},
    {11, {"Type 3", 9, 0.0f, 1.0f, 100.0f, 0.0f, "l-b-h"}},
    {12, {"Amt. 1", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {13, {"Amt. 2", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {14, {"Amt. 3", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {15, {"Gain", 9, 0.0f, 1.0f, 0.0f, 0.5f, "%"}},
    {18, {"Freq. 1", 12, 20.0f, 20000.0f, 0.0f, 250.0f, "Hz"}},
    {19, {"Bandw. 1", 9, 1.0f / 3.0f, 3.0f, 0.0f, 1.0f, "oct."}},
    {20, {"Gain 1", 2, -18.0f, 18.0f, 0.0f, 0.0f, "dB"}},
    {21, {"Freq. 2", 12, 20.0f, 20000.0f, 0.0f, 1200.0f, "Hz"}},
    {22, {"Bandw. 2", 9, 1.0f / 3.0f, 3.0f, 0.0f, 1.0f, "oct."}},
    {23, {"Gain 2", 2, -18.0f, 18.0f, 0.0f, 0.0f, "dB"}},
    {24, {"Freq. 3", 12, 20.0f, 20000.0f, 0.0f, 6000.0f, "Hz"}},
    {25, {"Bandw. 3", 9, 1.0f / 3.0f, 3.0f, 0.0f, 1.0f, "oct."}},
    {26, {"Gain 3", 2, -18.0f, 18.0f, 0.0f, 0.0f, "dB"}},
    {30, {"Smooth", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {31, {"Formant", 4, -12.0f, 12.0f, 0.0f, 0.0f, "st."}},
    {32, {"Speed", 13, 0.0f, 0.0f, 100.0f, 1.0f, "%"}},
    {33, {"Grain", 12, 0.3f, 100.0f, 2.0f, 0.0f, "ms"}},
    {34, {"Sl.Atk", 12, 0.05f, 30.0f, 2.0f, 3.0f, "ms"}},
    {35, {"Sl.Rls", 12, 0.5f, 70.0f, 2.0f, 12.5f, "ms"}},
    {36, {"Tr.Size", 12, 100.0f, 5000.0f, 2.0f, 1500.0f, "samples"}},
    {40, {"Drive", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {41, {"Damping", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {42, {"Output", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {45, {"Bits", 9, 1.0f, 15.1f, 0.0f, 8.0f, "bits"}},
    {46, {"S.Rate", 9, 50.0f, 16000.0f, 0.0f, 2500.0f, "Hz"}},
    {47, {"Noise", 1, 0.0f, 0.0f, 0.0f, -6.0f, "dB"}},
    {48, {"N.Color", 9, 0.0f, 1.0f, 100.0f, 0.5f, ""}},
    {49, {"Output", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {52, {"Spread", 9, -1.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {53, {"Output", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {56, {"Output", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {59, {"Shape", 9, -0.5f, 0.5f, 200.0f, 0.0f, ""}},
    {60, {"Output", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {63, {"Attack", 12, 1.0f, 1000.0f, 2.0f, 30.0f, "ms"}},
    {64, {"Release", 12, 50.0f, 2500.0f, 2.0f, 500.0f, "ms"}},
    {65, {"Thresh.", 2, -68.0f, -3.0f, 0.0f, -18.0f, "dB"}},
    {66, {"Ratio", 12, 1.0f, 0.04f, 0.0f, 0.25f, ""}},
    {67, {"Output", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {72, {"Depth", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {73, {"Speed", 12, 0.05f, 8.0f, 0.0f, 0.0f, "Hz"}},
    {74, {"Phase", 9, 0.0f, 1.0f, 90.0f, 0.0f, "deg."}},
    {75, {"Return", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {78, {"Depth", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {79, {"Speed", 12, 0.05f, 8.0f, 0.0f, 0.0f, "Hz"}},
    {80, {"Phase", 9, 0.0f, 1.0f, 90.0f, 0.0f, "deg."}},
    {81, {"Feedb.", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {82, {"Colour", 9, 0.0f, 5.0f, 20.0f, 10.0f, ""}},
    {83, {"Return", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {86, {"Depth", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {87, {"Speed", 12, 0.05f, 8.0f, 0.0f, 0.0f, "Hz"}},
    {88, {"Phase", 9, 0.0f, 1.0f, 90.0f, 0.0f, "deg."}},
    {89, {"Feedb.", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {90, {"Return", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {93, {"Pre Dly.", 12, 0.0f, 180.0f, 2.0f, 0.0f, "ms"}},
    {94, {"Size", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {95, {"Colour", 9, 0.0f, 1.0f, 100.0f, 0.0f, ""}},
    {96, {"Stereo", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {97, {"Damping", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {98, {"Return", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {101, {"Time", 12, 5.0f, 2900.0f, 2.0f, 0.0f, "ms"}},
    {102, {"Damping", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {103, {"Pan", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {104, {"Feedb.", 9, 0.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {105, {"Return", 1, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {109, {"Chorus", 1, 0.0f, 12.0f, 0.0f, 0.0f, "dB"}},
    {110, {"Flang.", 1, 0.0f, 12.0f, 0.0f, 0.0f, "dB"}},
    {111, {"Phaser", 1, 0.0f, 12.0f, 0.0f, 0.0f, "dB"}},
    {112, {"Reverb", 1, 0.0f, 12.0f, 0.0f, 0.0f, "dB"}},
    {113, {"Delay", 1, 0.0f, 12.0f, 0.0f, 0.0f, "dB"}},
    {116, {"Volume", 1, 0.0f, 12.0f, 0.0f, -6.0f, "dB"}},
    {117, {"Pan", 6, -100.0f, 100.0f, 0.0f, 0.0f, ""}},
    {118, {"Tune", 5, -12.0f, 12.0f, 0.0f, 0.0f, "st."}},
    {122, {"Curve", 9, -1.0f, 1.0f, 100.0f, 0.0f, ""}},
    {123, {"Attack", 12, 0.0f, 15000.0f, 2.0f, 0.0f, "ms"}},
    {124, {"Hold", 12, 0.0f, 15000.0f, 2.0f, 0.0f, "ms"}},
    {125, {"Decay", 12, 0.0f, 25000.0f, 2.0f, 0.0f, "ms"}},
    {126, {"Sustain", 1, 0.0f, 0.0f, 0.0f, 0.0f, "dB"}},
    {127, {"Release", 12, 0.0f, 25000.0f, 2.0f, 0.0f, "ms"}},
    {130, {"Decay 1", 12, 0.0f, 25000.0f, 2.0f, 0.0f, "ms"}},
    {131, {"Break", 9, -1.0f, 1.0f, 36.0f, 0.0f, ""}},
    {132, {"Decay 2", 12, 0.0f, 25000.0f, 2.0f, 0.0f, "ms"}},
    {135, {"Speed", 12, 0.0f, 2500.0f, 2.0f, 0.0f, ""}},
    {138, {"Fade in", 12, 0.0f, 5000.0f, 2.0f, 0.0f, "ms"}},
    {139, {"Sine", 9, -1.0f, 1.0f, 0.0f, 0.0f, "%"}},
    {140, {"Rect.", 9, -1.0f, 1.0f, 0.0f, 0.0f, "%"}},
    {141, {"Tri.", 9, -1.0f, 1.0f, 0.0f, 0.0f, "%"}},
    {142, {"Saw.", 9, -1.0f, 1.0f, 0.0f, 0.0f, "%"}},
    {143, {"Rand.", 9, -1.0f, 1.0f, 0.0f, 0.0f, "%"}},
    {146, {"Attack", 12, 5.0f, 2500.0f, 2.0f, 25.0f, "ms"}},
    {147, {"Decay", 12, 40.0f, 2500.0f, 2.0f, 250.0f, "ms"}},
    {148, {"Gain", 2, 0.0f, 24.0f, 0.0f, 0.0f, "dB"}},
    {149, {"Adapt", 2, -54.0f, -6.0f, 0.0f, -12.0f, "dB"}},
    {152, {"Intensity", 11, -1.0f, 1.0f, 100.0f, 1.0f, "%"}},
    {153, {"Freq.", 12, 0.02f, 210.0f, 0.0f, 1.0f, "Hz"}},
    {154, {"Pulsew.", 9, 0.05f, 0.95f, 100.0f, 0.5f, "%"}},
    {158, {"Intensity", 11, -1.0f, 1.0f, 100.0f, 0.0f, "%"}},
    {162, {"L.Tune", 4, -12.0f, 12.0f, 0.0f, 0.0f, "st."}},
};

// Spreads the sparse list over all 164 ids. Because the result initialises a constexpr object,
// this runs in the compiler, and an id beyond the array breaks the build instead of writing past
// the end at run time.
constexpr std::array<ParameterDescriptor, kParameterDescriptorCount> makeDescriptors()
{
    std::array<ParameterDescriptor, kParameterDescriptorCount> rows{};
    // Gaps get a null name, which is the mark build() tests, but an empty unit string, so the unit
    // can be read as text for every row.
    for (auto& r : rows)
        r = ParameterDescriptor{nullptr, ParameterCurve::kNone, 0.0f, 0.0f, 0.0f, 0.0f, ""};
    // The list is copied in order, so if an id were listed twice the later row would silently
    // replace the earlier one.
    for (const auto& n : kNamedRows)
        rows[static_cast<std::size_t>(n.id)] = n.row;
    return rows;
}

// Constant and of static lifetime, so the row pointers handed out by parameterDescriptor() stay
// valid for the whole run.
constexpr std::array<ParameterDescriptor, kParameterDescriptorCount> kDescriptors = makeDescriptors();

// Shared by every table; the longest text of any row fits.
char g_formatBuffer[16];

} // namespace

// Counts ids, gaps included, so a loop up to this number also meets rows that have no name.
std::int32_t parameterCount() noexcept
{
    return kParameterDescriptorCount;
}

// A gap inside the range yields a valid pointer to a row whose name is null, so callers have to
// test the name as well as the pointer. Id 0 is accepted here, although at() refuses it.
const ParameterDescriptor* parameterDescriptor(std::int32_t id) noexcept
{
    if (id < 0 || id >= kParameterDescriptorCount)
        return nullptr;
    return &kDescriptors[static_cast<std::size_t>(id)];
}

// Replaces every curve object, which drops the control values they held and invalidates pointers
// obtained earlier from curve().
void ParameterCurveTable::build()
{
    for (std::int32_t i = 0; i < parameterCount(); ++i) {
        const ParameterDescriptor& row = kDescriptors[static_cast<std::size_t>(i)];
        auto& entry = m_curves[static_cast<std::size_t>(i)];
        // The null entry left for a gap is what at() returns, and it sends the conversions down
        // their fallback path.
        if (!row.name) {
            entry.reset();
            continue;
        }
        entry = std::make_unique<ParameterCurve>();
        // The range comes after init() so that the row's values are the last ones written to the
        // new curve. defaultControl() later takes the default from the curve, not from the row.
        entry->init();
        entry->setRange(row.kind, row.lo, row.hi, row.kindParameter, row.defaultValue);
    }
}

// Returns a writable curve from a const method: constness of the table does not extend to what its
// unique_ptrs point to. This lets curve() share the lookup and add const for outside callers.
ParameterCurve* ParameterCurveTable::at(std::int32_t id) const noexcept
{
    // Id 0 is refused along with the negative ones, so curves exist for ids from 1 to 163 at most.
    // An id in that range can still give null when its row is a gap.
    if (id <= 0 || id >= kParameterDescriptorCount)
        return nullptr;
    return m_curves[static_cast<std::size_t>(id)].get();
}

// The table keeps ownership. The pointer is good until the next build() or the end of the table,
// and what it shows changes with every conversion of the same id.
const ParameterCurve* ParameterCurveTable::curve(std::int32_t id) const noexcept
{
    return at(id);
}

float ParameterCurveTable::fromControl(std::int32_t id, float control) noexcept
{
    ParameterCurve* c = at(id);
    if (!c)
        return control;
    // Target and current position are set to the same value and the moving flag is cleared before
    // unitValue() is asked, so the curve is at rest on the given control value and no earlier
    // movement is left in its state.
    c->targetControl = control;
    c->control = control;
    c->moving = false;
    return c->unitValue();
}

// The reverse of fromControl(): setFromValue() works out the position and leaves it in the curve's
// control field. An id without a curve returns its input, which need not lie in 0..1: id 17 is a
// gap, so 440 comes back as 440.
float ParameterCurveTable::toControl(std::int32_t id, float value, bool displayUnits) noexcept
{
    ParameterCurve* c = at(id);
    if (!c)
        return value;
    c->setFromValue(value, displayUnits);
    return c->control;
}

const char* ParameterCurveTable::formatValue(std::int32_t id, float rawValue) noexcept
{
    ParameterCurve* c = at(id);
    // This returns a literal and leaves the shared buffer alone, so a text formatted earlier
    // survives a call for an id without a curve.
    if (!c)
        return "-";
    // Formatting goes through the curve too, so asking for a text moves that parameter's curve to
    // rawValue.
    c->setFromValue(rawValue, false);
    // Ends the old text first, so the result is an empty string rather than the previous
    // parameter's text if format() writes nothing.
    g_formatBuffer[0] = '\0';
    c->format(g_formatBuffer, sizeof g_formatBuffer);
    return g_formatBuffer;
}

float ParameterCurveTable::defaultControl(std::int32_t id) noexcept
{
    ParameterCurve* c = at(id);
    if (!c)
        return 0.0f;
    // The default is stored in display units, hence true here; with false it would be taken as a
    // raw value and land elsewhere on curves where the two units differ. The curve is left
    // standing at its default.
    c->setFromValue(c->defaultValue, true);
    return c->control;
}

} // namespace zorvik
