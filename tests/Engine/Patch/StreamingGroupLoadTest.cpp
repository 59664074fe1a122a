// A group saved in streaming mode that cannot stream (its loops cross-fade,
// or a modulator moves its loop or play position) is loaded in sampler mode,
// and its name says why, once however often it is saved and loaded again.
#include "Engine/Core/ModulationSlots.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchWriter.h"
#include "tests/Engine/Core/PlayedInstrument.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::test {
namespace {

class StreamingGroupLoad : public PlayedInstrument {
protected:
    static void SetUpTestSuite() { createEngineHeap(); }

    // Streaming is switched on in the program settings (a group keeps its
    // streaming mode only then) and back off after.
    void SetUp() override
    {
        PlayedInstrument::SetUp();
        m_streaming = gProgramSettings.enableQVT.exchange(1);
        m_buffer = gProgramSettings.bufferSizeQVT.load();
        m_voiceBuffer = gProgramSettings.bufferSizeVoiceQVT.load();
        ProgramSettings::setStreamingBufferSize(0);
    }
    void TearDown() override
    {
        gProgramSettings.enableQVT.store(m_streaming);
        gProgramSettings.bufferSizeQVT.store(m_buffer);
        gProgramSettings.bufferSizeVoiceQVT.store(m_voiceBuffer);
        PlayedInstrument::TearDown();
    }

    /// Saves `from`, empties it and loads the file into `to`.
    void saveAndLoad(std::int32_t from, std::int32_t to, const std::string& name)
    {
        const std::filesystem::path file = root / "patch" / (name + ".mvp");
        std::string error;
        ASSERT_EQ(savePatchFile(*engine, from, file.string(), &error), PatchSaveResult::Saved) << error;
        {
            ProcessingSuspension bracket(*engine);
            engine->refreshSlot(from);
        }
        PatchLoader loader;
        ASSERT_EQ(
            loader.loadInstrumentFile(*engine, locationOf(file), false, to, false), PatchLoadResult::Loaded);
        ASSERT_TRUE(engine->hasInstrument(to));
    }

private:
    std::uint8_t m_streaming = 0;
    std::int32_t m_buffer = 0, m_voiceBuffer = 0;
};

TEST_F(StreamingGroupLoad, GroupsThatCannotStreamLoadAsSamplerWithTheirReason)
{
    constexpr const char* kCrossfades = " (no QVT <= loop crossfades)";
    constexpr const char* kModulation = " (no QVT <= loop modulation)";
    const struct Case {
        const char* what;
        bool crossfade;
        std::int16_t target; // a modulation target, or -1 for none
        std::int32_t mode; // after loading
        std::string notes; // what the name gains
    } cases[] = {
        {"streams as saved", false, -1, kModeStreaming, ""},
        {"a modulator routed elsewhere", false, kTargetPitch, kModeStreaming, ""},
        {"loop cross-fade", true, -1, kModeSampler, kCrossfades},
        {"loop start modulated", false, kTargetLoopStart, kModeSampler, kModulation},
        {"loop length modulated", false, kTargetLoopLength, kModeSampler, kModulation},
        {"play position modulated", false, kTargetPlayPos, kModeSampler, kModulation},
        {"both, in the checks' order", true, kTargetLoopStart, kModeSampler,
            std::string(kModulation) + kCrossfades},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(makeInstrument(sineFile(440.0, 1.0), 0));
        {
            ProcessingSuspension bracket(*engine);
            Group& g = group0();
            g.name = "strings";
            g.playback.playbackMode = kModeStreaming;
            if (c.crossfade) {
                ZoneLoop& loop = engine->zone(0, 0)->loops[0];
                loop.mode = kLoopUntilEnd;
                loop.loopStart = 12000;
                loop.loopLength = 24000;
                loop.xfadeLength = 2000;
            }
            if (c.target >= 0) {
                InternalModulatorSlot& m = g.intMods[0];
                m.kind = kModLfo;
                m.levelSine = 1.0f;
                m.frequency = 2.0f;
                m.routing.entries[0] = {c.target, -1, 0.1f};
                m.routing.count = 1;
                bool changed = false;
                g.updateAllModulators(changed);
            }
        }
        saveAndLoad(0, 3, "stream" + std::to_string(n));
        EXPECT_EQ(group0(3).playback.playbackMode.load(), c.mode);
        EXPECT_EQ(group0(3).name, "strings" + c.notes);

        // Switched back to streaming by hand and saved with its note: loading
        // again adds no second note.
        {
            ProcessingSuspension bracket(*engine);
            group0(3).playback.playbackMode = kModeStreaming;
        }
        saveAndLoad(3, 5, "again" + std::to_string(n));
        EXPECT_EQ(group0(5).playback.playbackMode.load(), c.mode);
        EXPECT_EQ(group0(5).name, "strings" + c.notes);
        {
            ProcessingSuspension bracket(*engine);
            engine->refreshSlot(5);
        }
        ++n;
    }
}

} // namespace
} // namespace zorvik::test
