// A voice whose playback rate changes between two of its blocks (its tuning,
// bend or modulated pitch rate, the loop's tuning, the sample's or the
// engine's rate) reads the next block at the new rate: exactly as a voice
// that stands where it stands and had the new rate from its start. The
// render path may carry a voice's rate from one chunk to the next, never
// past a change of what it is made of.
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

constexpr int kFrames = 64;

/// What the voice plays: a 24-bit sample at 44.1 kHz with a loop that the
/// first (whole-area) block wraps once, so that the loop's tuning is in
/// force for the short blocks after it, which stay inside the loop.
struct Playing {
    std::unique_ptr<SampleData> sample = makeSample(
        2, 1, 4000, 44100, [](int, int i) { return 0.4 * std::sin(i * 0.07) + 0.3 * std::sin(i * 0.41); });
    LoopTable table;
    EngineBuffer scratch;
    Voice v;

    Playing()
    {
        ZoneLoop& l = table.loops[0];
        l.loopStart = 100;
        l.loopLength = 300;
        l.mode = kLoopUntilEnd;
        l.loopTuning = 1.01f;
        scratch.setSampleRate(48000.0f);
        startVoice(v, *sample, &table);
        v.loopIndex = 0;
        render::loadLoop(v);
    }
};

std::vector<float> block(RenderVoiceFunction render, Playing& p, int frames)
{
    std::vector<float> out(static_cast<std::size_t>(frames), 0.0f);
    p.v.outputRight = -1;
    render(p.scratch, OutputPair{out.data(), nullptr}, p.v, frames);
    return out;
}

/// Places `to` where `from` stands in its sample and its loop.
void placeLike(Voice& to, const Voice& from)
{
    to.position = from.position;
    to.fraction = from.fraction;
    to.loopLoaded = from.loopLoaded;
    to.loopStart = from.loopStart;
    to.loopLength = from.loopLength;
    to.repeatsLeft = from.repeatsLeft;
    to.hasWrapped = from.hasWrapped;
    to.workingLoop = from.workingLoop;
    to.loopStepCounter = from.loopStepCounter;
}

/// The third block of a voice that played a whole area and one short block,
/// with `edit` applied before the third (or not).
std::vector<float> thirdBlock(RenderVoiceFunction render, const std::function<void(Playing&)>& edit)
{
    Playing p;
    block(render, p, 512);
    block(render, p, kFrames);
    if (edit)
        edit(p);
    return block(render, p, kFrames);
}

TEST(RateEdit, AVoiceReadsTheBlockAfterARateEditAtTheNewRate)
{
    struct Edit {
        const char* name;
        std::function<void(Playing&)> apply;
    };
    const Edit edits[] = {
        {"tuning", [](Playing& p) { p.v.pitchFactor = 1.0293f; }},
        {"bend", [](Playing& p) { p.v.pitchFactor2 = 0.9711f; }},
        {"modulated pitch rate", [](Playing& p) { p.v.modulatedPitchRate = 1.0125f; }},
        {"loop tuning", [](Playing& p) { p.table.loops[0].loopTuning = 0.98f; }},
        {"sample rate", [](Playing& p) { p.sample->rate = 32000; }},
        {"engine rate", [](Playing& p) { p.scratch.setSampleRate(44100.0f); }},
        {"rate 1 (copied frames)", [](Playing& p) { p.v.pitchFactor = 48000.0f / 44100.0f / 1.01f; }},
    };
    const std::pair<const char*, RenderVoiceFunction> paths[] = {
        {"portable", &render::renderVoicePortable},
        {"SSE2", &render::renderVoiceSse2},
    };
    for (const auto& [pathName, render] : paths) {
        for (const Edit& edit : edits) {
            SCOPED_TRACE(std::string(pathName) + ": " + edit.name);
            const auto edited = thirdBlock(render, edit.apply);
            const auto unedited = thirdBlock(render, nullptr);
            // A voice that stands where the edited one stands, the edit in
            // place before it renders anything.
            Playing p;
            block(render, p, 512);
            block(render, p, kFrames);
            Playing fresh;
            placeLike(fresh.v, p.v);
            edit.apply(fresh);
            const auto expected = block(render, fresh, kFrames);
            // The edit changes what the block sounds like...
            EXPECT_NE(std::memcmp(unedited.data(), expected.data(), expected.size() * sizeof(float)), 0);
            // ...and takes effect with the very next block.
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(edited[i], expected[i]) << "at " << i;
        }
    }
}

} // namespace
