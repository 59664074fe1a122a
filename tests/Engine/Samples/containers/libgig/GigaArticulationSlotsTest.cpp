// Where each articulation value of a Giga dimension region lands in the
// reader's raw slots: libgig writes a program whose one dimension region has
// a single field set, and the slots that differ from an untouched program are
// that field's. The importer reads its envelopes, LFOs, filter, crossfade
// and velocity values from exactly these slots.
#include "Engine/Samples/DlsReader.h"
#include "Engine/Samples/containers/ToolRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

using namespace zorvik;
namespace fs = std::filesystem;

namespace {

// Adds the Giga and importer features to the product's own flags, so the result does not hang on
// whether the product turns them on.
constexpr std::uint32_t kFlagsOn = kProductFeatureFlags | kFeatureGigaDls | kFeatureImporters;

using Slots = std::map<std::string, std::int32_t>;

/// Every raw value of the first dimension region, by slot name.
Slots slotsOf(const std::string& file)
{
    // Gives an empty map when the file yields no collection, instrument, region, dimension region,
    // articulation or wave sample; the test relies on that to tell a failed read from a real one.
    DlsReader reader(kFlagsOn);
    LocationPath p;
    p.fromText(String(file.c_str()), LocationPath::kSlash);
    const int r = reader.read(p);
    // An unknown chunk is accepted because libgig writes lists the reader does not know. EXPECT
    // does not leave the function, so the null checks below still run after a failed read.
    EXPECT_TRUE(r == kDlsOk || r == kDlsUnknownChunk) << file << ": " << r;
    Slots out;
    const DlsCollection* c = reader.collection();
    if (!c || !c->instruments || c->instruments->empty())
        return out;
    const DlsInstrument& ins = c->instruments->front();
    if (!ins.regions || ins.regions->empty() || !ins.regions->front().dimensionRegions
        || ins.regions->front().dimensionRegions->empty())
        return out;
    const GigaDimensionRegion& d = ins.regions->front().dimensionRegions->front();
    if (!d.articulation || !d.waveSample)
        return out;
    const GigaArticulation& a = *d.articulation;
    // Builds the slot keys used in the case table: name("B", 0, 4) gives "B0.4", while name("C",
    // 1) leaves j at -1 and gives "C1".
    auto name = [](const char* group, std::size_t i, long j = -1) {
        std::ostringstream s;
        s << group << i;
        if (j >= 0)
            s << "." << j;
        return s.str();
    };
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 6; ++j)
            out[name("A", i, static_cast<long>(j))] = a.sixValueRecords[i][j];
        for (std::size_t j = 0; j < 15; ++j)
            out[name("B", i, static_cast<long>(j))] = a.fifteenValueRecords[i][j];
    }
    for (std::size_t i = 0; i < 6; ++i)
        out[name("C", i)] = a.sixValueBlock[i];
    for (std::size_t i = 0; i < 16; ++i)
        out[name("D", i)] = a.sixteenValueBlock[i];
    out["E"] = a.lastValue;
    for (int n = 9; n <= 20; ++n)
        out[name("W", static_cast<std::size_t>(n))] = d.waveSample->w(n);
    for (std::size_t i = 0; i < 4; ++i)
        out[name("options", i)] = d.waveSample->options[i];
    out["unityNote"] = d.waveSample->unityNote;
    out["fineTune"] = d.waveSample->fineTune;
    out["attenuation"] = d.waveSample->attenuation;
    return out;
}

// Lists the slots of set that are absent from base or hold another value. The map keeps its keys
// sorted, so W10 comes before W12 and the expected strings must use that order. A slot found only
// in base is not reported.
std::string moved(const Slots& base, const Slots& set)
{
    std::ostringstream s;
    for (const auto& [k, v] : set) {
        const auto b = base.find(k);
        if (b == base.end() || b->second != v)
            s << (s.tellp() > 0 ? " " : "") << k << "=" << v;
    }
    return s.str();
}

} // namespace

