// The voice render lets the cutoff and resonance modulators write their
// control values straight into the batch's lane rows, one row of
// VoiceLanes::kFrames / 32 values per voice, with the next voice's row right
// behind it. That holds only while every modulator class writes exactly one
// value per started 32 frames: one more spills into a neighbour's row, one
// fewer leaves a value of an earlier voice for the filter to read.
#include "Engine/Core/VoiceRender.h"
#include "Engine/Modulation/ModulatorFactory.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>

using namespace zorvik;

namespace {

/// A bit pattern no modulator writes: a NaN with its own payload.
constexpr std::uint32_t kUntouched = 0x7fa5a5a5u;

struct ChunkCase {
    std::int32_t frames;
    bool replace;
};

constexpr ChunkCase kChunks[] = {{1, true}, {31, true}, {32, false}, {33, true}, {64, true}, {65, false},
    {100, true}, {479, false}, {480, true}, {481, true}, {511, false}, {512, true}, {512, false}};

/// Runs one render operation into a row with guard values on both sides and
/// checks what it wrote: values 0 .. ceil(frames / 32) - 1 written (replace)
/// or at least reachable (add), nothing before or after them.
template <class Render> void checkRow(const std::string& what, const ChunkCase& c, Render&& render)
{
    constexpr int kGuard = 8;
    constexpr int kRow = VoiceLanes::kFrames / 32;
    std::array<float, kGuard + kRow + kGuard> row{};
    const float inside = c.replace ? std::bit_cast<float>(kUntouched) : 0.25f;
    row.fill(std::bit_cast<float>(kUntouched));
    const std::int32_t values = (c.frames + 31) / 32;
    for (int k = 0; k < values; ++k)
        row[static_cast<std::size_t>(kGuard + k)] = inside;
    render(row.data() + kGuard, c.frames, c.replace);
    SCOPED_TRACE(what + ", " + std::to_string(c.frames) + " frames, " + (c.replace ? "replace" : "add"));
    for (int k = 0; k < static_cast<int>(row.size()); ++k) {
        const bool mine = k >= kGuard && k < kGuard + values;
        const bool untouched = std::bit_cast<std::uint32_t>(row[static_cast<std::size_t>(k)]) == kUntouched;
        if (!mine) {
            EXPECT_TRUE(untouched) << "value " << (k - kGuard) << " written outside the chunk's values";
        } else if (c.replace) {
            EXPECT_FALSE(untouched) << "value " << (k - kGuard) << " left unwritten";
        }
    }
}

TEST(ControlValueCount, EveryClassWritesOneValuePerStartedThirtyTwoFrames)
{
    for (std::int32_t type = 1; type <= kLastModulatorClass; ++type) {
        if (!modulatorClassAvailable(type))
            continue;
        ModulatorSlot slot;
        bool changed = false;
        ASSERT_TRUE(createModulator(&slot, type, &changed, 48000.0f)) << "class " << type;
        Modulator& m = *slot.modulator();
        float input[512] = {};
        for (int i = 0; i < 512; ++i)
            input[i] = 0.5f * static_cast<float>(i % 7) - 1.0f;
        m.setIntensity(0.7f, false);
        m.setInputBuffer(input);
        m.trigger();
        // Free (every call computes), then recorded by a chunk's first
        // routing and replayed by its others: the ways a copy renders in a
        // voice. Each chunk starts as the voice starts it, the audio input
        // pointed at the voice's area before every call.
        for (const auto mode : {kSyncFree, kSyncOwn}) {
            m.syncMode = static_cast<std::int8_t>(mode);
            const std::string name = "class " + std::to_string(type) + (mode == kSyncOwn ? " own" : " free");
            const int calls = mode == kSyncOwn ? 2 : 1;
            for (const ChunkCase& c : kChunks) {
                for (const bool combine : {false, true}) {
                    m.markBlockStart();
                    m.linkSync(0);
                    for (int call = 0; call < calls; ++call)
                        checkRow(name + (combine ? " combine" : " add") + (call ? " replayed" : ""), c,
                            [&](float* row, std::int32_t n, bool replace) {
                                m.setInputBuffer(input);
                                if (combine)
                                    m.renderControlCombine(row, n, 32, replace);
                                else
                                    m.renderControlAdd(row, n, 32, replace);
                            });
                }
            }
        }
    }
}

} // namespace
