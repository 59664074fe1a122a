#pragma once
// Lookup tables of the slice sampler: a 6-tap windowed-sinc interpolation
// table and a pitch table (the same for every rate), and the envelope tables
// of one output rate, shared between samplers through a reference-counted
// process-wide cache. The cache has no lock: it is touched only from the
// control side (opening, copying, re-rating and deleting loops), never from
// the render path, which only reads table values.

#include <cstdint>
#include <vector>

#include "loopslice/kestrum/LinkedList.h"

namespace qlx {

constexpr float kTwoPi = 6.2831855f;
constexpr float kCentsPerOctave = 1200.0f;
constexpr int32_t kPitchTableOffset = 12900; ///< index of 0 cents

class CDSPTables {
public:
    explicit CDSPTables(int32_t rate);
    virtual ~CDSPTables() = default;

    const float* times() const { return times_.data(); }
    const float* increments() const { return increments_.data(); }
    const float* decays() const { return decays_.data(); }
    float timeAt(int i) const { return times_[size_t(i)]; }
    int32_t rate() const { return rate_; }

    static const float* interpolationTable(); ///< 1536 = 6 rows of 256 phases
    static const int32_t* pitchTable(); ///< 19200 steps in 1/16384 frame

    int32_t referenceCount = 0;

private:
    int32_t rate_;
    std::vector<float> times_, increments_, decays_;
};

class CDSPTablesCache {
public:
    CDSPTablesCache() = default;
    virtual ~CDSPTablesCache();
    CDSPTables* acquire(int32_t rate);
    CDSPTables* find(int32_t rate) const;
    void release(int32_t rate);
    std::size_t size() const { return tables_.size(); }

    /// The one cache of the process.
    static CDSPTablesCache& instance();

private:
    NSKestrum::CLinkedList<CDSPTables*> tables_;
};

} // namespace qlx
