// The one-, two-, four- and six-pole cutoff filters.
//
//   class  setting  filter            structure
//   14     1        Lp1PoleFilter     first-order low-pass, 6 dB/oct
//   15     2        Hp1PoleFilter     first-order high-pass
//   16     4        Hp2PoleFilter     resonant biquad high-pass, 12 dB/oct
//   17     3        Lp2PoleFilter     resonant biquad low-pass
//   18     5        Bp2PoleFilter     first-order low-pass into first-order high-pass
//   19     8        Bp4PoleFilter     low-pass section, limiter, high-pass section
//   20     9        Br4PoleFilter     low-pass and high-pass sections side by side, summed
//   21     6        Lp4PoleFilter     two low-pass sections, limiter after the first, 24 dB/oct
//   22     7        Hp4PoleFilter     input limiter, two high-pass sections
//   28     10       Lp6PoleFilter     three low-pass sections, limiter after the second, 36 dB/oct
//
// Each design takes a Butterworth prototype at 1 radian per sample (computed
// once per rate set-up) and moves it to the corner given by the cutoff curve
// (FilterDesign.h) with a first-order all-pass substitution; resonance scales
// the prototype's feedback coefficients and the level is renormalised. The
// designs run in setCutoffResonance and, while the cutoff glides or is
// modulated, once every 32 samples inside process.
//
// Members are public because other modules embed these filters and run
// their recursions on the coefficient and history blocks directly (the
// reverb's damping low-pass, the 15 Hz high-passes of the distortion effect,
// the instrument output and the tone-machine engine).
//
// Shape: what every cutoff filter shares is written once. CutoffFilterStore
// holds the blocks of a family (histories of two channels, live
// coefficients, prototype, output gain) and their state record; the
// CutoffFilterOf template adds the update loop, setCutoffResonance and the
// placement copy to a class that supplies only its maths:
//     void design(float cutoff, float resonance) noexcept;
//     bool filterBlock(float* samples, int count) noexcept;  // true: ran away
// and, where the kernels have one, the stereo pass of both histories:
//     int filterStereo(float* left, float* right, int count) noexcept;
#pragma once

#include "Engine/Dsp/VoiceFilter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace zorvik {

// ---------------------------------------------------------------------------
// The shared machinery

/// The blocks of one family of cutoff filters: two channel histories of
/// HistoryWords, CoefficientWords live coefficients (state record words 4..),
/// PrototypeWords of prototype and, where WithGain, the output gain that
/// travels in the state record after the coefficients (it changes with the
/// resonance at every update point, and the second channel of a stereo voice
/// must start from the same gain as the first did).
template <int HistoryWords, int CoefficientWords, int PrototypeWords, bool WithGain>
class CutoffFilterStore : public CutoffFilter {
    static_assert(4 + CoefficientWords + (WithGain ? 1 : 0) <= FilterState::kWords);

public:
    static constexpr int kHistoryWords = HistoryWords;
    static constexpr int kCoefficientWords = CoefficientWords;
    static constexpr int kGainWord = 4 + CoefficientWords;

    CutoffFilterStore() noexcept = default;
    /// A voice copies its group's prototype while the main thread may be
    /// redesigning it: the live coefficients are read as takeDesign writes
    /// them, word by word with relaxed atomics.
    CutoffFilterStore(const CutoffFilterStore& other) noexcept
        : CutoffFilter(other)
        , outputGain(other.outputGain)
    {
        std::copy(std::begin(other.historyA), std::end(other.historyA), historyA);
        loadCoefficientsRelaxed(other.coefficients, coefficients, CoefficientWords);
        std::copy(std::begin(other.prototype), std::end(other.prototype), prototype);
        std::copy(std::begin(other.historyB), std::end(other.historyB), historyB);
    }
    CutoffFilterStore& operator=(const CutoffFilterStore&) noexcept = default;

    void swapHistory() noexcept override { std::swap(historyA, historyB); }

    void getState(FilterState* out) const noexcept override
    {
        putCommonState(out);
        for (int i = 0; i < CoefficientWords; ++i)
            putStateFloat(out, 4 + i, coefficients[i]);
        if constexpr (WithGain)
            putStateFloat(out, kGainWord, outputGain);
    }

    void setState(const FilterState* in) noexcept override
    {
        takeCommonState(in);
        for (int i = 0; i < CoefficientWords; ++i)
            coefficients[i] = stateFloat(in, 4 + i);
        if constexpr (WithGain)
            outputGain = stateFloat(in, kGainWord);
    }

    void reset() noexcept override
    {
        std::fill(std::begin(historyA), std::end(historyA), 0.0f);
        std::fill(std::begin(historyB), std::end(historyB), 0.0f);
        sampleCounter = 0;
        cutoff = targetCutoff;
    }

    /// Output gain of the multi-section filters (1 and unused for one section).
    Relaxed<float> outputGain{WithGain ? 0.0f : 1.0f};
    float historyA[HistoryWords] = {};
    float coefficients[CoefficientWords] = {};
    float prototype[PrototypeWords] = {};
    float historyB[HistoryWords] = {};

protected:
    void copyLiveCoefficients(const CutoffFilter& source) noexcept override
    {
        const auto& s = static_cast<const CutoffFilterStore&>(source);
        loadCoefficientsRelaxed(s.coefficients, coefficients, CoefficientWords);
        if constexpr (WithGain)
            outputGain = s.outputGain;
    }
    /// Puts in place the live coefficients and gain of a design made on a
    /// copy of this object (see setCutoffResonance).
    void takeDesign(const CutoffFilterStore& fresh) noexcept
    {
        storeCoefficientsRelaxed(fresh.coefficients, coefficients, CoefficientWords);
        outputGain = fresh.outputGain;
    }
    void clearCurrentHistory() noexcept override
    {
        std::fill(std::begin(historyA), std::end(historyA), 0.0f);
    }
};

