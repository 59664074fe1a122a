/*
 * Stores 16-bit samples in one array per channel and converts them to and from float, 16-bit and
 * 24-bit scaled values, singly, in runs or as interleaved pairs. It also finds quiet cut points
 * and builds the min/max preview that slice gating reads. Writes, resize and takeChannel leave an
 * attached preview as it was, so attachPreview has to run again after the audio changes. Indexes
 * and ranges are not checked in the accessors; callers keep them within the frame count.
 */
#include "loopslice/core/WaveSample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qlx {

int16_t floatToSample(float value)
{
    // The scale is 32767 here but 32768 in the readers, so 1.0 is stored as 32767 and reads back
    // just below 1.
    const double v = std::nearbyint(double(value) * 32767.0); // default rounding: ties to even
    if (!(v >= -32768.0))
        return v > 0 ? 32767 : -32768; // NaN lands here as -32768
    return v > 32767.0 ? 32767 : int16_t(v);
}

namespace {
int16_t from24(float v)
{
    // Values outside the 32-bit range, and NaN, must not reach the integer cast, whose result
    // would be undefined.
    if (!(v > -2147483648.0f && v < 2147483647.0f))
        return v > 0 ? int16_t(32767) : int16_t(-32768);
    // This undoes the factor 256 of read24, so 1000 reads as 256000 and writes back as 1000. The
    // shift rounds down: 511 becomes 1 and -1 stays -1.
    return int16_t(int32_t(v) >> 8);
}
} // namespace

C16BitWaveSample::C16BitWaveSample(int32_t rate, int32_t frames, bool stereo)
    : CABCWaveSample(rate, std::max(frames, 0), 16, stereo)
{
    left_.resize(size_t(frameCount_));
    if (stereo)
        right_.resize(size_t(frameCount_));
}

void C16BitWaveSample::setLoop(int32_t kind, int32_t start, int32_t end)
{
    loopKind_ = kind;
    loopEnabled_ = 1;
    rangeStart_ = start;
    rangeEnd_ = end;
}

// Only grows: a smaller n is ignored, and added frames are silent.
void C16BitWaveSample::resize(int32_t n)
{
    if (n < frameCount_)
        return;
    left_.resize(size_t(n), 0);
    if (stereo_)
        right_.resize(size_t(n), 0);
    frameCount_ = n;
}

void C16BitWaveSample::clear(int32_t start, int32_t count, int channel)
{
    auto& a = array(channel);
    std::fill(a.begin() + start, a.begin() + start + count, int16_t(0));
}

// Moves the other sample's left channel into this one and makes it stereo. The other sample loses
// that audio, and a different sample class is ignored. Both should have the same frame count, as
// nothing here adjusts it.
void C16BitWaveSample::takeChannel(CABCWaveSample& other, int channel)
{
    auto* o = dynamic_cast<C16BitWaveSample*>(&other);
    if (!o)
        return;
    if (channel == 2) {
        right_ = std::move(o->left_);
    } else {
        // The own left channel has to move to the right before the incoming one replaces it.
        right_ = std::move(left_);
        left_ = std::move(o->left_);
    }
    o->left_.clear();
    stereo_ = true;
}

