// The effect processor base.
//
// Every audio effect is an EffectProcessor built in place in memory its owner
// allocated in advance, configured on the main thread (inside the engine's
// suspend bracket) and processed on the audio thread without allocating,
// locking or throwing. Two families derive from it:
//
//  - SendEffect: an instrument's five send effects (delay, chorus, flanger,
//    phaser, reverb). Each reads a stereo send signal and adds its wet output
//    times its output gain (the patch's return level) into the instrument's
//    outputs. It owns its two send buffers.
//  - InsertEffect: the seven insert effects (module classes 37 to 43). Each
//    processes one or two channel buffers in place and ends by scaling them
//    with its output level and its left and right gains. A group's objects
//    are prototypes; a voice processes its own copy (cloneInto) and takes new
//    settings through copySettings, so its history survives edits.
//
// Calling order: construction, setSampleRate before the first process; per
// block the owner sets left/right (and outLeft/outRight for send effects),
// setFrameCount, then process. A frame count of 0 or less processes nothing
// and changes no state.
#pragma once

#include "Engine/Base/MemoryBlock.h"
#include "gp/Relaxed.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace zorvik {

/// Module classes of the insert effects.
enum EffectClass : int {
    kEffectClassNone = 0,
    kDistortionEffect = 37,
    kLoFiEffect = 38,
    kCompressorEffect = 39,
    kFilterEffect = 40,
    kShaperEffect = 41,
    kStereoEffect = 42,
    kInverterEffect = 43,
};

/// Frames between two control values of a modulated effect (one value per
/// 32 frames of the chunk in a control buffer).
constexpr std::int32_t kEffectControlInterval = 32;

class EffectProcessor {
public:
    EffectProcessor() noexcept = default;
    EffectProcessor(const EffectProcessor&) noexcept = default;
    EffectProcessor& operator=(const EffectProcessor&) noexcept = default;
    virtual ~EffectProcessor() = default;

    virtual void setFrameCount(std::int32_t frames) noexcept { frameCount = frames; }
    virtual void process() noexcept = 0;
    /// Clears the history (delay lines, filter states, detectors); parameters stay.
    virtual void reset() noexcept = 0;
    /// Stores the rate, then resets.
    virtual void setSampleRate(float rate) noexcept
    {
        sampleRate = rate;
        reset();
    }
    /// Stores the rate without resetting.
    virtual void storeSampleRate(float rate) noexcept { sampleRate = rate; }
    void copySampleRate(const EffectProcessor& other) noexcept { setSampleRate(other.sampleRate); }

    std::int32_t moduleClass = 0;
    float* left = nullptr;
    float* right = nullptr;
    std::int32_t frameCount = 0;
    float sampleRate = 0.0f;
    /// Switched by the main thread while the audio thread processes.
    Relaxed<bool> bypass{false};
};

class SendEffect : public EffectProcessor {
public:
    SendEffect() noexcept = default;
    SendEffect(const SendEffect&) = delete;
    SendEffect& operator=(const SendEffect&) = delete;

    /// The return level; one that is not a number or infinite plays at unity,
    /// and its size stops at kMaxReturnGain.
    virtual void setOutputGain(float gain) noexcept { outputGain = returnGain(gain); }
    static constexpr float kMaxReturnGain = 1000.0f;
    static float returnGain(float gain) noexcept
    {
        if (!(gain == gain) || gain > 1e38f || gain < -1e38f)
            return 1.0f;
        return gain > kMaxReturnGain ? kMaxReturnGain : (gain < -kMaxReturnGain ? -kMaxReturnGain : gain);
    }
    void setInputGain(float gain) noexcept { inputGain = gain; }

    /// Main thread: allocates the two send buffers of maxFrames floats each
    /// (zero-filled) when they are missing. 0, or the allocation's error code.
    int allocateSendBuffers(std::uint32_t maxFrames) noexcept;
    /// Capacity of the send buffers in frames (0 until allocated).
    std::uint32_t sendCapacity() const noexcept;

    float* outLeft = nullptr;
    float* outRight = nullptr;
    float outputGain = 1.0f;
    float inputGain = 1.0f;
    bool enabled = false;
    MemoryBlock sendBlockLeft;
    MemoryBlock sendBlockRight;
    float* sendLeft = nullptr;
    float* sendRight = nullptr;

protected:
    /// Frames to process now: 0 when disabled or nothing is attached.
    std::int32_t framesToProcess() const noexcept
    {
        if (!enabled || frameCount <= 0 || !left || !right || !outLeft || !outRight)
            return 0;
        return frameCount;
    }
};

class InsertEffect : public EffectProcessor {
public:
    /// Takes outLevel, executionOrder and bypass of another object of the
    /// same class; the classes add their own settings.
    virtual void copySettings(const InsertEffect& other) noexcept
    {
        outLevel = other.outLevel;
        executionOrder = other.executionOrder;
        bypass = other.bypass;
    }
    /// True when a modulation buffer is attached.
    virtual bool hasModulation() const noexcept { return false; }

    /// Size in bytes of the most derived object (what a voice copy takes).
    virtual std::size_t objectSize() const noexcept = 0;
    /// Builds a copy (settings and history) in place, which must hold size
    /// bytes aligned like the effect classes. Null, and nothing written, when
    /// place is null or too small.
    virtual InsertEffect* cloneInto(void* place, std::size_t size) const noexcept = 0;

    // A value edit rewrites the settings of a group's or instrument's effect
    // in place while starting voices copy it: relaxed fields.
    Relaxed<float> outLevel{1.0f};
    Relaxed<std::int32_t> executionOrder{0};
    std::int32_t controlCounter = 0;
    float gainLeft = 1.0f;
    float gainRight = 1.0f;

protected:
    /// Whether process has anything to do.
    bool active() const noexcept { return executionOrder > 0 && frameCount > 0 && left; }
    /// The closing step of every insert effect: left x gainLeft x outLevel,
    /// right (when present) x gainRight x outLevel.
    void applyOutputGains() noexcept;

    /// Splits the block into stretches that end where controlCounter reaches
    /// a multiple of the control interval. fn(start, length, controlIndex,
    /// atControlPoint) runs once per stretch; controlCounter advances.
    template <class Fn> void forEachControlStretch(Fn&& fn) noexcept
    {
        std::int32_t start = 0;
        std::int32_t index = 0;
        while (start < frameCount) {
            const std::int32_t phase = controlCounter % kEffectControlInterval;
            const bool atPoint = phase == 0;
            std::int32_t length = kEffectControlInterval - phase;
            if (length > frameCount - start)
                length = frameCount - start;
            fn(start, length, index, atPoint);
            if (atPoint)
                ++index;
            controlCounter = (controlCounter + length) & 0x7FFFFFFF;
            start += length;
        }
    }
};

/// The placement copy of an insert effect class.
template <class Derived, class Base = InsertEffect> class InsertEffectOf : public Base {
public:
    std::size_t objectSize() const noexcept override { return sizeof(Derived); }
    InsertEffect* cloneInto(void* place, std::size_t size) const noexcept override
    {
        if (!place || size < sizeof(Derived))
            return nullptr;
        return new (place) Derived(static_cast<const Derived&>(*this));
    }
};

} // namespace zorvik