/// A cutoff filter class from its maths: Family is its CutoffFilterStore (or
/// a class derived from one), Derived supplies design and filterBlock.
template <class Derived, class Family> class CutoffFilterOf : public Family {
public:
    /// Runs the five modes of CutoffFilter.
    void process(float* samples, int count) noexcept override { processChannels(samples, nullptr, count); }
    void processStereo(float* left, float* right, int count) noexcept override
    {
        processChannels(left, right, count);
    }

    /// Runs on a group's prototype while voices may copy it: the design is
    /// made on a copy and its coefficients stored with relaxed atomics.
    void setCutoffResonance(float c, float r) noexcept override
    {
        this->cutoff = c;
        this->targetCutoff = c;
        this->resonance = r;
        designShared(c, r);
    }
    /// The design for c and r put in place as setCutoffResonance puts it, the
    /// cutoff settings left as they are: for a filter whose owner reads its
    /// coefficients directly and which voices may be copying meanwhile.
    void designShared(float c, float r) noexcept
    {
        Derived fresh(self());
        fresh.design(c, r);
        this->takeDesign(fresh);
    }

    std::size_t objectSize() const noexcept override { return sizeof(Derived); }

    /// Update points designed in one go.
    static constexpr int kDesignBatch = 16;
    /// Longest call planRuns takes, and the most runs it gives.
    static constexpr int kMaxPlannedFrames = kDesignBatch * static_cast<int>(CutoffFilter::kUpdateInterval);
    static constexpr int kMaxPlannedRuns = kDesignBatch + 1;

    /// The parameter work of a mono process(samples, count) without the
    /// filtering: the mode, the glide or the control values, the designs,
    /// the sample counter and the live coefficients are left exactly as that
    /// call leaves them, and the call's runs are returned: run k has
    /// lengths[k] samples, the coefficients at table + kCoefficientWords k
    /// and gain gains[k]. count is at most kMaxPlannedFrames; at most
    /// kMaxPlannedRuns runs. Filtering the runs one by one through the
    /// class's loop, each with the guard, then gives what process gives.
    int planRuns(int count, int* lengths, float* table, float* gains) noexcept;
    /// planRuns without the designs: the runs' lengths (returned count), and
    /// the control values c[k], r[k] of the call's update points, which open
    /// runs first .. runs - 1 (first is 1 when run 0 goes on with the live
    /// coefficients). Everything but the live coefficients and gain is left
    /// as planRuns leaves it; the caller designs the points and puts the last
    /// design in place. At most kDesignBatch points.
    int planPoints(int count, int* lengths, float* c, float* r, int& first) noexcept;

    VoiceFilter* cloneInto(void* place, std::size_t size) const noexcept override
    {
        if (!place || size < sizeof(Derived))
            return nullptr;
        return ::new (place) Derived(static_cast<const Derived&>(*this));
    }

private:
    Derived& self() noexcept { return static_cast<Derived&>(*this); }
    /// Filters one run of each channel (right may be null) with the live
    /// coefficients and applies the guard to each.
    void run(float* left, float* right, int count) noexcept
    {
        if (!right) {
            if (self().filterBlock(left, count))
                this->silenceRunaway(left, count);
            return;
        }
        int ranAway = 0;
        if constexpr (requires(Derived & d) { d.filterStereo(left, right, count); }) {
            ranAway = self().filterStereo(left, right, count);
        } else {
            ranAway = self().filterBlock(left, count) ? 1 : 0;
            this->swapHistory();
            ranAway |= self().filterBlock(right, count) ? 2 : 0;
            this->swapHistory();
        }
        if (ranAway & 1)
            this->silenceRunaway(left, count);
        if (ranAway & 2) {
            this->swapHistory();
            this->silenceRunaway(right, count);
            this->swapHistory();
        }
    }
    /// The five modes over one channel or both.
    void processChannels(float* left, float* right, int count) noexcept;
    /// The next n update points (control values from index j on, or the
    /// next n glide steps): designs into table (the family's coefficient
    /// words each) and gains.
    void designPoints(int j, int n, float* table, float* gains) noexcept;
    /// The control values of those n update points, into c and r.
    void controlPoints(int j, int n, float* c, float* r) noexcept;
};

template <class Derived, class Family>
void CutoffFilterOf<Derived, Family>::designPoints(int j, int n, float* table, float* gains) noexcept
{
    float c[kDesignBatch], r[kDesignBatch];
    controlPoints(j, n, c, r);
    if constexpr (requires(const Derived& d) { d.designLanes(c, r, n, table, gains); }) {
        self().designLanes(c, r, n, table, gains);
    } else {
        // One design after the other through the live coefficients: they are
        // replaced at this update point anyway.
        for (int k = 0; k < n; ++k) {
            self().design(c[k], r[k]);
            std::copy(std::begin(this->coefficients), std::end(this->coefficients),
                table + Family::kCoefficientWords * k);
            gains[k] = this->outputGain;
        }
    }
}

