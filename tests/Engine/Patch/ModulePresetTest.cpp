// Module presets written by the engine: every kind checked by python3's zlib
// and struct and by xmllint, loaded back onto another instrument and written
// again to the same text; modules that are not there are refused with a
// message and no file. Also the 16-slot multi saved and loaded field by field.
#include "Engine/Patch/ModulePresetWriter.h"
#include "tests/Engine/Patch/PatchEngineFixture.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace zorvik {
namespace {

using namespace patchtest;

class ModulePresets : public PatchEngine {
protected:
    void SetUp() override
    {
        PatchEngine::SetUp();
        installPatchFileSupport();
        oslayer::ui::headless::reset();
    }

    /// The preset's text behind its header.
    static std::string presetText(const fs::path& p)
    {
        const std::string raw = readFile(p);
        if (raw.size() <= 36)
            return {};
        std::string text(1 << 20, '\0');
        uLongf length = text.size();
        if (::uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                reinterpret_cast<const Bytef*>(raw.data()) + 36, static_cast<uLong>(raw.size() - 36))
            != Z_OK)
            return {};
        text.resize(length);
        return text;
    }

    std::vector<std::string> shown()
    {
        std::vector<std::string> texts;
        for (const auto& a : oslayer::ui::headless::takeShown())
            texts.push_back(a.text);
        return texts;
    }
};

/// What a preset load keeps of the target: insert places and bypass, the
/// send's bypass, the filter's place and bypass, a modulator's routing.
void keepPlacement(const Instrument& from, Instrument& to, const Group& gf, Group& gt)
{
    auto head = [](const EffectParameters& a, EffectParameters& b) {
        b.executionOrder = a.executionOrder;
        b.bypass = a.bypass;
    };
    for (auto [a, b] :
        {std::pair<const GroupEffectParameters*, GroupEffectParameters*>{&gf.inserts, &gt.inserts},
            {&from.inserts, &to.inserts}}) {
        head(a->compressor, b->compressor);
        head(a->inverter, b->inverter);
        head(a->loFi, b->loFi);
        head(a->shaper, b->shaper);
        head(a->stereo, b->stereo);
        head(a->distortion, b->distortion);
    }
    head(from.inserts.filter, to.inserts.filter);
    to.inserts.filter.filter.executionOrder = from.inserts.filter.filter.executionOrder;
    to.inserts.filter.filter.bypass = from.inserts.filter.filter.bypass;
    gt.inserts.filter.executionOrder = gf.inserts.filter.executionOrder;
    gt.inserts.filter.bypass = gf.inserts.filter.bypass;
    for (int k = 0; k < SendLevels::kCount; ++k)
        to.sendSettings.head(k)->bypass = from.sendSettings.head(k)->bypass;
    for (std::int32_t i = 0; i < Group::kIntMods; ++i)
        gt.intMods[i].routing = gf.intMods[i].routing;
}

TEST_F(ModulePresets, EveryKindWritesWhatLoadsBackOntoAnotherTarget)
{
    Instrument& source = randomInstrument(0, 41);
    for (int k = 0; k < SendLevels::kCount; ++k)
        source.sendSettings.head(k)->on = true;
    source.group(1)->inserts.inverter.executionOrder = 0; // out of the chain: still written
    source.group(1)->inserts.filter.type = 7;
    Instrument& target = randomInstrument(1, 42);
    for (int k = 0; k < SendLevels::kCount; ++k)
        target.sendSettings.head(k)->on = true;
    keepPlacement(source, target, *source.group(1), *target.group(2));

    struct Case {
        std::int32_t kind, group, modulator;
        const char* element;
    };
    std::vector<Case> cases = {
        {kPresetCompressor, 1, -1, "FXCompressor"},
        {kPresetInverter, 1, -1, "FXInverter"},
        {kPresetLoFi, 1, -1, "FXLoFi"},
        {kPresetShaper, 1, -1, "FXShaper"},
        {kPresetStereo, 1, -1, "FXStereo"},
        {kPresetDistortion, 1, -1, "FXDistortion"},
        {kPresetCompressor, -1, -1, "FXCompressor"},
        {kPresetInverter, -1, -1, "FXInverter"},
        {kPresetDistortion, -1, -1, "FXDistortion"},
        {kPresetDelay, -1, -1, "FXDelay"},
        {kPresetChorus, -1, -1, "FXChorus"},
        {kPresetFlanger, -1, -1, "FXFlanger"},
        {kPresetPhaser, -1, -1, "FXPhaser"},
        {kPresetReverb, -1, -1, "FXReverb"},
        {kPresetPlaybackMode, 1, -1, "Grain"},
        {kPresetFilter, 1, -1, "Filter"},
        {kPresetFilter, -1, -1, "FXFilter"},
        {kPresetExternalModulation, 1, 7, "ModTable"},
    };
    for (std::int32_t slot = 0; slot < 5; ++slot)
        cases.push_back({kPresetFirstInternalModulator + slot, 1, slot, "VmSS_IntMod"});

    std::vector<std::string> files;
    for (const Case& c : cases) {
        const std::string name = "k" + std::to_string(c.kind) + "_g" + std::to_string(c.group) + "_m"
            + std::to_string(c.modulator);
        SCOPED_TRACE(name);
        const fs::path file = dir / (name + ".mvp");
        ASSERT_EQ(engine->writeModulePreset(0, c.group, c.modulator, c.kind, pathOf(file)), 1);
        const std::string text = presetText(file);
        EXPECT_EQ(text.find(std::string("\n<VmSS_Preset version=\"0.0\">\n  <") + c.element), 21u) << text;
        files.push_back(file.string());
        // Onto slot 1: group 2 for group modules, the modulator's own slot.
        PatchLoader loader;
        ASSERT_EQ(loader.loadModulePreset(*engine, pathOf(file), 1, c.group < 0 ? -1 : 2, c.modulator),
            PatchLoadResult::Loaded);
        const fs::path again = dir / (name + ".again.mvp");
        ASSERT_EQ(engine->writeModulePreset(1, c.group < 0 ? -1 : 2, c.modulator, c.kind, pathOf(again)), 1);
        EXPECT_EQ(presetText(again), text);
    }
    EXPECT_TRUE(shown().empty());

    // The header as written, the body as zlib inflates it, and the text as an
    // XML reader sees it.
    std::ofstream(dir / "check.py") << R"PY(
import sys, zlib, struct, subprocess
for path in sys.argv[1:]:
    d = open(path, 'rb').read()
    magic, size, version, kind, r12, r16, fixed, r22, when, shown, creator = struct.unpack('<IIHHIIHHIII', d[:36])
    assert (magic, size, version, fixed, creator) == (0x10874353, 36, 0x50, 17, 0), path
    assert kind == int(path.split('/k')[-1].split('_')[0]), (path, kind)
    t = zlib.decompress(d[36:]).decode('latin-1')
    assert t.startswith('<?xml version="1.0"?>\n<VmSS_Preset version="0.0">\n') and t.endswith('</VmSS_Preset>\n'), t
    open(path + '.xml', 'w', encoding='latin-1').write(t)
    subprocess.run(['xmllint', '--noout', path + '.xml'], check=True)
print('ok')
)PY";
    std::string cmd = "python3 " + (dir / "check.py").string();
    for (const std::string& f : files)
        cmd += " '" + f + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[16] = {};
    const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(std::string(out, n), "ok\n");
}

