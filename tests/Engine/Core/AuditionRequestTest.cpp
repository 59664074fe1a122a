// Previews asked for by the browser and the sample editor: their range, the
// toggle on the file that plays, and the preview volume.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SampleData.h"
#include "tests/Engine/Core/EngineProbe.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

struct Auditions : ::testing::Test {
    SampleData sample; // outlives the engine, whose zone points at it
    SamplerEngine engine;
    Instrument* ins = nullptr;
    Zone* zone = nullptr;

    void SetUp() override
    {
        sample.allocate(1, 16, 48000.0f, 10000);
        sample.path = LocationPath("one.wav", false);
        ins = engine.multi().createSlot(0, 48000.0f, 0.0f, &engine.voicePool(), 0);
        zone = ins->addZone(0);
        zone->sample = &sample;
    }
    Voice* preview()
    {
        for (std::int32_t i = 0; i < engine.voicePool().activeVoiceCount.load(); ++i)
            if (engine.voicePool().voicesByActivity[i]->audition)
                return engine.voicePool().voicesByActivity[i];
        return nullptr;
    }
};

TEST_F(Auditions, ASliceOfAZonePlaysFromItsMarkerToTheNext)
{
    ASSERT_EQ(zone->sliceEvenly(4), 4); // 5 markers: 0, 2500, 5000, 7500, 10000
    struct Case {
        std::int32_t slice, start, endOffset;
    };
    const Case cases[] = {{3, 7500, 0}, {1, 2500, -5000}, {4, 0, 0} /* the last marker: the whole range */};
    for (const Case& c : cases) {
        engine.startAuditionVoices(); // any earlier request goes
        for (std::int32_t p = engine.voicePool().activeVoiceCount.load() - 1; p >= 0; --p)
            engine.voicePool().resetVoice(static_cast<std::uint16_t>(p));
        EXPECT_EQ(engine.requestAudition(0, 0, nullptr, -1, c.slice, false, false), 0);
        engine.startAuditionVoices();
        Voice* v = preview();
        ASSERT_NE(v, nullptr) << "slice " << c.slice;
        EXPECT_EQ(v->sample, &sample) << "a zone in memory plays its own sample";
        EXPECT_EQ(v->playStart, c.start) << "slice " << c.slice;
        EXPECT_EQ(v->playEndOffset, c.endOffset) << "slice " << c.slice;
    }
}

TEST_F(Auditions, AskingForTheFileThatPlaysStopsIt)
{
    engine.requestAudition(0, 0, nullptr, -1, -1, false, false);
    engine.startAuditionVoices();
    ASSERT_NE(preview(), nullptr);
    bool looping = true;
    EXPECT_TRUE(engine.isAuditioning(&looping));
    EXPECT_FALSE(looping);

    // The same file again: the preview fades at the next block, nothing new starts.
    engine.requestAudition(0, -1, &sample.path, -1, -1, false, false);
    EXPECT_FALSE(EngineProbe::auditionRequests(engine)[0].pending.load());
    EXPECT_FALSE(EngineProbe::auditionRequests(engine)[1].pending.load());
    engine.startAuditionVoices();
    ASSERT_NE(preview(), nullptr);
    EXPECT_EQ(preview()->fadeState, kFadingOut);

    // stopOnly stops whatever plays and asks for nothing.
    engine.requestAudition(0, 0, nullptr, -1, -1, true, false);
    EXPECT_FALSE(EngineProbe::auditionRequests(engine)[0].pending.load());
}

TEST_F(Auditions, PreviewVolumeAndGain)
{
    gProgramSettings.previewVolume = 600;
    engine.updatePreviewVolume();
    EXPECT_FLOAT_EQ(engine.previewGain(), 0.5f);
    engine.requestAudition(0, 0, nullptr, -1, -1, false, false);
    engine.startAuditionVoices();
    ASSERT_NE(preview(), nullptr);
    EXPECT_FLOAT_EQ(preview()->gain, 0.5f);

    engine.setPreviewGain(0.25f);
    EXPECT_EQ(gProgramSettings.previewVolume, 1200);
    engine.startAuditionVoices(); // the next block hands the gain over
    EXPECT_FLOAT_EQ(preview()->gain, 0.25f);
    EXPECT_FLOAT_EQ(preview()->panGain, 0.25f);
    EXPECT_EQ(preview()->fadeState, kPlaying);
    gProgramSettings.previewVolume = 0;
}

} // namespace
} // namespace zorvik