template <class Derived, class Family>
inline __attribute__((always_inline)) void CutoffFilterOf<Derived, Family>::controlPoints(
    int j, int n, float* c, float* r) noexcept
{
    if (!this->cutoffMod && !this->resonanceMod) {
        for (int k = 0; k < n; ++k) {
            this->cutoff = this->cutoff + (this->targetCutoff - this->cutoff) * CutoffFilter::kGlideFraction;
            c[k] = this->cutoff;
            r[k] = this->resonance;
        }
    } else if (n > 0) {
        // The members read once and the modulated values written once (the
        // last point's). c and r are the caller's own tables: they alias
        // neither the members nor the control rows. One loop per kind of
        // point, the pointer tests out of the loops: two points at 64 frames.
        float* __restrict cOut = c;
        float* __restrict rOut = r;
        const float base = this->cutoff;
        const float baseResonance = this->resonance;
        const float* __restrict byCutoff = this->cutoffMod;
        const float* __restrict byResonance = this->resonanceMod;
        if (byCutoff) {
            for (int k = 0; k < n; ++k)
                cOut[k] = base + byCutoff[j + k];
            this->modulatedCutoff = cOut[n - 1];
        } else {
            for (int k = 0; k < n; ++k)
                cOut[k] = base;
        }
        if (byResonance) {
            for (int k = 0; k < n; ++k)
                rOut[k] = baseResonance + byResonance[j + k];
            this->modulatedResonance = rOut[n - 1];
        } else {
            for (int k = 0; k < n; ++k)
                rOut[k] = baseResonance;
        }
    }
}

template <class Derived, class Family>
inline __attribute__((always_inline)) int CutoffFilterOf<Derived, Family>::planPoints(
    int count, int* lengths, float* c, float* r, int& first) noexcept
{
    constexpr std::uint32_t kInterval = CutoffFilter::kUpdateInterval;
    first = 0;
    if (!this->cutoffMod && !this->resonanceMod) {
        const float distance = this->targetCutoff - this->cutoff;
        if (!(static_cast<double>(distance < 0 ? -distance : distance) > CutoffFilter::kSettledDistance)) {
            if (count <= 0)
                return 0;
            lengths[0] = count;
            first = 1;
            return 1;
        }
    } else {
        this->cutoff = this->targetCutoff;
    }
    if (count <= 0)
        return 0;
    // Only the call's first run can begin between two update points; it
    // ends on one (or with the call), and every later run starts on one.
    const std::uint32_t phase = this->sampleCounter & (kInterval - 1);
    first = phase != 0 ? 1 : 0;
    int runs = 0;
    int i = std::min(static_cast<int>(kInterval - phase), count);
    lengths[runs++] = i;
    for (; i < count; i += static_cast<int>(kInterval))
        lengths[runs++] = std::min(static_cast<int>(kInterval), count - i);
    this->sampleCounter += static_cast<std::uint32_t>(count);
    if (runs > first)
        controlPoints(0, runs - first, c, r);
    return runs;
}

template <class Derived, class Family>
int CutoffFilterOf<Derived, Family>::planRuns(int count, int* lengths, float* table, float* gains) noexcept
{
    constexpr std::uint32_t kInterval = CutoffFilter::kUpdateInterval;
    constexpr int kWords = Family::kCoefficientWords;
    auto liveRun = [&](int k, int length) {
        lengths[k] = length;
        std::copy(std::begin(this->coefficients), std::end(this->coefficients), table + kWords * k);
        gains[k] = this->outputGain;
    };
    if (!this->cutoffMod && !this->resonanceMod) {
        const float distance = this->targetCutoff - this->cutoff;
        if (!(static_cast<double>(distance < 0 ? -distance : distance) > CutoffFilter::kSettledDistance)) {
            if (count <= 0)
                return 0;
            liveRun(0, count);
            return 1;
        }
    } else {
        this->cutoff = this->targetCutoff;
    }
    float designs[kDesignBatch * kWords];
    float designGains[kDesignBatch];
    int j = 0;
    int ready = 0;
    int next = 0;
    int runs = 0;
    for (int i = 0; i < count;) {
        const std::uint32_t phase = this->sampleCounter & (kInterval - 1);
        if (phase == 0) {
            if (next == ready) {
                int points = 1 + (count - i - 1) / static_cast<int>(kInterval);
                if (points > kDesignBatch)
                    points = kDesignBatch;
                designPoints(j, points, designs, designGains);
                j += points;
                ready = points;
                next = 0;
            }
            const float* design = designs + kWords * next;
            std::copy(design, design + kWords, this->coefficients);
            this->outputGain = designGains[next];
            ++next;
        }
        const int length = std::min(static_cast<int>(kInterval - phase), count - i);
        liveRun(runs++, length);
        this->sampleCounter += static_cast<std::uint32_t>(length);
        i += length;
    }
    return runs;
}

