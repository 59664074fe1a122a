#pragma once
// The preview engine of one loop: plays the loop's segments one after the
// other at a tempo, each on a fresh voice of the slice sampler, through the
// preview equalizer, in blocks of 64 output frames. Segment starts fall on
// the 64-frame grid; render() accepts any frame count and keeps the unused
// rest of its last block for the next call.
//
// Threads: the control side (start, stop, tempo and the other locked
// setters) takes stateLock blocking; the audio side (render) only ever
// try-locks, stateLock before segmentLock, and when a lock is busy it keeps
// playing with what it has and acts on the request at a later block. render()
// never allocates and never waits.

#include <cstdint>

#include "loopslice/core/Equalizer.h"
#include "loopslice/core/Helpers.h"
#include "loopslice/core/Sampler.h"
#include "loopslice/core/Slices.h"
#include "loopslice/kestrum/Media.h"

namespace qlx {

/// Tempo in thousandths of BPM at which `frames` at `rate` last `beats` beats.
int32_t tempoFromLength(int64_t frames, int32_t rate, int64_t beats);
/// Nearest multiple of 64, halves away from zero.
int32_t round64(int64_t x);

class CRendivoSequencer {
public:
    explicit CRendivoSequencer(const C16BitWaveSample* sample);
    CRendivoSequencer(const CRendivoSequencer& other);
    CRendivoSequencer& operator=(const CRendivoSequencer&) = delete;
    virtual ~CRendivoSequencer();

    void setSliceSequence(const CSliceSequence* slices);
    void rebuildSegments();
    void installSegments(CSegmentList* list);
    bool hasSegments() const;
    int32_t segmentCount() const;
    CSegment segmentByIndex(int32_t i) const;
    int32_t segmentOutputLength(const CSegment& s) const { return sampler_.segmentOutputFrames(s); }
    void startSegmentByIndex(int32_t i);

    void start();
    void stop();
    void resetStartPosition();
    bool isStopped();

    void render(float* const buffers[2], int32_t n);
    void renderBlock(float* const buffers[2]);
    void renderForExport(float* const buffers[2]);
    void resetVoices();

    void setMode(bool processing);
    void setTempo(int32_t tempo);
    void setFlag(bool flag);
    void setTimeSignature(int32_t numerator, int32_t denominator);
    void setBars(int32_t bars);
    void setBeats(int32_t beats);
    void setPitch(int16_t cents) { sampler_.setPitch(cents); }
    void setSamplerValue(int16_t level) { sampler_.setLevel(level); }
    void setTransientShaperOn(bool on) { sampler_.setTransientShaperOn(on); }
    void setTransientAttack(int16_t v) { sampler_.setTransientAttack(v); }
    void setTransientDecay(int16_t v) { sampler_.setTransientDecay(v); }
    void setTransientTail(int16_t v) { sampler_.setTransientTail(v); }
    void setCompressorOn(bool on) { sampler_.setCompressorOn(on); }
    void setCompressorThreshold(int16_t v) { sampler_.setCompressorThreshold(v); }
    void setCompressorAmount(int16_t v) { sampler_.setCompressorAmount(v); }
    void setCompressorAttack(int16_t v) { sampler_.setCompressorAttack(v); }
    void setCompressorRelease(int16_t v) { sampler_.setCompressorRelease(v); }
    void setEqualizerOn(bool on) { equalizer_.setEnabled(on); }
    void setLowCut(int16_t v) { equalizer_.setLowCut(v); }
    void setBand1Frequency(int16_t v) { equalizer_.setBand1Frequency(v); }
    void setBand1Width(int16_t v) { equalizer_.setBand1Width(v); }
    void setBand1Gain(int16_t v) { equalizer_.setBand1Gain(v); }
    void setBand2Frequency(int16_t v) { equalizer_.setBand2Frequency(v); }
    void setBand2Width(int16_t v) { equalizer_.setBand2Width(v); }
    void setBand2Gain(int16_t v) { equalizer_.setBand2Gain(v); }
    void setHighCut(int16_t v) { equalizer_.setHighCut(v); }
    void setOutputRate(int32_t rate);

    bool processing() const { return processing_; }
    int32_t tempo() const { return tempo_; }
    int32_t numerator() const { return numerator_; }
    int32_t denominator() const { return denominator_; }
    int32_t bars() const { return bars_; }
    int32_t beats() const { return beats_; }
    bool flag() const { return flag_; }
    int32_t outputRate() const { return sampler_.rate(); }
    int32_t sampleRate() const;
    int32_t originalTempo() const;
    int32_t playState() const { return playState_; }
    const C16BitWaveSample* sample() const { return sample_; }
    CRendivoSampler& sampler() { return sampler_; }
    const CRendivoSampler& sampler() const { return sampler_; }
    CEqualizerEffect& equalizer() { return equalizer_; }

    /// Sample frames to output frames (scaled by the tempo when asked).
    int32_t toOutput(int64_t x, bool scaled) const;
    int32_t toOutputFrames(int64_t x) const { return toOutput(x, processing_); }

    // Segment navigation (segments in ascending start order).
    CSegment segmentAt(int32_t p) const;
    CSegment firstLoopSegment() const;
    CSegment nextSegmentAfter(int32_t p) const;

private:
    void scheduleCurrent();
    void scheduleNext();

    const C16BitWaveSample* sample_;
    const CSliceSequence* slices_ = nullptr;
    CRendivoSampler sampler_;
    CEqualizerEffect equalizer_;
    NSKestrum::CSpinLock segmentLock_;
    CSegmentList* segments_ = nullptr;
    NSKestrum::CSpinLock stateLock_;
    int32_t playState_ = 0; ///< 0 idle, 1 stopping, 2 playing
    int32_t command_ = 0; ///< 0 none, 1 start, 3 stop
    CSegment startSegment_;
    int32_t nextStart_ = 0;
    int32_t pendingCount_ = 0;
    float pendingLeft_[64] = {};
    float pendingRight_[64] = {};
    float scratch_[64] = {};
    int32_t currentStart_ = -1;
    int32_t scheduledTime_ = -1;
    int32_t scheduleStep_ = 0;
    int32_t countdown_ = 0;
    int32_t savedTempo_ = -1;
    bool flag_ = false;
    int32_t tempo_ = kDefaultTempo;
    int32_t numerator_ = 4;
    int32_t denominator_ = 4;
    int32_t bars_ = 0;
    int32_t beats_ = 0;
    bool processing_ = false;
};

} // namespace qlx
