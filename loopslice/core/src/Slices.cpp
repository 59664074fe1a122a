/*
 * Keeps slices over a sample in ascending position order and turns the active ones into a list of
 * start and end ranges. Slices enter through addSlice, which leaves lengths alone, so
 * computeLengths has to run before lengths are used; setSensitivity and setGate both run it. With
 * a gate set, audibleLength shortens a slice by following the block peaks of the sample's preview.
 * buildSegmentList then cuts the sample at active slices and loop points and, when processing,
 * looks for a sustain loop in each range.
 */
#include "loopslice/core/Slices.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "loopslice/core/Helpers.h"

namespace qlx {

void CSliceSequence::setSensitivity(int32_t s)
{
    sensitivity_ = s;
    // An s of 0 gives a threshold of 32767 and 99 gives 0, so a higher setting lowers the
    // threshold.
    threshold_ = 32767 - mulDivUp(s, 32767, 99);
    computeLengths();
}

void CSliceSequence::setGate(int32_t g)
{
    gate_ = g;
    computeLengths();
}

// Positions outside the sample are dropped, as is everything while no sample is set. A position
// holds one slice, so a duplicate is merged and the higher level kept.
void CSliceSequence::addSlice(const CSlice& slice)
{
    if (slice.position() < 0 || !sample_ || slice.position() >= sample_->frameCount())
        return;
    auto it = slices_.begin();
    for (; it != slices_.end(); ++it) {
        if (it->position() == slice.position()) {
            it->setLevel(std::max(it->level(), slice.level()));
            // Type 3 wins over the others and 1 replaces 2, so the result doesn't depend on which
            // of these arrives first.
            if (slice.type() == 3)
                it->setType(3);
            else if (slice.type() == 1 && it->type() == 2)
                it->setType(1);
            return;
        }
        if (it->position() > slice.position())
            break;
    }
    slices_.insert(it, slice);
}

void CSliceSequence::computeLengths()
{
    // The curve is exponential: gate 500 gives about 0.045 and 999 about 1.
    const float x = std::pow(0.002f, 1.0f - float(gate_) * 0.001001001f);
    const int32_t frames = sample_ ? sample_->frameCount() : 0;
    // Only the container's elements are changed; iterate mutable copies via index.
    auto& list = const_cast<NSKestrum::CLinkedList<CSlice>&>(slices_);
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!isActive(*it)) {
            it->setLength(1);
            continue;
        }
        // Inactive slices are absorbed by the active one before them: starts 0, 100 and 300 with
        // 100 inactive give the first a raw length of 300.
        auto n = std::next(it);
        while (n != list.end() && !isActive(*n))
            ++n;
        const int32_t raw = (n == list.end() ? frames : n->position()) - it->position();
        it->setLength(gate_ > 0 ? audibleLength(it->position(), raw, x) : raw);
    }
}

// Counts the frames until a decaying envelope falls below x, up to length. Without a preview there
// are no peaks to follow, so the full length stands.
int32_t CSliceSequence::audibleLength(int32_t start, int32_t length, float x) const
{
    const int32_t end = start + length;
    if (start >= end)
        return 0;
    const CWaveSamplePreview* pv = sample_ ? sample_->preview() : nullptr;
    if (!pv)
        return length;
    const bool stereo = sample_->isStereo() && !pv->right.empty();
    float envelope = 1.0f;
    int32_t scanned = 0;
    // Only the first step spans 1024 frames, later ones 128. Silence with x at 0.045 needs 30
    // decays of 0.9 and ends at 1024 + 29 * 128 = 4736 frames.
    int32_t step = 1024;
    int32_t s = start;
    for (;;) {
        const int32_t n = std::min(step, end - s);
        int peak = 0;
        // The preview holds no entry for a partial last block, so the index is capped at its
        // count.
        const int32_t last = std::min((s + n) / 64, pv->blockCount);
        for (int32_t b = s / 64; b < last; ++b) {
            const int lo = pv->left[size_t(2 * b)], hi = pv->left[size_t(2 * b + 1)];
            int value;
            if (!stereo) {
                value = std::max(std::abs(lo), std::abs(hi));
            } else {
                const int rlo = pv->right[size_t(2 * b)], rhi = pv->right[size_t(2 * b + 1)];
                // The larger extreme of each channel keeps its sign, so opposite phases cancel in
                // the sum.
                const int l = std::abs(hi) > std::abs(lo) ? hi : lo;
                const int r = std::abs(rhi) > std::abs(rlo) ? rhi : rlo;
                value = std::abs(l + r);
            }
            peak = std::max(peak, value);
        }
        scanned += n;
        if (float(peak) / 32768.0f > envelope) {
            envelope = float(peak) / 32768.0f;
        } else {
            envelope *= 0.9f;
            if (envelope < x)
                return scanned;
        }
        s += n;
        if (s >= end)
            return scanned;
        step = 128;
    }
}