TEST_F(ModulePresets, MissingModulesAreRefusedWithoutAFile)
{
    Instrument& ins = randomInstrument(0, 43);
    ins.group(0)->intMods[9].kind = kModEmpty;
    ins.group(0)->extMods[3].state = 0;
    ins.group(0)->inserts.filter.type = 0;
    struct Case {
        std::int32_t slot, group, modulator, kind;
    } cases[] = {
        {5, -1, -1, kPresetDelay}, // empty slot
        {0, 7, -1, kPresetCompressor}, // no such group
        {0, -1, -1, kPresetPlaybackMode}, // the instrument has no playback mode
        {0, 0, 3, kPresetExternalModulation}, // assignment not in use
        {0, 0, 40, kPresetExternalModulation}, // beyond the 32 assignments
        {0, 0, 9, kPresetFirstInternalModulator}, // empty modulator slot
        {0, 0, 16, kPresetLastInternalModulator}, // beyond the 16 slots
        {0, 0, -1, kPresetFilter}, // the group has no filter
        {0, 0, -1, 0}, // no such kind
        {0, 0, -1, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + "/" + std::to_string(c.group) + "/"
            + std::to_string(c.modulator) + "/" + std::to_string(c.kind));
        const fs::path file = dir / "refused.mvp";
        EXPECT_EQ(engine->writeModulePreset(c.slot, c.group, c.modulator, c.kind, pathOf(file)), 0);
        EXPECT_FALSE(fs::exists(file));
        const auto texts = shown();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], kNoModuleForPresetText);
    }
    // A name without the extension gets it; a folder that does not exist
    // cannot take the file, and an old file stays as it was.
    EXPECT_EQ(engine->writeModulePreset(0, 0, -1, kPresetLoFi, pathOf(dir / "named")), 1);
    EXPECT_TRUE(fs::exists(dir / "named.mvp"));
    EXPECT_EQ(engine->writeModulePreset(0, 0, -1, kPresetLoFi, pathOf(dir / "no such" / "x.mvp")), 0);
    auto texts = shown();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("cannot save the preset " + (dir / "no such" / "x.mvp").string(), 0), 0u)
        << texts[0];
    const std::string old = readFile(dir / "named.mvp");
    ins.group(0)->inserts.loFi.bits = 3.0f;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::int32_t r = engine->writeModulePreset(0, 0, -1, kPresetLoFi, pathOf(dir / "named.mvp"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(readFile(dir / "named.mvp"), old);
    EXPECT_EQ(shown().size(), 1u);
}

TEST_F(ModulePresets, SixteenSlotMultiRoundTripsFieldByField)
{
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        InstrumentInserts& fx = randomInstrument(s, 100 + static_cast<unsigned>(s)).inserts;
        // Places as a saved chain holds them (a loaded instrument's chain
        // with shared places is renumbered).
        std::int32_t place = 0;
        for (EffectParameters* e : std::initializer_list<EffectParameters*>{
                 &fx.compressor, &fx.inverter, &fx.loFi, &fx.shaper, &fx.stereo, &fx.distortion, &fx.filter})
            e->executionOrder = (s + place) % 3 == 0 ? 0 : ++place;
        fx.filter.filter.executionOrder = fx.filter.executionOrder;
    }
    engine->multi().name = "sixteen";
    engine->multi().numOutStereo = 3;
    engine->multi().numOutMono = 5;
    const fs::path file = save(-1, "sixteen.mvm");
    SamplerEngine other;
    PatchLoader loader;
    ASSERT_EQ(loader.loadInstrumentFile(other, pathOf(file), true, -1, false), PatchLoadResult::Loaded);
    EXPECT_EQ(other.multi().name, "sixteen");
    EXPECT_EQ(other.multi().numOutStereo, 3);
    EXPECT_EQ(other.multi().numOutMono, 5);
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        SCOPED_TRACE(s);
        ASSERT_NE(other.multi().instrument(s), nullptr);
        expectSameInstrument(*engine->multi().instrument(s), *other.multi().instrument(s));
    }
}

} // namespace
} // namespace zorvik