template <class Derived, class Family>
void CutoffFilterOf<Derived, Family>::processChannels(float* left, float* right, int count) noexcept
{
    constexpr std::uint32_t kInterval = CutoffFilter::kUpdateInterval;
    constexpr std::uint32_t kPhaseMask = kInterval - 1;
    if (!this->cutoffMod && !this->resonanceMod) {
        const float distance = this->targetCutoff - this->cutoff;
        if (!(static_cast<double>(distance < 0 ? -distance : distance) > CutoffFilter::kSettledDistance)) {
            if (count > 0)
                run(left, right, count);
            return;
        }
    } else {
        this->cutoff = this->targetCutoff;
    }
    // The designs of the call's update points are made together, before the
    // runs they serve (they do not depend on the samples): classes with a
    // lane design make several in the time of one. Same designs, same order,
    // same values as one design at each update point.
    float table[kDesignBatch * Family::kCoefficientWords];
    float gains[kDesignBatch];
    int j = 0;
    int ready = 0;
    int next = 0;
    int i = 0;
    while (i < count) {
        const std::uint32_t phase = this->sampleCounter & kPhaseMask;
        if (phase == 0) {
            if (next == ready) {
                // Update points from here to the end of the call: i, i + 32, ...
                int points = 1 + (count - i - 1) / static_cast<int>(kInterval);
                if (points > kDesignBatch)
                    points = kDesignBatch;
                designPoints(j, points, table, gains);
                j += points;
                ready = points;
                next = 0;
                if constexpr (requires(Derived & d, const int* lengths) {
                                  d.filterRuns(left, lengths, points, table, gains);
                              }) {
                    // One mono pass over all these runs. A runaway is rare:
                    // then the runs go again one by one from the saved
                    // history and input, each with its own guard.
                    if (!right && points > 1) {
                        int lengths[kDesignBatch];
                        int total = 0;
                        for (int k = 0; k < points; ++k) {
                            lengths[k] = std::min(static_cast<int>(kInterval), count - i - total);
                            total += lengths[k];
                        }
                        float savedHistory[Family::kHistoryWords];
                        std::copy(std::begin(this->historyA), std::end(this->historyA), savedHistory);
                        float savedInput[kDesignBatch * kInterval];
                        std::copy(left + i, left + i + total, savedInput);
                        if (!self().filterRuns(left + i, lengths, points, table, gains)) {
                            const float* design = table + Family::kCoefficientWords * (points - 1);
                            std::copy(design, design + Family::kCoefficientWords, this->coefficients);
                            this->outputGain = gains[points - 1];
                            this->sampleCounter += static_cast<std::uint32_t>(total);
                            i += total;
                            next = ready;
                            continue;
                        }
                        std::copy(std::begin(savedHistory), std::end(savedHistory), this->historyA);
                        std::copy(savedInput, savedInput + total, left + i);
                    }
                }
            }
            const float* design = table + Family::kCoefficientWords * next;
            std::copy(design, design + Family::kCoefficientWords, this->coefficients);
            this->outputGain = gains[next];
            ++next;
        }
        int length = static_cast<int>(kInterval - phase);
        if (length > count - i)
            length = count - i;
        run(left + i, right ? right + i : nullptr, length);
        this->sampleCounter += static_cast<std::uint32_t>(length);
        i += length;
    }
}

/// A class whose loop is one series structure of the kernel table with a
/// soft limiter of the given slope and the family's output gain: the mono
/// and the stereo pass, so that the class adds only its design.
template <class Derived, class Family, auto Mono, auto Stereo, const float& Slope>
class SeriesFilterOf : public CutoffFilterOf<Derived, Family> {
public:
    static constexpr float kLimiterSlope = Slope;

    bool filterBlock(float* samples, int count) noexcept
    {
        return (filterKernels().*Mono)(
            samples, count, this->coefficients, this->historyA, Slope, this->outputGain);
    }
    int filterStereo(float* left, float* right, int count) noexcept
    {
        return (filterKernels().*Stereo)(
            left, right, count, this->coefficients, this->historyA, this->historyB, Slope, this->outputGain);
    }
    /// Consecutive runs of one channel, run k with the designs at table +
    /// kCoefficientWords k and gains[k] (seriesLimitFirstRuns).
    bool filterRuns(float* samples, const int* lengths, int runs, const float* table,
        const float* gains) noexcept requires(Mono == &FilterKernels::seriesLimitFirst)
    {
        return seriesLimitFirstRuns(samples, lengths, runs, table, gains, this->historyA, Slope);
    }

    /// Mono calls of `count` filters of this class, filter v on samples[v]
    /// for frames[v] samples: what filters[v]->process(samples[v], frames[v])
    /// gives each, bit for bit, with kSeriesLanes voices side by side in the
    /// kernel (seriesLimitFirstLanes, seriesLimitInputLanes). A call longer
    /// than one design batch runs on its own.
    static void processLanes(
        Derived* const* filters, float* const* samples, const int* frames, int count) noexcept
        requires(Mono == &FilterKernels::seriesLimitFirst || Mono == &FilterKernels::seriesLimitInput)
    {
        using Base = CutoffFilterOf<Derived, Family>;
        constexpr int kRuns = Base::kMaxPlannedRuns;
        constexpr int kLongest = std::min(Base::kMaxPlannedFrames, kSeriesLanesFrames);
        struct Plan {
            int lengths[kRuns];
            float table[kRuns * Family::kCoefficientWords];
            float gains[kRuns];
        };
        // The filter objects are cold here (a voice's earlier stages do not
        // touch them): their lines are asked for together, so that the misses
        // overlap instead of stalling voice after voice. Only the lines a
        // mono call reads: everything before the second channel's history,
        // the store's last block. At a voice's filter place (64-byte
        // aligned) that history's last line holds nothing else, and fetching
        // it would only push a line the voice needs out of the cache.
        constexpr std::size_t kMonoBytes = sizeof(Derived) - sizeof(Family::historyB);
        for (int v = 0; v < count; ++v) {
            const char* object = reinterpret_cast<const char*>(filters[v]);
            for (std::size_t at = 0; at < kMonoBytes; at += 64)
                __builtin_prefetch(object + at);
            // The last of those bytes, when the object starts inside a line.
            __builtin_prefetch(object + kMonoBytes - 1);
        }
        if constexpr (requires(
                          const Derived& d, const float* x, float* y) { d.designLanes(x, x, 1, y, y); }) {
            // The update points of several voices are designed in one call,
            // so that the designs of different voices overlap too.
            for (int v = 0; v < count; v += kDesignVoices)
                processDesignedTogether(
                    filters + v, samples + v, frames + v, std::min(kDesignVoices, count - v));
            return;
        }
        Plan plans[kSeriesLanes];
        SeriesLane lanes[kSeriesLanes];
        int group = 0;
        for (int v = 0; v < count; ++v) {
            if (frames[v] <= 0 || frames[v] > kLongest) {
                filters[v]->process(samples[v], frames[v]);
                continue;
            }
            Derived& f = *filters[v];
            Plan& p = plans[group];
            SeriesLane& lane = lanes[group];
            lane.runs = f.planRuns(frames[v], p.lengths, p.table, p.gains);
            lane.io = samples[v];
            lane.h = f.historyA;
            lane.c = p.table;
            lane.gain = p.gains[0];
            lane.next = p.table + Family::kCoefficientWords;
            lane.nextGains = p.gains + 1;
            lane.lengths = p.lengths;
            if (++group == kSeriesLanes) {
                runLanes(lanes, group);
                group = 0;
            }
        }
        if (group > 0)
            runLanes(lanes, group);
    }

private:
    /// The lane kernel of this class's loop.
    static void runLanes(const SeriesLane* lanes, int count) noexcept
    {
        if constexpr (Mono == &FilterKernels::seriesLimitInput)
            seriesLimitInputLanes(lanes, count, Slope);
        else
            seriesLimitFirstLanes(lanes, count, Slope);
    }

