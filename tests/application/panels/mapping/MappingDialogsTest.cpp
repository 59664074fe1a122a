// The tempo and slice map dialogs' forms on the program's skin: what they
// compute from a zone and from the fields, and what they answer.
#include "application/panels/mapping/MappingDialogs.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/Zone.h"
#include "resources/ProgramResources.h"
#include "tests/Engine/Core/SampleFileEngine.h"
#include "tests/vgl/ProgramSkin.h"
#include "vgl/FormHost.h"
#include "vgl/LevelMonitor.h"
#include "vgl/Switch.h"
#include "vgl/ValueEdit.h"

#include <gtest/gtest.h>

#include <memory>

namespace zorvik {
namespace {

// Runs the two dialog forms without a user: a number is put into a field, the form is told of the
// change, and the test reads back both the form's members and what its fields show. The fixture
// gives the tempo form a zone whose sample lasts two seconds, while the slice map form gets its
// length and keys directly. The fixture owns the forms and the window is handed plain pointers, so
// a form has to leave the window before it is freed. The result member starts at 1 and becomes 0
// on OK.
constexpr int kChanged = 100001;

class MappingDialogs : public test::SampleFileEngine {
protected:
    void SetUp() override
    {
        test::SampleFileEngine::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the code below would run on a half-built engine.
        if (HasFatalFailure())
            return;
        // TearDown leaves the heap in place, so a later test in the same process finds it and must
        // not create it again.
        if (!engineHeapExists())
            createEngineHeap();
        gpSetModuleHandle(programResources());
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        ASSERT_TRUE(skin.open(1, 1));
        window.setSkin(&skin);
        ASSERT_EQ(engine->newInstrument(0), 0);
        // Two seconds at 44.1 kHz.
        zi = engine->addSamplesToGroup(0, sampleFile("two.wav", 88200, 441.0), 0, 0, 1, nullptr);
        // One 4/4 bar over this sample is 4 beats in 2 s, or 120 BPM, the tempo the tests start
        // from. A negative index would make the later zone(zi) calls meaningless, so the test
        // stops here.
        ASSERT_GE(zi, 0);
    }
    void TearDown() override
    {
        // Each test opens at most the form it needs, so either pointer may be null. The window
        // must let go of a form while it still exists.
        if (tempo)
            window.removeForm(tempo.get());
        if (slices)
            window.removeForm(slices.get());
        // The forms were given a pointer to the skin, so they are destroyed before it is closed.
        tempo.reset();
        slices.reset();
        skin.close();
        vgl::clearControlRegistry();
        test::SampleFileEngine::TearDown();
    }
    // Stores the playback mode before the form sees the zone. An earlier form must have been
    // removed from the window first, because assigning the new one frees it.
    TempoForm& openTempo(int mode = 1)
    {
        ins().group(0)->playback.playbackMode.store(mode);
        tempo = std::make_unique<TempoForm>();
        tempo->setSkinResources(&skin);
        tempo->setZone(engine.get(), 0, 0, zi);
        window.appendFormResource(tempo.get(), TempoForm::kFormId, true);
        return *tempo;
    }
    void enter(AppForm& form, int id, float v)
    {
        // The message carries no value, only the id, so the number has to be in the field before
        // handle() is called. The id must name a ValueEdit.
        dynamic_cast<vgl::ValueEdit*>(form.control(id))->setValue(v);
        form.handle(id, kChanged, nullptr);
    }
    // Reads the field instead of the form's member, since a field may hold something other than
    // what was entered: a denominator of 12 shows as 8.
    double shown(const AppForm& form, int id) const
    {
        return dynamic_cast<const vgl::ValueEdit*>(form.control(id))->value();
    }
    // The members are filled before the form is appended to the window. The length is always one
    // bar and no beats, so 2000 ms in 4/4 gives 120 BPM.
    SliceMapForm& openSlices(double ms, int num, int den, int base, int count)
    {
        slices = std::make_unique<SliceMapForm>();
        slices->setSkinResources(&skin);
        slices->lengthMs = ms;
        slices->numerator = num;
        slices->denominator = den;
        slices->bars = 1;
        slices->beats = 0;
        slices->baseKey = base;
        slices->sliceCount = count;
        window.appendFormResource(slices.get(), SliceMapForm::kFormId, true);
        return *slices;
    }

