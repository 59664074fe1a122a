// A voice whose loop record is edited in place while it plays (its mode,
// crossfade, alternation or tuning, as the loop setters leave the record, or
// its end moved, which marks the record edited), which is released from an
// until-release loop, or which moves on to an earlier loop when its loop
// count is used up, plays every block after the change exactly as a voice
// that reads its records anew at every segment: the render path may keep
// nothing about a voice's loop from one block to the next that such a change
// leaves stale. The blocks after the change wrap inside a block, end at many
// distances from the loop end and cross the crossfade's start.
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

/// The fields the loop moves on; the bounds only while the loop plays (a
/// record read anew while it is off gives the voice placeholder bounds).
auto loopState(const Voice& v)
{
    const bool active = render::loopActive(v);
    return std::tuple{v.position, v.fraction, active ? v.loopStart : 0, active ? v.loopLength : 0,
        v.repeatsLeft, v.loopIndex, v.hasWrapped, v.inCrossfade, v.crossfadeGain, v.direction, v.fadeState};
}

/// A voice on loop 0 of its own record table (`next` in place 1), at a rate
/// that interpolates. A reference voice has its records marked edited from
/// the start: it then reloads the loop and takes the full loop at every
/// segment, reading every field of the record as it stands.
struct LoopVoice {
    LoopTable table;
    Voice v;

    LoopVoice(const SampleData& sample, const ZoneLoop& loop, bool reference, const ZoneLoop& next = {})
    {
        table.loops[0] = loop;
        table.loops[1] = next;
        table.loops[0].edited = table.loops[1].edited = reference ? 1 : 0;
        startVoice(v, sample, &table);
        v.outputRight = -1;
        v.keyDown = 1;
        v.pitchFactor = 1.0137f;
        v.loopIndex = 0;
        render::loadLoop(v);
    }

    std::vector<float> block(RenderVoiceFunction render, EngineBuffer& scratch, int frames)
    {
        std::vector<float> out(static_cast<std::size_t>(frames), 0.0f);
        render(scratch, OutputPair{out.data(), nullptr}, v, frames);
        return out;
    }
};

struct Change {
    const char* name;
    ZoneLoop loop; ///< the record before the change
    std::function<void(LoopVoice&)> apply;
};

ZoneLoop loopOf(std::int8_t mode, std::int32_t xfade = 0, bool alternating = false)
{
    ZoneLoop l;
    l.loopStart = 200;
    l.loopLength = 300;
    l.mode = mode;
    l.xfadeLength = xfade;
    l.alternatingLoop = alternating ? 1 : 0;
    return l;
}

/// The tests' sample: two sines in 24-bit words, mono, 3000 frames at 44.1 kHz.
std::unique_ptr<SampleData> tone()
{
    return makeSample(
        2, 1, 3000, 44100, [](int, int i) { return 0.4 * std::sin(i * 0.07) + 0.3 * std::sin(i * 0.41); });
}

const std::pair<const char*, RenderVoiceFunction> kPaths[] = {
    {"portable", &render::renderVoicePortable},
    {"SSE2", &render::renderVoiceSse2},
};

TEST(LoopEdit, TheBlocksAfterALoopChangePlayAsAVoiceThatReadsTheRecordAnew)
{
    const auto sample = tone();
    const Change changes[] = {
        {"loop turned off", loopOf(kLoopUntilEnd), [](LoopVoice& l) { l.table.loops[0].mode = kLoopNone; }},
        {"crossfade added", loopOf(kLoopUntilEnd), [](LoopVoice& l) { l.table.loops[0].xfadeLength = 90; }},
        {"crossfade removed", loopOf(kLoopUntilEnd, 90),
            [](LoopVoice& l) { l.table.loops[0].xfadeLength = 0; }},
        {"alternation turned on", loopOf(kLoopUntilEnd),
            [](LoopVoice& l) { l.table.loops[0].alternatingLoop = 1; }},
        {"loop tuning", loopOf(kLoopUntilEnd), [](LoopVoice& l) { l.table.loops[0].loopTuning = 0.97f; }},
        {"end moved before the position", loopOf(kLoopUntilEnd),
            [](LoopVoice& l) {
                l.table.loops[0].loopLength = 90;
                l.table.loops[0].edited = 1;
            }},
        {"released from an until-release loop", loopOf(kLoopUntilRelease),
            [](LoopVoice& l) { render::updateLoopState(l.v); }},
    };
    EngineBuffer scratch;
    scratch.setSampleRate(44100.0f);
    // Blocks of 37 frames end at many distances from the loop points over a
    // few passes; the change comes inside the loop before its first wrap
    // (block 8, near frame 300) or after it (block 14, some 25 frames past
    // the first wrap).
    constexpr int kBlock = 37;
    constexpr int kBlocks = 40;
    for (const auto& [pathName, render] : kPaths)
        for (const Change& change : changes)
            for (const int changeAt : {8, 14}) {
                SCOPED_TRACE(
                    std::string(pathName) + ": " + change.name + " before block " + std::to_string(changeAt));
                LoopVoice usual(*sample, change.loop, false);
                LoopVoice reference(*sample, change.loop, true);
                LoopVoice unchanged(*sample, change.loop, false);
                bool changesTheSound = false;
                for (int b = 0; b < kBlocks; ++b) {
                    if (b == changeAt) {
                        change.apply(usual);
                        change.apply(reference);
                    }
                    const auto got = usual.block(render, scratch, kBlock);
                    const auto expected = reference.block(render, scratch, kBlock);
                    const auto before = unchanged.block(render, scratch, kBlock);
                    for (int k = 0; k < kBlock; ++k)
                        ASSERT_EQ(got[k], expected[k]) << "block " << b << ", frame " << k;
                    ASSERT_EQ(loopState(usual.v), loopState(reference.v)) << "block " << b;
                    changesTheSound = changesTheSound || got != before;
                }
                // Not a change the voice could miss without a sound of it.
                EXPECT_TRUE(changesTheSound);
            }
}

// A loop count used up moves the voice on to its next loop, here one that
// ends before the frames the voice has reached: from the wrap on, the voice
// plays the new loop, as one that reads its records anew.
TEST(LoopEdit, AVoiceThatMovesOnToAnEarlierLoopPlaysIt)
{
    const auto sample = tone();
    ZoneLoop first = loopOf(kLoopUntilEnd);
    first.loopCount = 1;
    ZoneLoop earlier = loopOf(kLoopUntilEnd);
    earlier.loopStart = 50;
    earlier.loopLength = 100;
    EngineBuffer scratch;
    scratch.setSampleRate(44100.0f);
    for (const auto& [pathName, render] : kPaths) {
        SCOPED_TRACE(pathName);
        LoopVoice usual(*sample, first, false, earlier);
        LoopVoice reference(*sample, first, true, earlier);
        for (int b = 0; b < 40; ++b) {
            const auto got = usual.block(render, scratch, 37);
            const auto expected = reference.block(render, scratch, 37);
            for (int k = 0; k < 37; ++k)
                ASSERT_EQ(got[k], expected[k]) << "block " << b << ", frame " << k;
            ASSERT_EQ(loopState(usual.v), loopState(reference.v)) << "block " << b;
        }
        EXPECT_EQ(usual.v.loopIndex, 1);
        EXPECT_GE(usual.v.position, 50);
        EXPECT_LE(usual.v.position, 150);
    }
}

} // namespace
