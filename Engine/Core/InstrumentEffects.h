// The effect objects of the sound model: a group's insert-effect prototypes,
// an instrument's five send effects (delay, chorus, flanger, phaser, reverb)
// with their settings, and its seven insert effects.
//
// Building and configuring happen on the main thread inside the engine's
// suspend bracket (Instrument::createEffectProcessors with updateOnly clear,
// Group::updateEffectParameters). Re-applying settings to objects that exist
// (updateOnly set, a rate change) allocates nothing and may run on the audio
// thread. The block process reaches the objects through the functions at the
// end of this header.
#pragma once

#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/VoiceRender.h"
#include "Engine/Core/ZoneLoop.h"
#include "Engine/Dsp/EffectModules.h"
#include "Engine/Dsp/InsertEffects.h"
#include "Engine/Dsp/SendEffects.h"

#include <atomic>
#include <cstdint>

namespace zorvik {

class SamplerEngine;

/// A group's six insert-effect prototypes, one module slot per kind. A group
/// copy takes the settings, never the objects: a copied or assigned group
/// keeps its own slots, which Group::updateEffectParameters brings in line
/// with the records.
class GroupEffectModules {
public:
    GroupEffectModules() noexcept = default;
    GroupEffectModules(const GroupEffectModules&) noexcept { }
    GroupEffectModules& operator=(const GroupEffectModules&) noexcept { return *this; }
    ~GroupEffectModules();

    /// The slots in the visiting order of the effect upkeep.
    GroupEffectSlots slots() noexcept
    {
        return {&loFi, &compressor, &inverter, &stereo, &shaper, &distortion};
    }

    DspModuleSlot loFi, compressor, inverter, stereo, shaper, distortion;
};

/// The settings of an instrument's send effects, indexed like SendLevels.
struct InstrumentSendSettings {
    DelayParameters delay;
    ChorusParameters chorus;
    FlangerParameters flanger;
    PhaserParameters phaser;
    ReverbParameters reverb;

    /// The head of send k (SendLevels order; null outside it).
    SendParameters* head(int k) noexcept;
    const SendParameters* head(int k) const noexcept;
};

/// An instrument's send processors: one aligned block per effect, empty
/// until the effect is first switched on, holding one processor built in
/// place; never given back while the instrument lives.
class InstrumentSendEffects {
public:
    static constexpr int kCount = SendLevels::kCount;
    /// Frames of each send buffer (the longest block the engine processes).
    static constexpr std::int32_t kBufferFrames = 512;

    InstrumentSendEffects() noexcept = default;
    InstrumentSendEffects(const InstrumentSendEffects&) = delete;
    InstrumentSendEffects& operator=(const InstrumentSendEffects&) = delete;
    ~InstrumentSendEffects();

    /// The processor of send k (SendLevels order), null until built.
    SendEffect* processor(int k) const noexcept
    {
        return k >= 0 && k < kCount ? m_processor[k].load(std::memory_order_acquire) : nullptr;
    }
    DelayEffect* delay() const noexcept { return static_cast<DelayEffect*>(processor(SendLevels::kDelay)); }
    ChorusEffect* chorus() const noexcept
    {
        return static_cast<ChorusEffect*>(processor(SendLevels::kChorus));
    }
    FlangerEffect* flanger() const noexcept
    {
        return static_cast<FlangerEffect*>(processor(SendLevels::kFlanger));
    }
    ReverbEffect* reverb() const noexcept
    {
        return static_cast<ReverbEffect*>(processor(SendLevels::kReverb));
    }
    PhaserEffect* phaser() const noexcept
    {
        return static_cast<PhaserEffect*>(processor(SendLevels::kPhaser));
    }

    /// Builds the processor of send k in its block (zero-filled), gives it
    /// the rate (which resets it) and its two send buffers. False, with the
    /// block empty, when memory is short or k names no send.
    bool build(int k, float sampleRate, std::int32_t blockFrames) noexcept;

    /// Where voices in per-group send mode add their send signal: the two
    /// send buffers of each processor (null without one).
    OutputPair inputs[kCount];

private:
    AlignedMemoryBlock m_blocks[kCount];
    std::atomic<SendEffect*> m_processor[kCount] = {};
};

/// The seven insert effects of an instrument, in member order; built with
/// the instrument and never reallocated.
struct InstrumentInsertEffects {
    LoFiEffect loFi;
    ShaperEffect shaper;
    StereoEffect stereo;
    CompressorEffect compressor;
    InverterEffect inverter;
    FilterEffect filter;
    DistortionEffect distortion;

    InstrumentInsertEffects() noexcept;
    InsertEffect* all(int i) noexcept;
    const InsertEffect* all(int i) const noexcept;
    static constexpr int kCount = 7;
};

// --- The block process -----------------------------------------------------
// Audio thread; no allocation, no lock.

/// Before the voices render: the send buffers that the effects read from
/// (sends not fed from the instrument's mix) are cleared.
void prepareInstrumentSends(SamplerEngine& engine) noexcept;

/// The send inputs a voice feeds this block (Voice::sendInputs): its
/// instrument's, or none for a preview or a voice of a suspended instrument.
/// The block process hands them out in its walk over the voices, before
/// each voice renders.
const OutputPair* voiceSendInputs(const Voice& v) noexcept;

/// After the instruments are mixed: each playing instrument's send effects
/// add their returns into its output channels.
void processInstrumentSends(SamplerEngine& engine, float** outputs, std::int32_t frames) noexcept;

/// The output channels of an instrument's output setting: pair n for 0..63,
/// mono channel n - 64 for 64 and above (right -1), pair 0 for anything
/// that does not exist.
void instrumentOutputChannels(std::int32_t setting, std::int32_t stereoOutputs, std::int32_t monoOutputs,
    std::int32_t* left, std::int32_t* right) noexcept;

} // namespace zorvik
