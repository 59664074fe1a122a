#pragma once
// Slices of a loop and the playback segments built from them.
//
// A slice is a point in the sample where a new sound begins. The sequence
// decides which slices are heard (locked ones always, ordinary ones above the
// sensitivity threshold, muted ones never) and how long each plays (up to the
// next heard slice, shortened by the gate that follows the decay of the
// sound). The segment list built from it is what the sequencer plays and the
// exporter renders. Positions and lengths are frames of the loop's sample.

#include <cstdint>

#include "loopslice/core/WaveSample.h"
#include "loopslice/kestrum/LinkedList.h"

namespace qlx {

class CSlice {
public:
    CSlice() = default;
    CSlice(const CSlice&) = default;
    CSlice& operator=(const CSlice&) = default;
    virtual ~CSlice() = default;

    void setPosition(int32_t p) { position_ = p; }
    int32_t position() const { return position_; }
    void setLength(int32_t l) { length_ = l; }
    int32_t length() const { return length_; }
    void setLevel(int16_t l) { level_ = l; }
    int16_t level() const { return level_; }
    void setFlag(bool f) { flag_ = f ? 1 : 0; }
    bool flag() const { return flag_ != 0; }
    void setType(int32_t t) { type_ = t; }
    int32_t type() const { return type_; }
    bool isLocked() const { return type_ == 3; }
    bool isOrdinary() const { return type_ == 1; }

private:
    int32_t position_ = 0;
    int32_t length_ = 1;
    int16_t level_ = 0;
    uint8_t flag_ = 0;
    int32_t type_ = 1; ///< 1 ordinary, 2 muted, 3 locked
};

class CSliceSequence {
public:
    using iterator = NSKestrum::CLinkedList<CSlice>::const_iterator;

    explicit CSliceSequence(const C16BitWaveSample* sample)
        : sample_(sample)
    {
    }
    virtual ~CSliceSequence() = default;

    void setSensitivity(int32_t s);
    void setGate(int32_t g);
    void addSlice(const CSlice& slice);
    void computeLengths();
    bool isActive(iterator it) const { return isActive(*it); }
    bool isActive(const CSlice& s) const
    {
        return s.type() == 3 || (s.type() == 1 && s.level() > threshold_);
    }
    iterator begin() const { return slices_.begin(); }
    iterator end() const { return slices_.end(); }
    iterator sliceAt(std::size_t i) const { return slices_.at(i); }
    std::size_t size() const { return slices_.size(); }
    int32_t sensitivity() const { return sensitivity_; }
    int32_t gate() const { return gate_; }
    int32_t threshold() const { return threshold_; }
    const C16BitWaveSample* sample() const { return sample_; }

    /// Frames a heard slice keeps before its sound has decayed below x.
    int32_t audibleLength(int32_t start, int32_t length, float x) const;

private:
    NSKestrum::CLinkedList<CSlice> slices_;
    int32_t sensitivity_ = 0;
    int32_t gate_ = 0;
    int32_t threshold_ = 32767;
    const C16BitWaveSample* sample_;
};

struct CSegment {
    int32_t start = 0;
    int32_t end = 0;
    int32_t sustainStart = 0;
    int32_t sustainEnd = 0;
    float sustainGain = 1.0f;
};

using CSegmentList = NSKestrum::CLinkedList<CSegment>;

/// A new segment list (caller owns it).
CSegmentList* buildSegmentList(
    const C16BitWaveSample& sample, const CSliceSequence* sequence, bool flag, bool processing);
CSegmentList* copySegmentList(const CSegmentList& list);

} // namespace qlx
