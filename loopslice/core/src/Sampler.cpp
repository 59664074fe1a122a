/*
 * Plays segments of a 16-bit sample through a ring of eight voices, in blocks of 64 output frames.
 * startSegment releases the voices still sounding and sets up the next one; render then advances
 * the active voices by one block and sums them. Envelope and compressor levels move once per
 * block, and the gain is ramped per frame towards the value they give. Steps are fixed point with
 * 14 fraction bits, so 16384 means one source frame per output frame.
 */
#include "loopslice/core/Sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "loopslice/core/Helpers.h"
#include "loopslice/core/Interpolation.h"

namespace qlx {

namespace {
constexpr int kFetch = 4096 + 16;
constexpr float kSilence = 0.0000625f;
} // namespace

CRendivoSampler::CRendivoSampler(const C16BitWaveSample* sample, int32_t rate)
    : sample_(sample)
    , pitchTable_(CDSPTables::pitchTable())
    , interpolationTable_(CDSPTables::interpolationTable())
    , fetchLeft_(kFetch)
    , fetchRight_(kFetch)
    , interpolate_(interpolateBlock())
{
    setRate(rate);
}

// Takes over the settings and the sample pointer but no sounding voices. setRate acquires the rate
// tables again, so that each object releases its own claim on the cache.
CRendivoSampler::CRendivoSampler(const CRendivoSampler& o)
    : sample_(o.sample_)
    , pitch_(o.pitch())
    , level_(o.level_.load())
    , transientOn_(o.transientOn())
    , transientAttack_(o.transientAttack())
    , transientDecay_(o.transientDecay())
    , transientTail_(o.transientTail())
    , compressorOn_(o.compressorOn())
    , compressorThreshold_(o.compressorThreshold_.load())
    , compressorAmount_(o.compressorAmount_.load())
    , compressorAttack_(o.compressorAttack())
    , compressorRelease_(o.compressorRelease())
    , pitchTable_(o.pitchTable_)
    , interpolationTable_(o.interpolationTable_)
    , fetchLeft_(kFetch)
    , fetchRight_(kFetch)
    , interpolate_(o.interpolate_)
{
    setRate(o.rate_);
}

CRendivoSampler::~CRendivoSampler()
{
    if (increments_)
        CDSPTablesCache::instance().release(rate_);
}

// Sounding voices keep the rateRatio they started with. rate_ must hold the old value until
// release has run, since it names the tables to give back; a null increments_ means none are held.
void CRendivoSampler::setRate(int32_t r)
{
    r = clampInt(r, kMinOutputRate, kMaxOutputRate);
    if (r == rate_ && increments_)
        return;
    CDSPTables* t = CDSPTablesCache::instance().acquire(r);
    if (increments_)
        CDSPTablesCache::instance().release(rate_);
    rate_ = r;
    increments_ = t->increments();
    decays_ = t->decays();
}

// c grows with compLevel, so a rising compressor level lowers the gain. With amount 127 and level
// 1, c is about 2.001, roughly half gain; with amount 0 it is 1.001. Levels under the threshold
// count as the threshold.
float CRendivoSampler::voiceGain(const CSamplerVoice& v) const
{
    const float t = float(compressorThreshold_.load(std::memory_order_relaxed)) * 0.00390625f + 0.01f;
    const float a = float(compressorAmount_.load(std::memory_order_relaxed)) * 0.007874016f;
    const float x = std::max(v.compLevel, t);
    const float c = compressorOn() ? 2.0f * x * a + (1.0f - a) + 0.001f : 1.0f;
    return (1.0f / c) * v.envLevel * (level_.load(std::memory_order_relaxed) * 0.001f) * 0.8333333f;
}

void CRendivoSampler::initSegmentVoice(CSamplerVoice& v, const CSegment& s) const
{
    v = CSamplerVoice();
    v.position = s.start;
    v.fraction = 0;
    v.rateRatio = float(sample_->rate()) / float(rate_);
    // envState is 0 for silent, 1 for attack, 2 for decay and 3 for release.
    if (transientOn() && transientAttack() > 0) {
        v.envState = 1;
        v.envLevel = 0.0f;
    } else {
        v.envState = 2;
        v.envLevel = 1.0f;
    }
    v.inLoop = false;
    v.loopFade = 1.0f;
    // The fade lasts for a percentage of the stretch up to sustainEnd plus all of the rest up to
    // end. With start 0, sustainEnd 1000, end 1200 and a tail of 49, that is 1000 * 50 / 100 + 200
    // = 700 frames.
    const int64_t f = transientOn() ? transientTail() + 1 : 1;
    const int64_t fadeLength = (int64_t(s.sustainEnd) - s.start) * f / 100 + (int64_t(s.end) - s.sustainEnd);
    v.fadeStep = fadeLength > 1 ? float(1.0 / double(fadeLength)) : 1.0f;
    v.sustainStart = s.sustainStart;
    v.sustainEnd = s.sustainEnd;
    v.direction = 0;
    v.levelRamp = 1.0f;
    const int32_t span = s.sustainEnd - s.sustainStart;
    v.rampStep = span != 0 ? (1.0f - s.sustainGain) / float(span) : 0.0f;
    if (compressorAttack() > 0) {
        v.compState = 1;
        v.compLevel = 0.0f;
    } else {
        v.compState = 2;
        v.compLevel = 1.0f;
    }
    v.gain = voiceGain(v);
}

CSamplerVoice& CRendivoSampler::nextVoice()
{
    voiceIndex_ = uint16_t((voiceIndex_ + 1) & 7);
    return voices_[voiceIndex_];
}

// The setup must come last: the loop may also put the slot just picked into release, and
// initSegmentVoice overwrites that.
void CRendivoSampler::startSegment(const CSegment& segment)
{
    CSamplerVoice& v = nextVoice();
    for (CSamplerVoice& o : voices_)
        if (o.envState != 0)
            o.envState = 3;
    initSegmentVoice(v, segment);
}

void CRendivoSampler::releaseAll()
{
    for (CSamplerVoice& o : voices_)
        if (o.envState != 0)
            o.envState = 3;
}

void CRendivoSampler::resetVoices()
{
    for (CSamplerVoice& o : voices_)
        o = CSamplerVoice();
}

bool CRendivoSampler::isIdle() const
{
    const int s = voices_[voiceIndex_].envState;
    return s < 1 || s > 3;
}

int32_t CRendivoSampler::stepFor(const CSamplerVoice& v) const
{
    const int idx = clampInt(pitch() + kPitchTableOffset, 0, 19199);
    // A rate read from a file can be negative (an AIFF rate is only checked
    // for 0): such a voice stands still instead of reading before its fetch buffer.
    const double step = std::trunc(double(pitchTable_[idx]) * double(v.rateRatio));
    if (!(step > 0.0))
        return 0;
    // The cap is 64 source frames per output frame, so a block uses at most 4096 and fits kFetch
    // along with its 16 look-ahead frames.
    return int32_t(std::min(step, 1048576.0));
}

// Adds the frames up to sustainEnd to the fade length and divides by the step: 1000 plus 700
// frames give 1700 at step 16384 and 850 at 32768. With the shaper on, the envelope may reach
// silence sooner and shorten this, except at decay 1023, which sets no such limit.
double CRendivoSampler::segmentOutputLength(const CSegment& s) const
{
    CSamplerVoice v;
    initSegmentVoice(v, s);
    const double frames = double(v.sustainEnd - s.start) + double(v.loopFade) / double(v.fadeStep);
    const int32_t step = std::max(stepFor(v), 1);
    double out = frames / (double(step) / 16384.0);
    if (transientOn()) {
        double e = v.envState == 1 ? 64.0 / double(increments_[clampInt(transientAttack(), 0, 1023)]) : 0.0;
        const int d = clampInt(transientDecay(), 0, 1023);
        if (d < 1023) {
            e += std::log(0.0000625) / std::log(double(decays_[d])) * 64.0;
            out = std::min(out, e);
        }
    }
    return std::max(out, 1.0);
}

int32_t CRendivoSampler::segmentOutputFrames(const CSegment& s) const
{
    const double out = segmentOutputLength(s);
    return out >= 2147483647.0 ? 2147483647 : int32_t(out);
}

void CRendivoSampler::render(float* const buffers[2])
{
    std::memset(buffers[0], 0, 64 * sizeof(float));
    if (buffers[1])
        std::memset(buffers[1], 0, 64 * sizeof(float));
    for (CSamplerVoice& v : voices_)
        if (v.envState != 0)
            renderVoice(v, buffers[0], buffers[1]);
}

void CRendivoSampler::renderVoice(CSamplerVoice& v, float* outLeft, float* outRight)
{
    // An attack starts at level zero, so state 1 is exempt. The floor of loopFade lies below
    // kSilence, which lets a finished fade free its voice here.
    if ((v.envState == 2 || v.envState == 3) && v.loopFade * v.envLevel < kSilence) {
        v.envState = 0;
        return;
    }
    const int32_t step = stepFor(v);
    const int cAttack = clampInt(compressorAttack(), 0, 1023);
    const int cRelease = clampInt(compressorRelease(), 0, 1023);
    if (v.compState == 1)
        v.compLevel += increments_[cAttack];
    else if (v.compState == 2)
        v.compLevel *= decays_[cRelease];
    if (v.compLevel > 1.0f) {
        v.compState = 2;
        v.compLevel = 1.0f;
    }
    const bool shaper = transientOn();
    const int a = shaper ? clampInt(transientAttack(), 0, 1023) : 0;
    const int d = shaper ? clampInt(transientDecay(), 0, 1023) : 1023;
    float attackStep = 0.0f;
    if (v.envState == 1) {
        v.envLevel += increments_[a];
        attackStep = increments_[a] / 64.0f;
    } else if (v.envState == 2) {
        v.envLevel *= decays_[d];
    } else if (v.envState == 3) {
        v.envLevel *= decays_[0];
    }
    if (v.envLevel > 1.0f) {
        v.envState = 2;
        v.envLevel = 1.0f;
    }
    const float target = voiceGain(v);
    float g = v.gain;
    float gainStep = (target - g) / 64.0f;
    // An attack may climb faster than the even ramp and then hold. From 0 to a target of 0.5,
    // gainStep is 1/128; an increment of 1 makes attackStep 1/64, which gets there after 32
    // frames.
    if (gainStep >= attackStep)
        attackStep = 0.0f;

    // The interpolator needs the fraction from before this block. With fraction 8192 and step
    // 24576, total is 1581056: 96 whole source frames are used and 8192 carries over.
    const int64_t i0 = v.fraction;
    const int64_t total = i0 + 64 * int64_t(step);
    v.fraction = int32_t(total % 16384);
    const int32_t count = int32_t(total / 16384);

    const int16_t* srcL = sample_->data(1);
    const int16_t* srcR = sample_->data(2);
    const int32_t frames = sample_->frameCount();
    float* fl = fetchLeft_.data();
    float* fr = fetchRight_.data();
    // Reads n frames, bouncing between the sustain points. With sustainStart 10 and sustainEnd 14
    // the path is 12, 13, 13, 12, 11, 10, 11: the turn at the end repeats a frame, the one at the
    // start does not. Fade and ramp apply only once inLoop is set.
    auto fetch = [&](CSamplerVoice& st, int32_t n, int32_t at, bool store) {
        for (int32_t k = 0; k < n; ++k) {
            const int32_t p = st.position;
            const bool inside = p >= 0 && p < frames;
            const float l = inside ? srcL[p] / 32768.0f : 0.0f;
            const float r = inside ? srcR[p] / 32768.0f : 0.0f;
            const float m = st.levelRamp * st.loopFade;
            fl[at + k] = l * m;
            fr[at + k] = r * m;
            if (st.inLoop) {
                st.loopFade = std::max(st.loopFade - st.fadeStep, 0.000001f);
                if (st.direction == 1)
                    st.levelRamp += st.rampStep;
                else
                    st.levelRamp -= st.rampStep;
            }
            if (st.direction == 0 || st.direction == 1) {
                ++st.position;
                if (st.position >= st.sustainEnd) {
                    if (store)
                        st.inLoop = true;
                    st.direction = 2;
                    // the backward step follows at once
                    --st.position;
                    if (st.position <= st.sustainStart)
                        st.direction = 1;
                }
            } else {
                --st.position;
                if (st.position <= st.sustainStart)
                    st.direction = 1;
            }
        }
    };
    fetch(v, std::min(count, 4096), 0, true);
    // Look-ahead runs on a copy because the next block must fetch these frames again as its own.
    // With store false, the copy cannot start the loop fade.
    CSamplerVoice look = v;
    fetch(look, 16, std::min(count, 4096), false);

    float il[64], ir[64];
    interpolate_(fl, fr, i0, step, il, ir);
    for (int m = 0; m < 64; ++m) {
        outLeft[m] += il[m] * g;
        if (outRight)
            outRight[m] += ir[m] * g;
        if (attackStep > 0.0f && attackStep > gainStep) {
            g += attackStep;
            if (g >= target) {
                g = target;
                attackStep = 0.0f;
                gainStep = 0.0f;
            }
        } else {
            g += gainStep;
        }
    }
    v.gain = g;
}

} // namespace qlx