TEST(GigaArticulationSlots, EachFieldMovesItsSlot)
{
    struct Case {
        const char* field;
        const char* value;
        const char* slots; // "slot=value ..." that differ from the untouched program
    };
    // A slot left out of the third column must equal the base value. VCFType 1 to 3 land in D1 but
    // 255 lands in D2, and controllers 10 and 11 both give W10=133, told apart only by W12.
    const Case cases[] = {
        {"EG1Attack", "2", "B0.1=78643202"},
        {"EG1Decay1", "2", "B0.2=78643202"},
        {"EG1Sustain", "500", "B0.4=50"},
        {"EG1Release", "3", "B0.5=124646527"},
        {"EG2Attack", "2", "B1.1=78643202"},
        {"EG2Decay1", "2", "B1.2=78643202"},
        {"EG2Sustain", "500", "B1.4=50"},
        {"EG2Release", "3", "B1.5=124646527"},
        {"EG3Attack", "2", "B2.1=78643202"},
        {"EG3Depth", "600", "B2.14=600"},
        {"LFO1Frequency", "5", "A0.0=182603862"},
        {"LFO1InternalDepth", "300", "A0.1=300"},
        {"LFO2Frequency", "5", "A1.0=182603862"},
        {"LFO2InternalDepth", "300", "A1.1=300"},
        {"LFO3Frequency", "5", "A2.0=182603862"},
        {"LFO3InternalDepth", "300", "A2.1=300"},
        {"VCFEnabled", "1", "D0=1"},
        {"VCFType", "255", "D2=1"},
        {"VCFType", "1", "D1=1"},
        {"VCFType", "2", "D1=2"},
        {"VCFType", "3", "D1=3"},
        {"VCFCutoff", "100", "D3=100"},
        {"VCFResonance", "50", "D5=50"},
        {"VCFVelocityScale", "40", "D8=40"},
        {"VelocityResponseDepth", "2", "C1=2"},
        {"ReleaseTriggerDecay", "5", "C5=5"},
        {"CrossfadeInStart", "10", "options0=10"},
        {"CrossfadeInEnd", "20", "options1=20"},
        {"CrossfadeOutStart", "30", "options2=30"},
        {"CrossfadeOutEnd", "40", "options3=40"},
        {"AttenuationVelocity", "0", "W10=191 W12=1"},
        {"AttenuationCC", "1", "W10=1 W12=1"},
        {"AttenuationCC", "10", "W10=133"},
        {"AttenuationCC", "11", "W10=133 W12=1"},
        {"InvertAttenuationController", "1", "W11=1"},
        {"PitchTrack", "0", "W17=1"},
        {"Pan", "-64", "W14=127"},
        {"VelocityUpperLimit", "40", "E=40"},
    };
    char folder[] = "/tmp/zorvik-gigslots-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // One run of the writer makes all the files. Each argument is also the file's name, so VCFType
    // can occur four times with different values without one file replacing another.
    std::string command = std::string(ZORVIK_LIBGIG_WRITER) + " --fields " + folder;
    for (const Case& c : cases)
        command += std::string(" ") + c.field + "=" + c.value;
    int status = 0;
    test::runTool(command, status);
    // The writer exits with 2 for a field name it does not know, so a misspelt case stops here
    // with the command shown.
    ASSERT_EQ(status, 0) << command;
    const Slots base = slotsOf(std::string(folder) + "/base.gig");
    // With an empty base every slot would count as moved, and each case would fail with a long,
    // misleading list.
    ASSERT_FALSE(base.empty());
    for (const Case& c : cases) {
        // An empty map from a failed read gives an empty string, which matches no case, since each
        // one expects at least one slot.
        const Slots set = slotsOf(std::string(folder) + "/" + c.field + "=" + c.value + ".gig");
        EXPECT_EQ(moved(base, set), c.slots) << c.field << "=" << c.value;
    }
    fs::remove_all(folder);
}
