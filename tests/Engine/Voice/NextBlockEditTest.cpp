// A voice whose routing, send modes or filter change between two of its
// blocks, as the edit paths leave it (the routing plan rebuilt, the
// instrument's send mode set, a fresh filter copy of another class), renders
// the next block exactly as a voice set up that way from its start: the
// render path keeps no answer about a voice's set-up from one block to the
// next. Every render path, one voice at a time and in a batch.
#include "Engine/Core/Instrument.h"
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

constexpr int kFrames = 64;

/// What an edit changes: a pan route beside the volume route, the reverb fed
/// by the voice itself (send mode 2) or by the instrument's sum, and the
/// filter's class (0: no filter).
struct VoiceSetting {
    bool panRoute;
    bool voiceFedSend;
    std::int32_t filterClass;
};

/// One voice with its modulators, two sets of filters (the copies before and
/// after a filter edit, each fresh until the voice takes it), its instrument
/// and the reverb bus it feeds.
struct EditedVoice {
    Voice v;
    FixedModulator volume{0.5f};
    FixedModulator pan{0.3f};
    Lp4PoleFilter lowPass[2];
    Bp4PoleFilter bandPass[2];
    Hp4PoleFilter highPass[2];
    Instrument instrument;
    std::vector<float> bus = std::vector<float>(2 * kFrames, 0.0f);
    OutputPair sends[SendLevels::kCount] = {};

    explicit EditedVoice(const SampleData& sample)
    {
        startVoice(v, sample);
        for (int k = 0; k < 2; ++k) {
            VoiceFilter* filters[] = {&lowPass[k], &bandPass[k], &highPass[k]};
            const std::int32_t classes[] = {kLp4Pole, kBp4Pole, kHp4Pole};
            for (int c = 0; c < 3; ++c) {
                filters[c]->moduleClass = classes[c];
                filters[c]->setSampleRate(48000.0f);
                static_cast<CutoffFilter*>(filters[c])->setCutoffResonance(0.35f, 0.5f);
            }
        }
        sends[SendLevels::kReverb] = {bus.data(), bus.data() + kFrames};
        v.instrument = &instrument;
        v.sendInputs = sends;
        v.sendLevels[SendLevels::kReverb] = 0.5f;
    }

    /// The voice as set up by `s`, with the filter copy of set `copy`.
    void apply(const VoiceSetting& s, int copy)
    {
        route(v, 0, &volume, kTargetVolume);
        if (s.panRoute) {
            route(v, 1, &pan, kTargetPan);
        } else {
            v.modulators[1] = nullptr;
            v.routing[1].clear();
            v.modulatorCount = 1;
        }
        v.routingPlan.build(v.modulators, v.routing, v.modulatorCount);
        instrument.sendModes[SendLevels::kReverb] = s.voiceFedSend ? 2 : 0;
        v.filter = nullptr;
        if (s.filterClass == kLp4Pole)
            v.filter = &lowPass[copy];
        else if (s.filterClass == kBp4Pole)
            v.filter = &bandPass[copy];
        else if (s.filterClass == kHp4Pole)
            v.filter = &highPass[copy];
    }
};

/// One block of one voice through one of the render paths.
struct Path {
    const char* name;
    RenderVoiceFunction one; ///< null: the batch renderer below
    RenderVoicesFunction batch;
};

/// Both outputs and the reverb bus of one block.
std::vector<float> renderBlock(const Path& path, EngineBuffer& scratch, VoiceLanes& lanes, EditedVoice& e)
{
    std::vector<float> out(2 * kFrames, 0.0f);
    std::fill(e.bus.begin(), e.bus.end(), 0.0f);
    const OutputPair outputs{out.data(), out.data() + kFrames};
    if (path.one) {
        path.one(scratch, outputs, e.v, kFrames);
    } else {
        const VoiceJob job{&e.v, outputs};
        path.batch(scratch, lanes, &job, 1, kFrames);
    }
    out.insert(out.end(), e.bus.begin(), e.bus.end());
    return out;
}

/// The second block of a voice set up by `first` for its first block and by
/// `second` from then on; with `freshFilter` its filter copy is replaced by a
/// fresh one between the blocks, as a filter edit replaces it.
std::vector<float> secondBlock(const Path& path, const SampleData& sample, const VoiceSetting& first,
    const VoiceSetting& second, bool freshFilter)
{
    EngineBuffer scratch;
    scratch.setSampleRate(48000.0f);
    auto lanes = std::make_unique<VoiceLanes>();
    auto e = std::make_unique<EditedVoice>(sample);
    e->apply(first, 0);
    renderBlock(path, scratch, *lanes, *e);
    e->apply(second, freshFilter ? 1 : 0);
    return renderBlock(path, scratch, *lanes, *e);
}

TEST(NextBlockEdit, AVoiceEditedBetweenBlocksRendersAsOneSetUpSoFromItsStart)
{
    const auto sample = makeSample(
        2, 1, 4000, 48000, [](int, int i) { return 0.4 * std::sin(i * 0.11) + 0.2 * std::sin(i * 0.53); });
    const Path paths[] = {
        {"one voice, portable", &render::renderVoicePortable, nullptr},
        {"one voice, SSE2", &render::renderVoiceSse2, nullptr},
        {"batch, portable", nullptr, &render::renderVoicesPortable},
        {"batch, SSE2", nullptr, &render::renderVoicesSse2},
    };
    struct Edit {
        const char* name;
        VoiceSetting before;
        VoiceSetting after;
    };
    const Edit edits[] = {
        {"pan route added", {false, false, kLp4Pole}, {true, false, kLp4Pole}},
        {"pan route removed", {true, false, kLp4Pole}, {false, false, kLp4Pole}},
        {"reverb fed by the voice", {false, false, kLp4Pole}, {false, true, kLp4Pole}},
        {"reverb fed by the instrument again", {false, true, kLp4Pole}, {false, false, kLp4Pole}},
        {"low-pass to band-pass", {false, false, kLp4Pole}, {false, false, kBp4Pole}},
        {"band-pass to high-pass", {false, false, kBp4Pole}, {false, false, kHp4Pole}},
        {"filter removed", {false, false, kLp4Pole}, {false, false, 0}},
        {"filter added", {false, false, 0}, {false, false, kLp4Pole}},
        {"pan route and voice-fed reverb added", {false, false, kLp4Pole}, {true, true, kLp4Pole}},
    };
    for (const Path& path : paths) {
        for (const Edit& edit : edits) {
            SCOPED_TRACE(std::string(path.name) + ": " + edit.name);
            const bool freshFilter = edit.before.filterClass != edit.after.filterClass;
            const auto edited = secondBlock(path, *sample, edit.before, edit.after, freshFilter);
            const auto fresh = secondBlock(path, *sample, edit.after, edit.after, freshFilter);
            const auto unedited = secondBlock(path, *sample, edit.before, edit.before, freshFilter);
            ASSERT_EQ(edited.size(), fresh.size());
            // The edit changes what the block sounds like...
            EXPECT_NE(std::memcmp(unedited.data(), fresh.data(), fresh.size() * sizeof(float)), 0);
            // ...and takes effect with the very next block.
            for (std::size_t i = 0; i < fresh.size(); ++i)
                ASSERT_EQ(edited[i], fresh[i]) << "at " << i;
        }
    }
}

} // namespace
