// Saving what an importer converted: the file's header and text as python3's
// struct and zlib read them, the instrument (or multi) loaded back field by
// field, creator codes, a file that cannot be written, and the loops: saving
// never moves them, and after a change of the device rate they are still
// written in the sample file's frames.
#include "Engine/Base/CreatorCode.h"
#include "Engine/Patch/PatchConverter.h"
#include "tests/Engine/Patch/PatchEngineFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <zlib.h>

namespace zorvik {
namespace {

using namespace patchtest;

class ConvertedSave : public PatchEngine {
protected:
    void SetUp() override
    {
        PatchEngine::SetUp();
        installPatchFileSupport();
    }

    std::int32_t saveAs(
        std::int32_t slot, const fs::path& file, std::int32_t product = -1, bool flag16 = false)
    {
        ConvertedPatchSave s;
        s.slot = slot;
        s.file = pathOf(file);
        s.product = product;
        s.addCreatorFlag16 = flag16;
        return engine->saveInstrumentWithSamples(s);
    }

    /// Checks the header with python3's struct and the body with its zlib.
    void checkFile(const fs::path& file, std::uint32_t magic, std::uint64_t memory, std::uint32_t creator,
        const char* firstElement)
    {
        std::ofstream(dir / "check.py") << R"PY(
import sys, zlib, struct, time
path, magic, memory, creator, element = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
d = open(path, 'rb').read()
f = struct.unpack('<IIHHIIHHIII', d[:36])
assert f[0] == magic and f[1] == 36 and f[2] == 0x70, f
assert f[3] == 1 and f[4] == 0 and f[5] == 0 and f[6] == 17 and f[7] == 0, f
assert abs(f[8] - time.time()) < 600, f[8]
assert f[9] == memory and f[10] == creator, (f, memory, creator)
t = zlib.decompress(d[36:]).decode('latin-1')
assert t.startswith('<?xml version="1.0"?>\n<' + element), t[:80]
print('ok')
)PY";
        const std::string cmd = "python3 " + (dir / "check.py").string() + " '" + file.string() + "' "
            + std::to_string(magic) + " " + std::to_string(memory) + " " + std::to_string(creator) + " "
            + firstElement;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << file;
    }

    static std::string text(const fs::path& p)
    {
        const std::string raw = readFile(p);
        std::string out(1 << 22, '\0');
        uLongf length = out.size();
        if (raw.size() <= 36
            || ::uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                   reinterpret_cast<const Bytef*>(raw.data()) + 36, static_cast<uLong>(raw.size() - 36))
                != Z_OK)
            return {};
        out.resize(length);
        return out;
    }

    /// Every loopStart and loopLength value of the zones' loops, in order.
    static std::vector<long> loopValues(const std::string& t)
    {
        std::vector<long> v;
        const std::size_t zones = t.find("<Zones>");
        if (zones == std::string::npos)
            return v;
        for (const std::string key : {"<V name=\"loopStart\" value=\"", "<V name=\"loopLength\" value=\""})
            for (std::size_t at = t.find(key, zones); at != std::string::npos; at = t.find(key, at + 1))
                v.push_back(std::strtol(t.c_str() + at + key.size(), nullptr, 10));
        return v;
    }

    static std::vector<ZoneLoop> heldLoops(const Instrument& ins)
    {
        std::vector<ZoneLoop> v;
        for (std::int32_t z = 0; z < ins.zoneCount(); ++z)
            v.insert(v.end(), std::begin(ins.zone(z)->loops), std::end(ins.zone(z)->loops));
        return v;
    }
};

bool sameLoops(const std::vector<ZoneLoop>& a, const std::vector<ZoneLoop>& b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(),
            [](const ZoneLoop& x, const ZoneLoop& y) { return std::memcmp(&x, &y, sizeof x) == 0; });
}

TEST_F(ConvertedSave, InstrumentNamedAfterTheFileAndLoadedBackFieldByField)
{
    Instrument& ins = randomInstrument(3, 5);
    const std::int32_t ownCode = ins.fingerPrint;
    ins.modified.store(1);
    const fs::path file = dir / "Piano Soft.mvi";
    ASSERT_EQ(saveAs(3, file), 0);
    EXPECT_EQ(ins.name, "Piano Soft");
    EXPECT_EQ(ins.fingerPrint, ownCode) << "product -1 keeps the instrument's code";
    EXPECT_EQ(ins.modified.load(), 0);
    checkFile(file, kInstrumentPatchMagic, static_cast<std::uint64_t>(ins.sampleMemorySize(true)),
        static_cast<std::uint32_t>(ownCode), "VmSS_Program index=\"3\" name=\"Piano Soft\"");
    EXPECT_GT(ins.sampleMemorySize(true), 0);

    ASSERT_EQ(load(file, 9), PatchLoadResult::Loaded);
    const Instrument* back = engine->multi().instrument(9);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->name, "Piano Soft");
    expectSameInstrument(ins, *back);
}

