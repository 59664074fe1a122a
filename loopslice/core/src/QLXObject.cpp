/*
 * Holds one opened loop: its sample, slices, sequencer and exporter, built from a file in that
 * order of need. Preview and slice export both draw on the one sequencer, the first directly and
 * the second through the exporter. Floats handed to the caller by renderSlice are already limited,
 * while renderPreview leaves that to its caller.
 */
#include "loopslice/core/QLXObject.h"

#include <algorithm>
#include <cstring>

namespace qlx {

void clipBuffer(int32_t n, float* s)
{
    for (int32_t i = 0; i < n; ++i) {
        if (s[i] > 1.0f)
            s[i] = 1.0f;
        else if (!(s[i] >= -1.0f))
            s[i] = -1.0f;
    }
}

CQLXObject::CQLXObject(NSKestrum::CMedia& media, std::unique_ptr<C16BitWaveSample>& sample)
{
    C16BitWaveSample* s = sample.get();
    sequencer_ = std::make_unique<CRendivoSequencer>(s);
    s->attachPreview();
    slices_ = std::make_unique<CSliceSequence>(s);
    sequencer_->setSliceSequence(slices_.get());
    CRendivoFile file(media);
    file.readSlices(*slices_);
    file.readSequencerSettings(*sequencer_);
    file.readFlags(flags_);
    file.copyInfo(info_);
    if (file.isQLX2())
        creator_ = file.readCreatorInfo();
    // The same rule as the header read: a loop of no beats (no bars and no
    // beats, or bars of a zero-beat time signature) is not opened.
    if (loopLengthInBeats(sequencer_->bars(), sequencer_->numerator(), sequencer_->beats()) == 0)
        throw XRendivoFileHasZeroLoopLength();
    sequencer_->setMode(true);
    // The exporter picks its slices from the segments when it is built, so they must be complete
    // before it.
    sequencer_->rebuildSegments();
    sequencer_->resetVoices();
    exporter_ = std::make_unique<CExporter>("QLXObject", *sequencer_, flags_[0] != 0);
    hasSlices_ = exporter_->sliceCount() > 0;
    // Ownership is taken last: if anything above throws, the caller still holds the sample, and it
    // outlives the members that point to it.
    sample_ = std::move(sample);
}

CQLXObject::~CQLXObject()
{
    // The exporter keeps a reference to the sequencer, so it goes first.
    exporter_.reset();
    sequencer_.reset(); // refers to the slices and the sample
    slices_.reset();
    sample_.reset();
    creator_.reset();
}

void CQLXObject::getCreatorInfo(QLXCreatorStrings& out) const
{
    for (int k = 0; k < 5; ++k) {
        char* dst = out.strings[k];
        std::memset(dst, 0, 256);
        if (creator_) {
            const std::string& s = creator_->strings[k];
            // At most 255 bytes are copied, so the cleared last byte ends the string: one of 300
            // bytes keeps its first 255.
            std::memcpy(dst, s.data(), std::min<size_t>(s.size(), 255));
        }
    }
}

void CQLXObject::setOutputSampleRate(int32_t rate)
{
    sequencer_->setOutputRate(rate);
    exporter_->setOutputRate(rate);
}

void CQLXObject::startPreview()
{
    // The preview counts as running even when there is nothing to play.
    running_ = true;
    if (hasSlices_ && sequencer_->hasSegments()) {
        sequencer_->stop();
        sequencer_->resetStartPosition();
        sequencer_->start();
    }
}

void CQLXObject::stopPreview()
{
    if (hasSlices_ && sequencer_->hasSegments())
        sequencer_->stop();
    running_ = false;
}

void CQLXObject::setTempo(int32_t tempo)
{
    sequencer_->setTempo(tempo);
}

void CQLXObject::renderPreview(int32_t frames, float* left, float* right)
{
    if (!hasSlices_) {
        std::fill(left, left + frames, 0.0f);
        if (right)
            std::fill(right, right + frames, 0.0f);
        return;
    }
    float bl[64], br[64];
    int32_t at = 0;
    while (at < frames) {
        // The local buffers hold 64 frames, so 100 frames are rendered as 64 and then 36.
        const int32_t b = std::min(frames - at, 64);
        float* const pair[2] = {bl, br};
        sequencer_->render(pair, b);
        if (!right) {
            // Averaging keeps the mix within the range of the two channels: 0.8 and 0.4 give 0.6.
            for (int32_t i = 0; i < b; ++i)
                left[at + i] = (br[i] + bl[i]) * 0.5f;
        } else {
            std::memcpy(left + at, bl, size_t(b) * sizeof(float));
            std::memcpy(right + at, br, size_t(b) * sizeof(float));
        }
        at += b;
    }
}

void CQLXObject::renderSlice(int32_t i, int32_t capacity, float* left, float* right)
{
    std::unique_ptr<C16BitWaveSample> rendered = exporter_->renderSlice(i);
    const int32_t n = std::min(rendered->frameCount(), capacity);
    rendered->readFloats(0, n, left, 1);
    clipBuffer(n, left);
    const bool stereo = rendered->isStereo() && right;
    if (stereo) {
        rendered->readFloats(0, n, right, 2);
        clipBuffer(n, right);
    }
    // Whatever the rendering does not reach is silenced: 1000 frames in a capacity of 1200 leave
    // 200 zeros.
    std::fill(left + n, left + capacity, 0.0f);
    if (stereo)
        std::fill(right + n, right + capacity, 0.0f);
}

} // namespace qlx