    /// Voices whose update points processLanes designs in one call.
    static constexpr int kDesignVoices = kSeriesLanes;

    /// Whether a full lane group's voices are in step: every run a design
    /// (none goes on with its live coefficients), the same runs, one design
    /// for all (the kernel and designs of the lanes' widest form).
    static bool inStep(Derived* const* planned, const SeriesLane* lanes, const int* firsts) noexcept
    {
        if (!laneKernelsAvx512())
            return false;
        const int runs = lanes[0].runs;
        const int head = lanes[0].lengths[0];
        const int tail = lanes[0].lengths[runs - 1];
        for (int v = 0; v < kSeriesLanes; ++v) {
            if (firsts[v] != 0 || lanes[v].runs != runs || lanes[v].lengths[0] != head
                || lanes[v].lengths[runs - 1] != tail || (v > 0 && !designsAlike(*planned[0], *planned[v])))
                return false;
        }
        return true;
    }

    /// processDesignedTogether for voices in step: the update points'
    /// control values regrouped point by point (voice v's point k to lane v
    /// of group k), designed lane-major into `designs`, and the runs in
    /// lanes straight from there. The voices' control values come planned
    /// voice by voice in c and r (runs points each).
    static void runInStep(Derived* const* planned, SeriesLane* lanes, const float* c, const float* r,
        float* designs, float* gains) noexcept
    {
        constexpr int kPoints = CutoffFilterOf<Derived, Family>::kDesignBatch;
        const int runs = lanes[0].runs;
        float byPointC[kSeriesLanes * kPoints], byPointR[kSeriesLanes * kPoints];
        for (int v = 0; v < kSeriesLanes; ++v)
            for (int k = 0; k < runs; ++k) {
                byPointC[kSeriesLanes * k + v] = c[runs * v + k];
                byPointR[kSeriesLanes * k + v] = r[runs * v + k];
            }
        runPointsInStep(planned, lanes, byPointC, byPointR, designs, gains);
    }

    /// The designs of voices in step from their control values point by
    /// point (voice v's point k at kSeriesLanes k + v), made lane-major into
    /// `designs`, and the lanes' runs straight from there.
    static void runPointsInStep(Derived* const* planned, SeriesLane* lanes, const float* byPointC,
        const float* byPointR, float* designs, float* gains) noexcept
    {
        const int runs = lanes[0].runs;
        planned[0]->designLanesByLane(byPointC, byPointR, kSeriesLanes * runs, designs, gains);
        float* live[kSeriesLanes];
        for (int v = 0; v < kSeriesLanes; ++v) {
            lanes[v].h = planned[v]->historyA;
            live[v] = planned[v]->coefficients;
        }
        seriesLimitFirstLanesInStep(lanes, SeriesLanesInStep{designs, gains, live}, Slope);
        const float* last = gains + kSeriesLanes * (runs - 1);
        for (int v = 0; v < kSeriesLanes; ++v)
            planned[v]->outputGain = last[v];
    }

    /// One voice's control values point by point (point k at
    /// points[kSeriesLanes k]): base plus control[k], or base alone without
    /// a control row.
    static void fillPoints(float* points, int runs, float base, const float* control) noexcept
    {
        if (control) {
            for (int k = 0; k < runs; ++k)
                points[kSeriesLanes * k] = base + control[k];
        } else {
            for (int k = 0; k < runs; ++k)
                points[kSeriesLanes * k] = base;
        }
    }