TEST_F(ConvertedSave, CreatorCodesOfInstrumentAndMulti)
{
    Instrument& a = randomInstrument(1, 11);
    Instrument& b = randomInstrument(4, 12);
    for (Instrument* i : {&a, &b}) {
        // Unique places, as a saved chain holds them (shared ones are renumbered).
        InstrumentInserts& fx = i->inserts;
        std::int32_t place = 0;
        for (EffectParameters* e : std::initializer_list<EffectParameters*>{
                 &fx.compressor, &fx.inverter, &fx.loFi, &fx.shaper, &fx.stereo, &fx.distortion, &fx.filter})
            e->executionOrder = ++place;
        fx.filter.filter.executionOrder = fx.filter.executionOrder;
    }
    a.fingerPrint = 0x12340000;
    b.fingerPrint = 0x56780001;
    const std::uint64_t memory = static_cast<std::uint64_t>(a.sampleMemorySize(true))
        + static_cast<std::uint64_t>(b.sampleMemorySize(true));

    // The multi: each instrument keeps its own code plus flag 16; the header
    // carries the first occupied slot's.
    const fs::path multi = dir / "Strings.mvm";
    ASSERT_EQ(saveAs(-1, multi, -1, true), 0);
    EXPECT_EQ(engine->multi().name, "Strings");
    EXPECT_EQ(a.fingerPrint, 0x12340010);
    EXPECT_EQ(b.fingerPrint, 0x56780011);
    checkFile(multi, kMultiPatchMagic, memory, 0x12340010u, "VmSS_Bank");

    SamplerEngine other;
    PatchLoader loader;
    ASSERT_EQ(loader.loadInstrumentFile(other, pathOf(multi), true, -1, false), PatchLoadResult::Loaded);
    EXPECT_EQ(other.multi().name, "Strings");
    for (std::int32_t s : {1, 4}) {
        SCOPED_TRACE(s);
        ASSERT_NE(other.multi().instrument(s), nullptr);
        expectSameInstrument(*engine->multi().instrument(s), *other.multi().instrument(s));
    }

    // A product index gives every saved instrument a new code.
    const std::uint32_t own = CreatorCode::forProduct(CreatorCode::kOwnProduct, 0);
    ASSERT_EQ(saveAs(4, dir / "Viola.mvi", CreatorCode::kOwnProduct, false), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(b.fingerPrint), own);
    EXPECT_EQ(a.fingerPrint, 0x12340010) << "another slot is not touched";
    checkFile(dir / "Viola.mvi", kInstrumentPatchMagic, static_cast<std::uint64_t>(b.sampleMemorySize(true)),
        own, "VmSS_Program");
}

TEST_F(ConvertedSave, AFileThatCannotBeWrittenChangesNothingButTheName)
{
    Instrument& ins = randomInstrument(2, 21);
    const std::vector<ZoneLoop> before = heldLoops(ins);
    const std::int32_t code = ins.fingerPrint;
    ins.modified.store(1);
    EXPECT_EQ(saveAs(2, dir / "no such folder" / "Lost.mvi", CreatorCode::kOwnProduct, true), -1);
    EXPECT_TRUE(sameLoops(heldLoops(ins), before));
    EXPECT_EQ(ins.fingerPrint, code);
    EXPECT_EQ(ins.modified.load(), 1);
    EXPECT_EQ(ins.name, "Lost");
    EXPECT_FALSE(fs::exists(dir / "no such folder"));

    // An old file in the way is left whole when the save cannot finish.
    const fs::path old = dir / "Kept.mvi";
    std::ofstream(old) << "old contents";
    ConvertedPatchSave copies;
    copies.slot = 2;
    copies.file = pathOf(old);
    copies.storageMode = 1; // sample copies beside the patch: not offered
    EXPECT_EQ(engine->saveInstrumentWithSamples(copies), -1);
    EXPECT_EQ(readFile(old), "old contents");

    EXPECT_EQ(saveAs(7, dir / "Empty.mvi"), -1) << "an empty slot";
    EXPECT_EQ(saveAs(16, dir / "Nowhere.mvi"), -1);
    EXPECT_FALSE(fs::exists(dir / "Empty.mvi"));
}

TEST_F(ConvertedSave, HundredSavesLeaveEveryLoopBitIdentical)
{
    // Samples of 44.1 kHz held at 48 kHz: a loop in the engine's frames has
    // no exact place in the file's, so a save that converted in place and
    // back would move it.
    engine->setSampleRate(48000);
    Instrument& ins = randomInstrument(0, 31);
    ASSERT_DOUBLE_EQ(ins.zone(0)->sample->loadRatio, 44100.0 / 48000.0);
    for (std::int32_t z = 0; z < ins.zoneCount(); ++z)
        for (ZoneLoop& l : ins.zone(z)->loops) {
            l.loopStart = 301 + 7 * z; // odd values that do not survive a round trip
            l.loopLength = 207 + 3 * z;
        }
    const std::vector<ZoneLoop> before = heldLoops(ins);
    const fs::path file = dir / "Cycle.mvi";
    std::string first;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(saveAs(0, file), 0);
        ASSERT_TRUE(sameLoops(heldLoops(ins), before)) << "after save " << i;
        const std::string t = text(file);
        if (i == 0)
            first = t;
        ASSERT_EQ(t, first) << "save " << i << " wrote other text";
    }
    // The text holds file frames: start 301 held frames is 276.5 -> 277.
    const std::vector<long> values = loopValues(first);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values[0], std::lround(301 * 44100.0 / 48000.0 + 1e-9));
}

