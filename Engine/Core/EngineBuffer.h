// The engine's render scratch: one per engine, allocated once when the engine
// is built, used by the render path of every voice on the audio thread.
//
// Seven areas of 512 floats, each on a 64-byte boundary, in one block:
// left, right, work1..work4 and the modulator block output. The block is not
// zero-filled; every stage writes an area before it reads it. The modulator
// output area belongs to this engine (no process-wide pointer), so several
// engines can live in one process.
//
// Threads: the sample rate fields are written by the main thread while the
// engine is suspended; the stream flags are atomics shared with the
// disk-streaming thread; everything else belongs to the audio thread.
#pragma once

#include "Engine/Base/MemoryBlock.h"

#include <atomic>
#include <cstdint>

namespace zorvik {

class EngineBuffer : public AlignedMemoryBlock {
public:
    static constexpr std::int32_t kAreaFrames = 512;
    static constexpr std::int32_t kAreaCount = 7;
    static constexpr std::uint32_t kBytes = kAreaCount * kAreaFrames * sizeof(float); // 0x3800

    /// Allocates the areas; allocated() tells whether that succeeded (the
    /// engine reports an out-of-memory failure when it did not).
    EngineBuffer();
    ~EngineBuffer() override = default;
    EngineBuffer(const EngineBuffer&) = delete;
    EngineBuffer& operator=(const EngineBuffer&) = delete;

    bool allocated() const noexcept { return left != nullptr; }
    /// Writes sampleRate and msPerFrame (main thread, engine suspended).
    void setSampleRate(float rate) noexcept;

    float* left = nullptr; // area 0
    float* right = nullptr; // area 1
    float* work1 = nullptr; // area 2
    float* work2 = nullptr; // area 3
    float* work3 = nullptr; // area 4
    float* work4 = nullptr; // area 5
    float* modulatorOutput = nullptr; // area 6
    std::uint32_t bitScratch[2] = {0, 0};
    float sampleRate = 44100.0f;
    float msPerFrame = 1000.0f / 44100.0f;
    std::atomic<std::uint8_t> streamRefillDone{0};
    std::atomic<std::uint8_t> streamRefillRequested{0};
};

} // namespace zorvik
