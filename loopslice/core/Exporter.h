#pragma once
// Answers the slice queries of a loop and renders slices: a private copy of
// the loop's sequencer, always in processing mode, lists the segments inside
// the loop range as the exported slices (or, in whole-loop mode, the loop is
// one slice), converts positions to pulses of 15360 per quarter note and
// renders a slice through the same 64-frame path as the preview.

#include <cstdint>
#include <memory>
#include <string>

#include "loopslice/core/Sequencer.h"

namespace qlx {

struct CSliceInfo {
    int32_t ppqStart = 0;
    int32_t ppqEnd = 0;
    int32_t length = 0; ///< frames at the output rate
};

class CExporter {
public:
    CExporter(const std::string& name, const CRendivoSequencer& sequencer, bool sliceMode);
    virtual ~CExporter() = default;

    void setOutputRate(int32_t rate) { sequencer_.setOutputRate(rate); }
    int32_t numerator() const { return sequencer_.numerator(); }
    int32_t denominator() const { return sequencer_.denominator(); }
    int32_t tempo() const { return sequencer_.tempo(); }
    /// 15360 x (bars x numerator + beats) x 4 / denominator; 0 for a denominator of 0.
    int32_t ppqLength() const;
    int32_t sliceCount() const;
    CSliceInfo getSliceInfo(int32_t index) const;
    /// A new sample holding the rendered slice (caller owns it).
    std::unique_ptr<C16BitWaveSample> renderSlice(int32_t index);
    /// x in sample frames from the loop start; 0 when the loop has no length in beats.
    int32_t framesToPPQ(int64_t x) const;

    const CRendivoSequencer& sequencer() const { return sequencer_; }

private:
    void renderFrames(C16BitWaveSample& out, int32_t p, int32_t n);
    std::string name_;
    CRendivoSequencer sequencer_;
    NSKestrum::CLinkedList<long> slices_;
    bool sliceMode_;
};

} // namespace qlx
