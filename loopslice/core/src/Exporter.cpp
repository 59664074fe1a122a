/*
 * Turns a sequenced loop into 16-bit samples, either one for each slice or a single one for the
 * whole loop, and reports their place in pulses and their length in output frames. The constructor
 * readies the sequencer and picks the segments that count as slices; the queries and the renderer
 * then work from that list. Lengths follow the sequencer's current output rate, so they must be
 * asked for again after a rate change.
 */
#include "loopslice/core/Exporter.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "loopslice/core/Helpers.h"

namespace qlx {

CExporter::CExporter(const std::string& name, const CRendivoSequencer& sequencer, bool sliceMode)
    : name_(name)
    , sequencer_(sequencer)
    , sliceMode_(sliceMode)
{
    if (!sequencer_.processing()) {
        sequencer_.setMode(true);
        sequencer_.rebuildSegments();
    }
    // Output begins at the sample's own rate, whatever rate the sequencer had before.
    sequencer_.setOutputRate(sequencer_.sampleRate());
    const int32_t ls = sequencer_.sample()->loopStart(), le = sequencer_.sample()->loopEnd();
    for (int32_t i = 0; i < sequencer_.segmentCount(); ++i) {
        const CSegment s = sequencer_.segmentByIndex(i);
        // Only segments wholly inside the loop count: with a loop from 100 to 500, a segment from
        // 450 to 520 is left out.
        if (ls <= s.start && s.end <= le)
            slices_.pushBack(i);
    }
}

int32_t CExporter::ppqLength() const
{
    const int64_t beats = loopLengthInBeats(sequencer_.bars(), sequencer_.numerator(), sequencer_.beats());
    // Beats are counted in units of the denominator, so 4 / denominator turns them into quarters:
    // one bar of 6/8 is 6 beats, or 3 quarters.
    return mulDiv(kPulsesPerQuarter * beats, 4, sequencer_.denominator());
}

int32_t CExporter::sliceCount() const
{
    // Without slice mode the whole loop is the one slice, even when no segment was picked.
    return sliceMode_ ? int32_t(slices_.size()) : 1;
}

int32_t CExporter::framesToPPQ(int64_t x) const
{
    const C16BitWaveSample* s = sequencer_.sample();
    const int64_t beats = loopLengthInBeats(sequencer_.bars(), sequencer_.numerator(), sequencer_.beats());
    // A loop of 88200 frames with 4 beats in 4/4 gives 88200 * 4 / 16 = 22050 frames per quarter.
    const double framesPerQuarter
        = double(int64_t(s->loopEnd()) - s->loopStart()) * sequencer_.denominator() / double(beats * 4);
    // No beats or an empty loop leaves a quotient that is infinite, NaN or zero; such a loop
    // answers pulse 0.
    if (beats == 0 || !(framesPerQuarter > 0.0) || !std::isfinite(framesPerQuarter))
        return 0;
    const double v = std::trunc(double(x) * double(kPulsesPerQuarter) / framesPerQuarter + 0.5);
    const int32_t length = ppqLength();
    if (!(v > 0.0))
        return 0;
    // The limit is tested as a double, before the cast, because a value beyond int32_t cannot be
    // converted.
    return v >= double(length) ? length : int32_t(v);
}

CSliceInfo CExporter::getSliceInfo(int32_t index) const
{
    CSliceInfo info;
    const int32_t ls = sequencer_.sample()->loopStart(), le = sequencer_.sample()->loopEnd();
    if (sliceMode_) {
        // A negative index reads as 0; one past the list returns the default record.
        auto it = slices_.at(size_t(std::max(index, 0)));
        if (it == slices_.end())
            return info;
        const CSegment s = sequencer_.segmentByIndex(int32_t(*it));
        info.length = sequencer_.segmentOutputLength(s);
        info.ppqStart = framesToPPQ(int64_t(s.start) - ls);
        // The length is in output frames and is scaled back to source frames for the pulse
        // position: 48000 frames at 96000 Hz from a 48000 Hz sample are 24000.
        const double source
            = std::trunc(double(sequencer_.sampleRate()) / sequencer_.outputRate() * info.length);
        info.ppqEnd = framesToPPQ(int64_t(s.start) + int64_t(std::min(source, 4e18)) - ls);
        return info;
    }
    info.ppqStart = 0;
    info.ppqEnd = framesToPPQ(int64_t(le) - ls);
    int64_t length = sequencer_.toOutputFrames(int64_t(le) - ls);
    if (!slices_.empty()) {
        int64_t t = 0;
        bool first = true;
        for (long i : slices_) {
            const CSegment s = sequencer_.segmentByIndex(int32_t(i));
            const int32_t r = round64(sequencer_.toOutputFrames(int64_t(s.start) - ls));
            // Starts are kept at least 64 frames apart, as renderSlice does: starts rounded to 0,
            // 0 and 64 become 0, 64 and 128. The two loops must stay in step, or the length no
            // longer fits the rendering.
            t = first ? r : std::max<int64_t>(r, t + 64);
            first = false;
        }
        const CSegment last = sequencer_.segmentByIndex(int32_t(slices_.back()));
        // The last slice may ring past the loop end, and the length then grows to hold it.
        length = std::max<int64_t>(length, t + sequencer_.segmentOutputLength(last));
    }
    info.length = int32_t(std::clamp<int64_t>(length, 0, INT32_MAX));
    return info;
}

void CExporter::renderFrames(C16BitWaveSample& out, int32_t p, int32_t n)
{
    float left[64], right[64];
    const bool stereo = out.isStereo();
    while (n > 0) {
        float* const pair[2] = {left, stereo ? right : nullptr};
        // The block is rendered whole even when fewer frames are wanted, and the surplus is
        // dropped: n = 100 takes two blocks and discards 28 frames.
        sequencer_.renderForExport(pair);
        const int32_t k = std::min(64, n);
        out.writeFloats(p, k, left, 1);
        if (stereo)
            out.writeFloats(p, k, right, 2);
        p += k;
        n -= k;
    }
}

std::unique_ptr<C16BitWaveSample> CExporter::renderSlice(int32_t index)
{
    const CSliceInfo info = getSliceInfo(index);
    const C16BitWaveSample* src = sequencer_.sample();
    auto out = std::make_unique<C16BitWaveSample>(sequencer_.outputRate(), info.length, src->isStereo());
    const int32_t ls = src->loopStart(), le = src->loopEnd();
    if (sliceMode_) {
        out->setLoop(2, 0, info.length);
        sequencer_.resetVoices();
        auto it = slices_.at(size_t(std::max(index, 0)));
        if (it != slices_.end()) {
            sequencer_.startSegmentByIndex(int32_t(*it));
            const int32_t n = std::min(
                info.length, sequencer_.segmentOutputLength(sequencer_.segmentByIndex(int32_t(*it))));
            renderFrames(*out, 0, n);
            if (info.length > n) {
                out->clear(n, info.length - n, 1);
                if (out->isStereo())
                    out->clear(n, info.length - n, 2);
            }
        }
        return out;
    }
    out->setLoop(2, 0, sequencer_.toOutputFrames(int64_t(le) - ls));
    sequencer_.resetVoices();
    const int32_t frames = info.length;
    auto it = slices_.begin();
    int64_t next = 0;
    if (it != slices_.end())
        next
            = round64(sequencer_.toOutputFrames(int64_t(sequencer_.segmentByIndex(int32_t(*it)).start) - ls));
    else
        next = 0;
    int64_t position = 0;
    while (position < frames) {
        if (position == next) {
            if (it != slices_.end()) {
                sequencer_.startSegmentByIndex(int32_t(*it));
                ++it;
            }
            if (it != slices_.end()) {
                const int64_t t = round64(
                    sequencer_.toOutputFrames(int64_t(sequencer_.segmentByIndex(int32_t(*it)).start) - ls));
                next = std::max(t, next + 64);
            } else {
                // After the last slice nothing more is started, so the rest is rendered in one
                // stretch.
                next = frames;
            }
        }
        // At least one frame is taken each round, so the loop ends even if next is not ahead of
        // position.
        const int64_t until = std::min<int64_t>(std::max(next, position + 1), frames);
        renderFrames(*out, int32_t(position), int32_t(until - position));
        position = until;
    }
    return out;
}

} // namespace qlx