namespace {

// Picks the loudest left-channel frame near the end and another further back as loop points. A
// segment too short for the search windows keeps its full range and a gain of 1.
void findSustainLoop(const C16BitWaveSample& sample, CSegment& seg)
{
    const int64_t rate = sample.rate();
    // At 44100 these are 400, 400 and 20000 frames, so a segment needs 1200. The 64-bit rate
    // matters because 20000 * 192000 overflows 32 bits.
    const int32_t a = int32_t(400 * rate / 44100), b = a, c = int32_t(20000 * rate / 44100);
    seg.sustainStart = seg.start;
    seg.sustainEnd = seg.end;
    seg.sustainGain = 1.0f;
    if (int64_t(seg.end) - seg.start < int64_t(a) + 2 * int64_t(b) || b <= 0)
        return;
    const int16_t* left = sample.data(1);
    int best = -1;
    int32_t endFrame = seg.end - a;
    for (int32_t i = 0; i < b; ++i) {
        const int32_t f = seg.end - a - i;
        const int v = std::abs(int(left[f]));
        if (v > best) {
            best = v;
            endFrame = f;
        }
    }
    const float peakEnd = float(best) / 32768.0f;
    // The start search goes back at most c frames or half the way to the segment start: for 0 to
    // 10000 with endFrame 9600, q is 4800.
    const int32_t q = endFrame - std::min(c, (endFrame - seg.start) / 2);
    int bestStart = -1;
    int32_t startFrame = q;
    for (int32_t i = 0; i < b && q - i >= seg.start; ++i) {
        const int v = std::abs(int(left[q - i]));
        if (v > bestStart) {
            bestStart = v;
            startFrame = q - i;
        }
    }
    const float peakStart = float(std::max(bestStart, 0)) / 32768.0f;
    seg.sustainEnd = endFrame;
    seg.sustainStart = startFrame;
    // The gain scales the start peak to the end peak; a silent start would divide by zero.
    seg.sustainGain = peakStart == 0.0f ? 1.0f : peakEnd / peakStart;
}

} // namespace

// The caller owns the returned list. Slice lengths are read only when processing is set; otherwise
// each active slice runs to the next active one.
CSegmentList* buildSegmentList(
    const C16BitWaveSample& sample, const CSliceSequence* sequence, bool flag, bool processing)
{
    auto list = std::make_unique<CSegmentList>();
    const int32_t frames = sample.frameCount();
    const int32_t ls = sample.loopStart(), le = sample.loopEnd();
    int32_t cs = 0, ce = 0;
    auto append = [&](int32_t s, int32_t e) {
        CSegment seg;
        seg.start = s;
        seg.end = e;
        list->pushBack(seg);
    };
    bool first = true;
    bool anyHeard = false;
    if (sequence) {
        for (auto it = sequence->begin(); it != sequence->end(); ++it) {
            if (!sequence->isActive(*it))
                continue;
            anyHeard = true;
            const int32_t p = it->position();
            auto nx = std::next(it);
            while (nx != sequence->end() && !sequence->isActive(*nx))
                ++nx;
            const int32_t n = nx == sequence->end() ? frames : nx->position();
            const int32_t e = processing ? p + it->length() : n;
            // The part before the first active slice gets its own segments, split at loop points
            // that fall inside it.
            if (first && p > 0) {
                cs = 0;
                ce = p;
                if (0 < ls && ls < p) {
                    append(0, ls);
                    cs = ls;
                }
                if (le < p) {
                    append(cs, le);
                    cs = le;
                }
                append(cs, p);
            }
            first = false;
            cs = p;
            ce = e;
            bool skip = it->flag() && flag && processing;
            // With p 0, e 600 and n 1000, a loop start of 300 gives 0 to 300 and leaves 300 to 600
            // for later. A loop start of 700 lies past the audible part, so 0 to 600 is added and
            // the rest skipped.
            if (p < ls && ls < n) {
                if (!skip)
                    append(cs, std::min(ls, e));
                cs = ls;
                if (ls >= e)
                    skip = true;
            }
            if (p < le && le < n) {
                if (!skip)
                    append(cs, std::min(le, e));
                cs = le;
                if (le >= e)
                    continue;
            }
            if (!skip)
                append(cs, ce);
        }
    }
    // Without active slices only the loop points cut: 1000 frames looped from 200 to 800 give
    // three segments.
    if (!anyHeard) {
        cs = 0;
        ce = frames;
        if (ls > 0) {
            append(0, ls);
            cs = ls;
        }
        if (le < frames) {
            append(cs, le);
            cs = le;
        }
        append(cs, ce);
    }
    for (CSegment& seg : *list) {
        if (processing) {
            findSustainLoop(sample, seg);
        } else {
            seg.sustainStart = seg.start;
            seg.sustainEnd = seg.end;
            seg.sustainGain = 1.0f;
        }
    }
    return list.release();
}

CSegmentList* copySegmentList(const CSegmentList& list)
{
    return new CSegmentList(list);
}

} // namespace qlx