    vgltest::ProgramSkin skin;
    vgl::FormWindow window;
    std::unique_ptr<TempoForm> tempo;
    std::unique_ptr<SliceMapForm> slices;
    std::int32_t zi = -1;
};

// The clock count of 96 for one 4/4 bar means 24 clocks a beat. The factor is the sample's first
// tempo over the entered one.
TEST_F(MappingDialogs, TempoFromTheSampleLengthAndTheRetriggerClocks)
{
    TempoForm& f = openTempo();
    EXPECT_NEAR(f.tempo, 120.0f, 0.01f);
    EXPECT_NEAR(shown(f, TempoForm::kTempo), 120.0, 0.01);
    EXPECT_NEAR(f.factor, 1.0f, 0.001f);
    EXPECT_EQ(f.clockCount, 96);
    EXPECT_EQ(f.result, 1) << "a dialog closed by its close box cancels";

    // Two seconds at 100 BPM hold 3.33 beats, less than a full 4/4 bar, and the factor becomes 120
    // / 100 = 1.2.
    enter(f, TempoForm::kTempo, 100.0f);
    EXPECT_EQ(shown(f, TempoForm::kBars), 1.0);
    EXPECT_EQ(shown(f, TempoForm::kBeats), 0.0) << "-1 beats shown as the field's minimum";
    EXPECT_NEAR(f.factor, 1.2f, 0.001f);

    struct Case {
        float entered;
        double shownAs;
    };
    // The field settles on the largest power of two not above the entry: 6 gives 4, 12 gives 8,
    // 100 gives 64.
    for (const Case& c : {Case{6, 4}, Case{12, 8}, Case{3, 2}, Case{64, 64}, Case{100, 64}}) {
        enter(f, TempoForm::kDenominator, c.entered);
        EXPECT_EQ(shown(f, TempoForm::kDenominator), c.shownAs) << c.entered;
    }
    enter(f, TempoForm::kDenominator, 8);
    enter(f, TempoForm::kBars, 1);
    enter(f, TempoForm::kBeats, 0);
    enter(f, TempoForm::kNumerator, 6);
    EXPECT_EQ(f.clockCount, 288) << "6/8, one bar";

    // An entered retrigger length stays when the bars change.
    enter(f, TempoForm::kRetriggerBeats, 2);
    // Taken after the beats entry, so the comparison below sees the effect of the bar change
    // alone.
    const std::int32_t clocks = f.clockCount;
    enter(f, TempoForm::kBars, 3);
    EXPECT_EQ(f.clockCount, clocks);
    EXPECT_EQ(shown(f, TempoForm::kRetriggerBeats), 2.0);

    f.handle(TempoForm::kOk, kChanged, nullptr);
    EXPECT_EQ(f.result, 0);
}

// At 24 clocks a beat a 4/4 bar is 96 clocks, so 120 splits into one bar and 24 clocks, one beat.
// Opening the form must leave the stored count as it was.
TEST_F(MappingDialogs, StoredClockCountsShowAsBarsAndBeats)
{
    struct Case {
        std::int32_t clocks;
        double bars, beats;
    };
    for (const Case& c : {Case{96, 1, 0}, Case{120, 1, 1}}) {
        zone(zi).mRetriggerInfo.clockCount = c.clocks;
        zone(zi).mRetriggerInfo.signNominator = 4;
        zone(zi).mRetriggerInfo.signDenominator = 4;
        TempoForm& f = openTempo();
        EXPECT_EQ(shown(f, TempoForm::kRetriggerBars), c.bars) << c.clocks;
        EXPECT_EQ(shown(f, TempoForm::kRetriggerBeats), c.beats) << c.clocks;
        EXPECT_EQ(f.clockCount, c.clocks);
        // openTempo() replaces the form on the next pass, so the window has to drop this one
        // first.
        window.removeForm(tempo.get());
        tempo.reset();
    }
}

TEST_F(MappingDialogs, NothingDividesByZero)
{
    // A stored signature of 0 becomes 4/4; a factor of 0 keeps the tempo.
    zone(zi).mRetriggerInfo.signNominator = 0;
    // The zeros are stored before the form opens, because it takes the signature from the zone.
    zone(zi).mRetriggerInfo.signDenominator = 0;
    TempoForm& f = openTempo();
    EXPECT_EQ(f.numerator, 4);
    EXPECT_EQ(f.denominator, 4);
    EXPECT_NEAR(f.tempo, 120.0f, 0.01f);
    // The zero is refused and the factor returns to 1, so the tempo is never divided by it.
    enter(f, TempoForm::kFactor, 0.0f);
    EXPECT_NEAR(f.tempo, 120.0f, 0.01f);
    EXPECT_NEAR(f.factor, 1.0f, 0.001f);
    // Together these two entries ask for a length of no beats. No particular tempo is expected,
    // just a finite one above zero.
    enter(f, TempoForm::kBars, 0);
    enter(f, TempoForm::kBeats, 0);
    EXPECT_TRUE(std::isfinite(f.tempo) && f.tempo > 0.0f) << "0 bars and 0 beats";
    EXPECT_TRUE(std::isfinite(f.factor) && f.factor > 0.0f);
}

TEST_F(MappingDialogs, SamplerModeHidesSync)
{
    // Mode 0 is the one case here that differs from openTempo()'s default. The flag is checked
    // too, so that a hidden switch cannot leave syncing on.
    TempoForm& f = openTempo(0);
    EXPECT_FALSE(f.control(TempoForm::kSync)->isVisible());
    EXPECT_FALSE(f.syncToMaster);
}

TEST_F(MappingDialogs, SliceMapTempoAndKeys)
{
    SliceMapForm& f = openSlices(2000.0, 4, 4, 36, 16);
    EXPECT_EQ(f.tempoText(), "120.00");
    // Two bars are 8 beats in 2 s, or 240 BPM; one 3/4 bar is 3 beats in 2 s, or 90 BPM.
    enter(f, SliceMapForm::kBars, 2);
    EXPECT_EQ(f.tempoText(), "240.00");
    enter(f, SliceMapForm::kBars, 1);
    enter(f, SliceMapForm::kNumerator, 3);
    EXPECT_EQ(f.tempoText(), "90.00");
    EXPECT_FALSE(f.control(SliceMapForm::kSliceCount)->isVisible());

    // The end key is the base key plus the slice count, 36 + 16 = 52. Entering 60 therefore moves
    // the base to 60 - 16 = 44 and keeps the count.
    EXPECT_EQ(shown(f, SliceMapForm::kEndKey), 52.0);
    enter(f, SliceMapForm::kEndKey, 60);
    EXPECT_EQ(f.baseKey, 44);
    // The key pair stays on the keyboard.
    enter(f, SliceMapForm::kEndKey, 5);
    // 5 - 16 would be -11, so the base stops at 0 and the end field is corrected from 5 to 16.
    EXPECT_EQ(f.baseKey, 0);
    EXPECT_EQ(shown(f, SliceMapForm::kEndKey), 16.0);
    // 120 + 16 would pass key 127, so the base is pulled back to 127 - 16 = 111 and its own field
    // is rewritten.
    enter(f, SliceMapForm::kBaseKey, 120);
    EXPECT_EQ(f.baseKey, 111);
    EXPECT_EQ(shown(f, SliceMapForm::kBaseKey), 111.0);
    EXPECT_EQ(shown(f, SliceMapForm::kEndKey), 127.0);

    // The field is in percent and the member a ratio, so 50 becomes 0.5, while the attack below is
    // taken over unscaled.
    enter(f, SliceMapForm::kStretch, 50);
    EXPECT_FLOAT_EQ(f.stretch, 0.5f);
    dynamic_cast<vgl::Switch*>(f.control(SliceMapForm::kEnvelopes))->setSwitchState(0);
    f.handle(SliceMapForm::kEnvelopes, kChanged, nullptr);
    EXPECT_FALSE(f.envelopes);
    enter(f, SliceMapForm::kAttack, 2.5f);
    EXPECT_FLOAT_EQ(f.attack, 2.5f);
    EXPECT_EQ(f.result, 1) << "closed by its close box: cancelled";
    f.handle(SliceMapForm::kOk, kChanged, nullptr);
    EXPECT_EQ(f.result, 0);
}

} // namespace
} // namespace zorvik
