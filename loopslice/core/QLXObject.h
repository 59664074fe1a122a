#pragma once
// One opened loop: the decoded sample, its slices, the preview sequencer, the
// exporter that renders single slices, the information block and the
// optional creator strings.
//
// Threads: renderPreview() may run on an audio thread while the control
// thread starts, stops or re-tempos the preview (the sequencer's locks make
// that safe). Everything else must not run concurrently with a preview batch
// of the same loop; the exports refuse deletion and rate changes while the
// preview runs.

#include <cstdint>
#include <memory>

#include "loopslice/core/Exporter.h"
#include "loopslice/core/RendivoFile.h"
#include "loopslice/interface/QLXInterface.h"

namespace qlx {

class CQLXObject {
public:
    /// Builds the loop over a decoded sample; takes the sample only on success.
    CQLXObject(NSKestrum::CMedia& media, std::unique_ptr<C16BitWaveSample>& sample);
    virtual ~CQLXObject();
    CQLXObject(const CQLXObject&) = delete;
    CQLXObject& operator=(const CQLXObject&) = delete;

    const CLoopInfoBlock& infoBlock() const { return info_; }
    CRendivoSequencer& sequencer() { return *sequencer_; }
    CExporter& exporter() { return *exporter_; }
    bool hasCreatorInfo() const { return creator_ != nullptr; }
    void getCreatorInfo(QLXCreatorStrings& out) const;
    void setOutputSampleRate(int32_t rate);

    bool isPreviewRunning() const { return running_; }
    void startPreview();
    void stopPreview();
    void setTempo(int32_t tempo);
    void renderPreview(int32_t frames, float* left, float* right);
    /// Renders slice i into left (and right for a stereo loop), zero-filling
    /// up to capacity; the caller has checked the arguments.
    void renderSlice(int32_t i, int32_t capacity, float* left, float* right);

    uint32_t id = 0; ///< serial id behind the loop's handle

private:
    std::unique_ptr<C16BitWaveSample> sample_;
    std::unique_ptr<CSliceSequence> slices_;
    std::unique_ptr<CRendivoSequencer> sequencer_;
    uint8_t flags_[2] = {1, 0};
    CLoopInfoBlock info_;
    std::unique_ptr<CQLX2CreatorInfoChunk> creator_;
    std::unique_ptr<CExporter> exporter_;
    bool hasSlices_ = false;
    bool running_ = false;
};

/// Clips n floats to -1..1 (a NaN becomes -1).
void clipBuffer(int32_t n, float* samples);

} // namespace qlx