    /// planPoints and runInStep for a full lane group whose voices are in
    /// step with every update a design, seen before planning: each has a
    /// control row (its cutoff snaps to the target and every update point
    /// designs), stands on the update grid, has the same length of call (at
    /// most `longest`) and designs alike. planPoints would then give every
    /// voice the same runs and no run on the live coefficients, as inStep
    /// asks. False, with nothing changed, when the voices are not so.
    /// Each voice is tested and its control values written point by point
    /// (where runPointsInStep reads them) in one pass, so that the loads of
    /// its control rows overlap the tests of the next voices; its parameter
    /// work, as planPoints does it, follows once every voice passed.
    static bool runModulatedInStep(Derived* const* filters, float* const* samples, const int* frames,
        int longest, SeriesLane* lanes, float* designs, float* gains) noexcept
    {
        constexpr std::uint32_t kPhaseMask = CutoffFilter::kUpdateInterval - 1;
        constexpr int kInterval = static_cast<int>(CutoffFilter::kUpdateInterval);
        constexpr int kPoints = CutoffFilterOf<Derived, Family>::kDesignBatch;
        const int n = frames[0];
        if (n <= 0 || n > longest || !laneKernelsAvx512())
            return false;
        const int runs = (n + kInterval - 1) / kInterval;
        float byPointC[kSeriesLanes * kPoints], byPointR[kSeriesLanes * kPoints];
        float bases[kSeriesLanes];
        const Derived& first = *filters[0];
        for (int v = 0; v < kSeriesLanes; ++v) {
            const Derived& f = *filters[v];
            if (frames[v] != n || (!f.cutoffMod && !f.resonanceMod) || (f.sampleCounter & kPhaseMask) != 0
                || (v > 0 && !designsAlike(first, f)))
                return false;
            // The sums of controlPoints, base (the cutoff once it snapped)
            // plus control value.
            bases[v] = f.targetCutoff;
            fillPoints(byPointC + v, runs, bases[v], f.cutoffMod);
            fillPoints(byPointR + v, runs, f.resonance, f.resonanceMod);
        }
        int lengths[kPoints];
        for (int k = 0; k < runs; ++k)
            lengths[k] = std::min(kInterval, n - kInterval * k);
        const float* lastC = byPointC + kSeriesLanes * (runs - 1);
        const float* lastR = byPointR + kSeriesLanes * (runs - 1);
        for (int v = 0; v < kSeriesLanes; ++v) {
            Derived& f = *filters[v];
            f.cutoff = bases[v];
            f.sampleCounter += static_cast<std::uint32_t>(n);
            if (f.cutoffMod)
                f.modulatedCutoff = lastC[v];
            if (f.resonanceMod)
                f.modulatedResonance = lastR[v];
            SeriesLane& lane = lanes[v];
            lane.io = samples[v];
            lane.lengths = lengths;
            lane.runs = runs;
        }
        runPointsInStep(filters, lanes, byPointC, byPointR, designs, gains);
        return true;
    }

    /// Whether a full lane group's voices run phased (seriesLimitFirstLanesPhased):
    /// one length, designs alike, the lanes' widest form. Their runs switch
    /// at their own samples (planPoints gives every voice its update points
    /// one interval apart).
    static bool phasedLanes(Derived* const* planned, const int* frames) noexcept
    {
        static_assert(kSeriesLanesPeriod == static_cast<int>(CutoffFilter::kUpdateInterval));
        if (!laneKernelsAvx512())
            return false;
        for (int v = 1; v < kSeriesLanes; ++v)
            if (frames[v] != frames[0] || !designsAlike(*planned[0], *planned[v]))
                return false;
        return true;
    }

    /// processDesignedTogether for phased voices: point k of every voice to
    /// lane v of group k (a voice with fewer points repeats its last one,
    /// designed and never used), designed lane-major in one call, and the
    /// voices' whole length in one pass with the switches by lane masks.
    /// The voices' control values come planned voice by voice in c and r
    /// (points[v] of voice v from offsets[v] on).
    static void runPhased(Derived* const* planned, SeriesLane* lanes, const int* firsts, const int* offsets,
        const float* c, const float* r, float* designs, float* gains) noexcept
    {
        constexpr int kPoints = CutoffFilterOf<Derived, Family>::kDesignBatch;
        constexpr int kWords = Family::kCoefficientWords;
        int points[kSeriesLanes];
        int most = 0;
        SeriesLanesPhased phased{designs, gains, {}, 0};
        for (int v = 0; v < kSeriesLanes; ++v) {
            points[v] = offsets[v + 1] - offsets[v];
            most = std::max(most, points[v]);
            if (firsts[v])
                phased.continues |= 1u << v;
            // A voice with points switches first where its first run ends,
            // or at sample 0 when it has no run on the live coefficients.
            if (points[v] > 0)
                phased.switches[firsts[v] ? lanes[v].lengths[0] : 0] |= static_cast<std::uint8_t>(1u << v);
        }
        if (most > 0) {
            float byPointC[kSeriesLanes * kPoints], byPointR[kSeriesLanes * kPoints];
            for (int v = 0; v < kSeriesLanes; ++v) {
                const int from = points[v] > 0 ? offsets[v] : 0;
                for (int k = 0; k < most; ++k) {
                    const int at = from + std::min(k, std::max(points[v] - 1, 0));
                    byPointC[kSeriesLanes * k + v] = c[at];
                    byPointR[kSeriesLanes * k + v] = r[at];
                }
            }
            planned[0]->designLanesByLane(byPointC, byPointR, kSeriesLanes * most, designs, gains);
        }
        for (int v = 0; v < kSeriesLanes; ++v) {
            lanes[v].h = planned[v]->historyA;
            lanes[v].c = planned[v]->coefficients;
            lanes[v].gain = planned[v]->outputGain;
        }
        seriesLimitFirstLanesPhased(lanes, phased, Slope);
        // The live coefficients end on each voice's last design.
        for (int v = 0; v < kSeriesLanes; ++v) {
            if (points[v] == 0)
                continue;
            const int last = points[v] - 1;
            for (int w = 0; w < kWords; ++w)
                planned[v]->coefficients[w] = designs[kSeriesLanes * (kWords * last + w) + v];
            planned[v]->outputGain = gains[kSeriesLanes * last + v];
        }
    }

    /// Two filters design alike when their prototypes and frequency scales
    /// are the same bits (voices of one rate).
    static bool designsAlike(const Derived& a, const Derived& b) noexcept
    {
        const float sa = a.frequencyScale(), sb = b.frequencyScale();
        return std::memcmp(&sa, &sb, sizeof sa) == 0
            && std::memcmp(a.prototype, b.prototype, sizeof a.prototype) == 0;
    }

