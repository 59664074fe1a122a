// The seam between the engine's block process and the voice render path.
//
// The block process (engine core) hands every active voice to the render path
// once per block, all of them in one batch when a batch renderer is installed. The render path lives in the
// rendering layer above the core and is installed into the engine as one function, chosen once when the
// engine is built (portable or vectorised kernels); an engine without one
// renders silence.
//
// Threads: called on the audio thread only; never allocates, locks or throws.
#pragma once

#include <cstdint>

namespace zorvik {

class EngineBuffer;
struct StreamingVoice;
struct Voice;

/// Where a voice adds its output: two float pointers into the block's output
/// buffers; the right one is null when the voice plays into a single output.
struct OutputPair {
    float* left = nullptr;
    float* right = nullptr;
};

/// Renders one block of `voice` (frames = the block length) and adds it into
/// `outputs` and the instrument's send inputs. The voice's startOffset delays
/// its start within the block; everything the block process reads back
/// (fadeState, position, startOffset) is left in the voice.
using RenderVoiceFunction
    = void (*)(EngineBuffer& scratch, OutputPair outputs, Voice& voice, std::int32_t frames) noexcept;

/// Room for the voices of a batch whose filter stage waits for other voices'
/// (a chunk and its control values each). The engine keeps one beside its
/// scratch, made before audio runs: the batch allocates nothing.
struct VoiceLanes {
    /// Two filter kernel calls' worth of voices: the batch stops for the
    /// filters half as often as with one call's worth.
    static constexpr int kVoices = 16;
    static constexpr int kFrames = 512; ///< one chunk
    /// Each row is one cache line longer than a chunk: rows exactly 2 KB apart
    /// would start every voice's audio in the same few first-level cache sets.
    static constexpr int kRowPad = 16;
    alignas(64) float audio[kVoices][kFrames + kRowPad] = {};
    float cutoff[kVoices][kFrames / 32] = {};
    float resonance[kVoices][kFrames / 32] = {};
};

/// One voice of a batch and the outputs it adds into.
struct VoiceJob {
    Voice* voice = nullptr; ///< never null in a batch
    OutputPair outputs;
};

/// Renders one block of every job's voice in job order, with exactly the
/// result of a RenderVoiceFunction called for one voice after the other; the
/// render path may run the filter stages of several voices side by side.
using RenderVoicesFunction = void (*)(EngineBuffer& scratch, VoiceLanes& lanes, const VoiceJob* jobs,
    std::int32_t count, std::int32_t frames) noexcept;

/// Gives a voice of a streamed sample its ring before it first renders:
/// headBytes of the sample are in memory, the ring holds ringBytes (both all
/// channels together). False when the sizes give the voice no usable ring.
using AttachStreamFunction
    = bool (*)(Voice& voice, StreamingVoice& ring, std::int32_t headBytes, std::int32_t ringBytes) noexcept;

} // namespace zorvik