TEST_F(ConvertedSave, LoopsAfterADeviceRateChangeAreWrittenInFileFrames)
{
    engine->setSampleRate(48000);
    Instrument& ins = randomInstrument(0, 41);
    const fs::path at48 = dir / "At48.mvi";
    ASSERT_EQ(saveAs(0, at48), 0);
    const std::vector<ZoneLoop> held = heldLoops(ins);

    // The device now runs at 96 kHz; the samples are still held at 48 kHz.
    engine->setSampleRate(96000);
    const fs::path at96 = dir / "At96.mvi";
    ASSERT_EQ(saveAs(0, at96), 0);
    EXPECT_TRUE(sameLoops(heldLoops(ins), held));
    const std::vector<long> expected = loopValues(text(at48));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(loopValues(text(at96)), expected)
        << "the loops' file positions do not depend on the device rate";

    // Loaded again now, the file's loops land on the same spots of the
    // sound, in the frames of whatever rate the samples are held at.
    ASSERT_EQ(load(at96, 5), PatchLoadResult::Loaded);
    const Instrument& back = *engine->multi().instrument(5);
    ASSERT_EQ(back.zoneCount(), ins.zoneCount());
    for (std::int32_t z = 0; z < ins.zoneCount(); ++z)
        for (int k = 0; k < kZoneLoops; ++k) {
            const ZoneLoop& a = ins.zone(z)->loops[k];
            const ZoneLoop& b = back.zone(z)->loops[k];
            if (!a.isActive())
                continue;
            SCOPED_TRACE(std::to_string(z) + "/" + std::to_string(k));
            const double heldA = ins.zone(z)->sample->rate;
            const double heldB = back.zone(z)->sample->rate;
            EXPECT_NEAR(b.loopStart / heldB, a.loopStart / heldA, 1.5 / 44100.0);
            EXPECT_NEAR(b.loopLength / heldB, a.loopLength / heldA, 1.5 / 44100.0);
        }
}

TEST_F(ConvertedSave, ReloadAfterADeviceRateChangeKeepsTheLoopsInPlace)
{
    engine->setSampleRate(48000);
    Instrument& ins = randomInstrument(0, 51);
    const std::vector<ZoneLoop> before = heldLoops(ins);
    engine->setSampleRate(96000);
    for (std::int32_t g = 0; g < ins.groupCount(); ++g)
        ASSERT_EQ(engine->reloadSamples(0, g, true), 0);
    // Now held at 96 kHz: every loop covers the same stretch of the sound.
    for (std::int32_t z = 0; z < ins.zoneCount(); ++z) {
        ASSERT_NE(ins.zone(z)->sample, nullptr);
        ASSERT_EQ(ins.zone(z)->sample->rate, 96000);
        for (int k = 0; k < kZoneLoops; ++k) {
            const ZoneLoop& a = before[static_cast<std::size_t>(z * kZoneLoops + k)];
            const ZoneLoop& b = ins.zone(z)->loops[k];
            if (!a.isActive())
                continue;
            SCOPED_TRACE(std::to_string(z) + "/" + std::to_string(k));
            EXPECT_NEAR(b.loopStart, 2.0 * a.loopStart, 2.5);
            EXPECT_NEAR(b.loopLength, 2.0 * a.loopLength, 2.5);
        }
    }
}

} // namespace
// The host automation a converted instrument gets, and the standard
// controllers, are the program's own: a save writes only the user's
// assignments, so that loading and saving again never adds objects.
TEST_F(ConvertedSave, SavesWriteTheUsersAutomationNotTheProgramsOwn)
{
    Instrument& ins = randomInstrument(3, 11);
    {
        ProcessingSuspension bracket(*engine);
        ins.automation.clear();
        for (std::int32_t k = 0; k < 2; ++k)
            ASSERT_NE(PatchConverter::addInstrumentHostAutomation(*engine, 3, 116 + k, k), nullptr);
        AutomationObject* user = ins.automation.assign(
            engine->automationHost(), 118, AutomationObject::kMidiController, 3, -1, -1);
        ASSERT_NE(user, nullptr);
        user->controller = 21;
    }
    const auto objectsIn = [](const std::string& t) {
        std::size_t n = 0;
        for (std::size_t at = t.find("<AutObj"); at != std::string::npos; at = t.find("<AutObj", at + 1))
            ++n;
        return n;
    };
    const fs::path first = save(3, "first");
    EXPECT_EQ(objectsIn(text(first)), 1u) << "the user's one assignment";

    ASSERT_EQ(load(first, 9), PatchLoadResult::Loaded);
    const fs::path second = save(9, "second");
    EXPECT_EQ(objectsIn(text(second)), 1u) << "a load and a save add nothing";
    EXPECT_NE(text(second).find("<V name=\"midiCC\" value=\"21\"/>"), std::string::npos);
}

} // namespace zorvik