float C16BitWaveSample::readFloat(int32_t i, int ch) const
{
    return array(ch)[size_t(i)] / 32768.0f;
}
void C16BitWaveSample::writeFloat(int32_t i, float v, int ch)
{
    array(ch)[size_t(i)] = floatToSample(v);
}
void C16BitWaveSample::readFloats(int32_t s, int32_t n, float* out, int ch) const
{
    const int16_t* a = array(ch).data() + s;
    for (int32_t i = 0; i < n; ++i)
        out[i] = a[i] / 32768.0f;
}
void C16BitWaveSample::writeFloats(int32_t s, int32_t n, const float* in, int ch)
{
    int16_t* a = array(ch).data() + s;
    for (int32_t i = 0; i < n; ++i)
        a[i] = floatToSample(in[i]);
}
int16_t C16BitWaveSample::read16(int32_t i, int ch) const
{
    return array(ch)[size_t(i)];
}
void C16BitWaveSample::write16(int32_t i, int16_t v, int ch)
{
    array(ch)[size_t(i)] = v;
}
void C16BitWaveSample::read16s(int32_t s, int32_t n, int16_t* out, int ch) const
{
    std::copy_n(array(ch).data() + s, n, out);
}
void C16BitWaveSample::write16s(int32_t s, int32_t n, const int16_t* in, int ch)
{
    std::copy_n(in, n, array(ch).data() + s);
}
float C16BitWaveSample::read24(int32_t i, int ch) const
{
    return array(ch)[size_t(i)] * 256.0f;
}
void C16BitWaveSample::write24(int32_t i, float v, int ch)
{
    array(ch)[size_t(i)] = from24(v);
}
void C16BitWaveSample::read24s(int32_t s, int32_t n, float* out, int ch) const
{
    for (int32_t i = 0; i < n; ++i)
        out[i] = read24(s + i, ch);
}
void C16BitWaveSample::write24s(int32_t s, int32_t n, const float* in, int ch)
{
    for (int32_t i = 0; i < n; ++i)
        write24(s + i, in[i], ch);
}
void C16BitWaveSample::readStereo16(int32_t s, int32_t n, int16_t* pairs) const
{
    for (int32_t i = 0; i < n; ++i) {
        pairs[2 * i] = left_[size_t(s + i)];
        // Mono fills both halves of the pair from the left channel; writeStereo16 drops the second
        // half in return.
        pairs[2 * i + 1] = stereo_ ? right_[size_t(s + i)] : left_[size_t(s + i)];
    }
}
void C16BitWaveSample::writeStereo16(int32_t s, int32_t n, const int16_t* pairs)
{
    for (int32_t i = 0; i < n; ++i) {
        left_[size_t(s + i)] = pairs[2 * i];
        if (stereo_)
            right_[size_t(s + i)] = pairs[2 * i + 1];
    }
}
void C16BitWaveSample::readStereo24(int32_t s, int32_t n, float* pairs) const
{
    for (int32_t i = 0; i < n; ++i) {
        pairs[2 * i] = read24(s + i, 1);
        pairs[2 * i + 1] = read24(s + i, stereo_ ? 2 : 1);
    }
}
void C16BitWaveSample::writeStereo24(int32_t s, int32_t n, const float* pairs)
{
    for (int32_t i = 0; i < n; ++i) {
        write24(s + i, pairs[2 * i], 1);
        if (stereo_)
            write24(s + i, pairs[2 * i + 1], 2);
    }
}

// Searches outward from start, one frame forward and one back in turn, so the nearest hit wins and
// forward wins a tie. A hit is a frame below 1023 or a sign change, in either channel.
int32_t C16BitWaveSample::findQuietPoint(int32_t start) const
{
    if (frameCount_ == 0)
        return 0;
    start = std::clamp(start, 0, frameCount_ - 1);
    auto quiet = [&](int32_t i) {
        return std::abs(left_[size_t(i)]) < 1023 || (stereo_ && std::abs(right_[size_t(i)]) < 1023);
    };
    auto crosses = [&](int32_t a, int32_t b) {
        auto sign = [](int v, int w) { return (v > 0 && w < 0) || (v < 0 && w > 0); };
        return sign(left_[size_t(a)], left_[size_t(b)])
            || (stereo_ && sign(right_[size_t(a)], right_[size_t(b)]));
    };
    // The search ends 25000 frames away or at the sample's edge and returns that frame even if it
    // is loud: from frame 5 of a long loud sample with no crossings it returns 0.
    const int32_t fLimit = std::min(frameCount_ - 1, start + 25000);
    const int32_t bLimit = std::max(0, start - 25000);
    int32_t f = start, b = start;
    for (;;) {
        if (quiet(f) || f >= fLimit)
            return f;
        ++f;
        if (crosses(f - 1, f))
            return f;
        if (quiet(b) || b <= bLimit)
            return b;
        --b;
        // The later frame of the crossing pair is returned, as in the forward search.
        if (crosses(b, b + 1))
            return b + 1;
    }
}

void C16BitWaveSample::attachPreview()
{
    auto p = std::make_unique<CWaveSamplePreview>();
    // A tail shorter than 64 frames gets no block of its own.
    p->blockCount = frameCount_ / 64;
    auto build = [&](const std::vector<int16_t>& a, std::vector<int16_t>& out) {
        out.resize(size_t(p->blockCount) * 2);
        for (int32_t i = 0; i < p->blockCount; ++i) {
            const int32_t s = 64 * i;
            // Blocks start 64 frames apart but cover up to 192, so they overlap: 200 frames give
            // three blocks, over 0 to 191, 64 to 199 and 128 to 199.
            const int32_t n = std::min(192, frameCount_ - s);
            int16_t lo = a[size_t(s)], hi = a[size_t(s)];
            for (int32_t k = 1; k < n; ++k) {
                lo = std::min(lo, a[size_t(s + k)]);
                hi = std::max(hi, a[size_t(s + k)]);
            }
            // Each block stores its minimum, then its maximum, the order audibleLength expects.
            out[size_t(2 * i)] = lo;
            out[size_t(2 * i + 1)] = hi;
        }
    };
    build(left_, p->left);
    if (stereo_)
        build(right_, p->right);
    preview_ = std::move(p);
}

} // namespace qlx