    /// processLanes for at most kDesignVoices filters of a class with a lane
    /// design: every voice's control values first, then the designs of all
    /// update points of voices that design alike in one designLanes call, then
    /// the runs in lanes, read where they were made (a voice that goes on with
    /// its live coefficients passes those for its first run). Each design is
    /// the one that voice alone would make.
    static void processDesignedTogether(
        Derived* const* filters, float* const* samples, const int* frames, int count) noexcept
    {
        using Base = CutoffFilterOf<Derived, Family>;
        constexpr int kRuns = Base::kMaxPlannedRuns;
        constexpr int kPoints = Base::kDesignBatch;
        constexpr int kWords = Family::kCoefficientWords;
        constexpr int kLongest = std::min(Base::kMaxPlannedFrames, kSeriesLanesFrames);
        static_assert(kDesignVoices <= kSeriesLanes, "the voices of one call run in one lane group");
        int lengths[kDesignVoices][kRuns];
        int firsts[kDesignVoices];
        Derived* planned[kDesignVoices];
        float c[kDesignVoices * kPoints], r[kDesignVoices * kPoints];
        float designs[kDesignVoices * kPoints * kWords];
        float gains[kDesignVoices * kPoints];
        int offsets[kDesignVoices + 1];
        int planFrames[kDesignVoices];
        SeriesLane lanes[kSeriesLanes];
        if constexpr (Mono == &FilterKernels::seriesLimitFirst
            && requires(const Derived& d, const float* x, float* y) { d.designLanesByLane(x, x, 8, y, y); }) {
            if (count == kSeriesLanes
                && runModulatedInStep(filters, samples, frames, kLongest, lanes, designs, gains))
                return;
        }
        int voices = 0;
        int points = 0;
        for (int v = 0; v < count; ++v) {
            if (frames[v] <= 0 || frames[v] > kLongest) {
                filters[v]->process(samples[v], frames[v]);
                continue;
            }
            SeriesLane& lane = lanes[voices];
            lane.runs
                = filters[v]->planPoints(frames[v], lengths[voices], c + points, r + points, firsts[voices]);
            lane.io = samples[v];
            lane.lengths = lengths[voices];
            planned[voices] = filters[v];
            planFrames[voices] = frames[v];
            offsets[voices++] = points;
            points += lane.runs - firsts[voices - 1];
        }
        if (voices == 0)
            return;
        if constexpr (Mono == &FilterKernels::seriesLimitFirst
            && requires(const Derived& d, const float* x, float* y) { d.designLanesByLane(x, x, 8, y, y); }) {
            if (voices == kSeriesLanes && inStep(planned, lanes, firsts)) {
                runInStep(planned, lanes, c, r, designs, gains);
                return;
            }
            if (voices == kSeriesLanes && phasedLanes(planned, planFrames)) {
                offsets[voices] = points;
                runPhased(planned, lanes, firsts, offsets, c, r, designs, gains);
                return;
            }
        }
        offsets[voices] = points;
        // Designs, one call per stretch of voices that design alike.
        for (int v = 0; v < voices;) {
            int end = v + 1;
            while (end < voices && designsAlike(*planned[v], *planned[end]))
                ++end;
            const int n = offsets[end] - offsets[v];
            if (n > 0)
                planned[v]->designLanes(
                    c + offsets[v], r + offsets[v], n, designs + kWords * offsets[v], gains + offsets[v]);
            v = end;
        }
        for (int v = 0; v < voices; ++v) {
            Derived& f = *planned[v];
            SeriesLane& lane = lanes[v];
            const float* design = designs + kWords * offsets[v];
            const float* designGains = gains + offsets[v];
            lane.h = f.historyA;
            if (firsts[v]) {
                lane.c = f.coefficients;
                lane.gain = f.outputGain;
                lane.next = design;
                lane.nextGains = designGains;
            } else {
                lane.c = design;
                lane.gain = designGains[0];
                lane.next = design + kWords;
                lane.nextGains = designGains + 1;
            }
        }
        runLanes(lanes, voices);
        // The live coefficients end on the call's last design.
        for (int v = 0; v < voices; ++v) {
            const int n = offsets[v + 1] - offsets[v];
            if (n > 0) {
                Derived& f = *planned[v];
                const float* last = designs + kWords * (offsets[v + 1] - 1);
                // A copy of known size, moved in registers (std::copy would
                // call the library's memmove for every voice).
                static_assert(sizeof f.coefficients == kWords * sizeof(float));
                __builtin_memcpy(f.coefficients, last, sizeof f.coefficients);
                f.outputGain = gains[offsets[v + 1] - 1];
            }
        }
    }
};

/// Slope of the soft limiter of the four-pole filters beyond unit magnitude.
inline constexpr float kFourPoleLimiterSlope = 0.6f;
/// Slope of the soft limiter after the six-pole filter's second section.
inline constexpr float kSixPoleLimiterSlope = 0.7f;

// ---------------------------------------------------------------------------
// First order

/// Shared part of Lp1PoleFilter and Hp1PoleFilter. prototype: b0, b1, f1;
/// history: x1, y1; coefficients c0, c1, c2: y = c0 x + c1 x1 + c2 y1.
class OnePoleFilter : public CutoffFilterStore<2, 3, 3, false> {
public:
    void responseCurve(float* out, int count) const noexcept override;
    void setSampleRate(float rate) noexcept override;
    bool filterBlock(float* samples, int count) noexcept;

protected:
    bool copiesResonance() const noexcept override { return false; }
};

class Lp1PoleFilter final : public CutoffFilterOf<Lp1PoleFilter, OnePoleFilter> {
public:
    /// Writes the live coefficients for cutoff c (resonance has no effect).
    void design(float c, float resonance = 0.0f) noexcept;
};

class Hp1PoleFilter final : public CutoffFilterOf<Hp1PoleFilter, OnePoleFilter> {
public:
    void design(float c, float resonance = 0.0f) noexcept;
};

/// The one-pole low-pass design from a prototype into c0, c1, c2 (also used
/// by effects that run a damping low-pass of their own).
void designOnePoleLowpass(float cutoff, float frequencyScale, const float* prototype, float* out) noexcept;
void designOnePoleHighpass(float cutoff, float frequencyScale, const float* prototype, float* out) noexcept;

// ---------------------------------------------------------------------------
// Second order

/// Shared part of Lp2PoleFilter and Hp2PoleFilter. history: x1, x2, y1, y2;
/// coefficients b1, b2, f1, f2, b0; prototype B1, B2, F1, F2, B0.
class TwoPoleFilter : public CutoffFilterStore<4, 5, 5, false> {
public:
    void responseCurve(float* out, int count) const noexcept override;
    void setSampleRate(float rate) noexcept override;
    bool filterBlock(float* samples, int count) noexcept;
    int filterStereo(float* left, float* right, int count) noexcept;

    /// Low-pass section for a substitution angle w (radians; 0.99 x the curve
    /// value for the voice filter) and folded resonance r (0..1), with level g
    /// at 0 Hz.
    void designLowpassAngle(double w, float r) noexcept;
    /// High-pass section for w (0.92 x the curve value, or pi f / rate for a
    /// fixed corner f), level g at the Nyquist frequency.
    void designHighpassAngle(double w, float r) noexcept;
};

class Lp2PoleFilter final : public CutoffFilterOf<Lp2PoleFilter, TwoPoleFilter> {
public:
    void design(float c, float q) noexcept;
};

class Hp2PoleFilter final : public CutoffFilterOf<Hp2PoleFilter, TwoPoleFilter> {
public:
    void design(float c, float q) noexcept;
};

/// First-order low-pass into first-order high-pass at one corner.
/// prototype B0, B1, F1; history: low in x1, high in s1, low out s1, high
/// out y1; coefficients a0, a1, p1, h0, h1, p2.
class Bp2PoleFilter final : public CutoffFilterOf<Bp2PoleFilter, CutoffFilterStore<4, 6, 3, false>> {
public:
    void responseCurve(float* out, int count) const noexcept override;
    void setSampleRate(float rate) noexcept override;
    void design(float c, float resonance = 0.0f) noexcept;
    bool filterBlock(float* samples, int count) noexcept;

protected:
    bool copiesResonance() const noexcept override { return false; }
};

// ---------------------------------------------------------------------------
// Fourth order

/// Two second-order sections (A then B, each b1, b2, f1, f2, b0), histories
/// of two channels (A in x1 x2, B in x1 x2, A out y1 y2, B out y1 y2) and the
/// fourth-order Butterworth prototype.
class FourPoleFilter : public CutoffFilterStore<8, 10, 10, true> {
public:
    /// Cascade form (sections in series, times the output gain).
    void responseCurve(float* out, int count) const noexcept override;
    /// Parallel form (sections side by side, scale 1).
    void parallelResponseCurve(float* out, int count) const noexcept;
    void setSampleRate(float rate) noexcept override;
};

class Lp4PoleFilter final
    : public SeriesFilterOf<Lp4PoleFilter, FourPoleFilter, &FilterKernels::seriesLimitFirst,
          &FilterKernels::seriesLimitFirstStereo, kFourPoleLimiterSlope> {
public:
    void design(float c, float r) noexcept;
    /// n designs at once (the update points of one call): design(c[k], r[k])
    /// bit for bit, written to coefficients + kCoefficientWords k and
    /// gains[k]; the live coefficients stay as they are.
    void designLanes(const float* c, const float* r, int n, float* coefficients, float* gains) const noexcept;
    /// designLanes with the designs lane-major in groups of eight, as
    /// seriesLimitFirstLanesInStep takes them: word w of design 8 g + l at
    /// coefficients[8 (10 g + w) + l]. n is a multiple of eight.
    void designLanesByLane(
        const float* c, const float* r, int n, float* coefficients, float* gains) const noexcept;
};

class Hp4PoleFilter final
    : public SeriesFilterOf<Hp4PoleFilter, FourPoleFilter, &FilterKernels::seriesLimitInput,
          &FilterKernels::seriesLimitInputStereo, kFourPoleLimiterSlope> {
public:
    void design(float c, float r) noexcept;
};

class Bp4PoleFilter final
    : public SeriesFilterOf<Bp4PoleFilter, FourPoleFilter, &FilterKernels::seriesLimitFirst,
          &FilterKernels::seriesLimitFirstStereo, kFourPoleLimiterSlope> {
public:
    void design(float c, float r) noexcept;
};

class Br4PoleFilter final : public CutoffFilterOf<Br4PoleFilter, FourPoleFilter> {
public:
    void responseCurve(float* out, int count) const noexcept override;
    void design(float c, float r) noexcept;
    bool filterBlock(float* samples, int count) noexcept;
    int filterStereo(float* left, float* right, int count) noexcept;
};

// ---------------------------------------------------------------------------
// Sixth order

/// Three low-pass sections; history: inputs of sections 1, 2, 3 (x1 x2
/// each), then outputs 1, 2 (limited), 3.
class Lp6PoleFilter final : public SeriesFilterOf<Lp6PoleFilter, CutoffFilterStore<12, 15, 15, true>,
                                &FilterKernels::seriesLimitSecond3, &FilterKernels::seriesLimitSecond3Stereo,
                                kSixPoleLimiterSlope> {
public:
    void responseCurve(float* out, int count) const noexcept override;
    void setSampleRate(float rate) noexcept override;
    void design(float c, float r) noexcept;
};

} // namespace zorvik
