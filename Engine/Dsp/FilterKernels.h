// Per-sample loops of the voice filters.
//
// Every filter class runs its sound through a few loops over a block with
// fixed coefficients (coefficients change only at update points, which the
// callers place between calls): single sections, the soft limiter, gains,
// and whole structures whose sections run interleaved sample by sample so
// that their feedback paths overlap. A section's feedback recursion is
// serial (each sample needs the previous output), so speed is set by that
// path and by the number of operations per sample, not by packing samples.
//
// Two tables, chosen once at program start from gp/CpuDispatch.h
// (allowedSimd: ZORVIK_PORTABLE_DSP=1 in the environment forces the portable
// one; setFilterKernelPath switches this table alone for tests):
//   portable    plain multiplies and adds; the reference;
//   vectorised  on AVX2 processors, fused multiply-adds throughout (one
//               multiply-add on the feedback path, one operation less per
//               term) and packed gain and sum loops; on other x86 processors
//               packed gain and sum loops only.
// Both follow one operation order; the SSE2 table is bit-identical to the
// portable one, the fused table differs by rounding only.
//
// Section sum, c = {b1, b2, f1, f2, b0}:
//     fir = ((1e-28 + b0 x) + b1 x1) + b2 x2
//     y   = (fir + f2 y2) + f1 y1
// in double within a call; the output samples and, at the end of the call,
// the histories are stored as float. The 1e-28 keeps a decaying state on
// normal floats (never denormal).
//
// Runaway watch: every loop that runs a recursion also keeps the largest
// output magnitude of the call (a compare and a select beside the feedback
// path, never on it) and answers true when an output left +-kRunawayLevel or
// was not finite (a NaN stays in the history, so the last output shows it).
// The filters silence such a run (VoiceFilter.h); there is no second pass.
//
// Audio thread: no allocation, no locks.
#pragma once

#include <cstdint>

namespace zorvik {

/// Output level beyond which a filter counts as running away.
constexpr float kRunawayLevel = 1000.0f;

enum class FilterKernelPath { Portable, Vectorised };

struct FilterKernels {
    /// One second-order section in place. hx -> {x1, x2}, hy -> {y1, y2}.
    /// True when the run went beyond kRunawayLevel (as every loop below).
    bool (*section)(float* io, int n, const float* c, float* hx, float* hy);
    /// The same with the soft limiter on the section's sum; the limited value
    /// is both the output and what the section feeds back.
    bool (*limitedSection)(float* io, int n, const float* c, float* hx, float* hy, float slope);
    /// First-order section y = c0 x + c1 x1 + c2 y1 + 1e-28 in place.
    bool (*firstOrder)(float* io, int n, float c0, float c1, float c2, float* x1, float* y1);
    /// io *= gain.
    void (*scale)(float* io, int n, float gain);
    /// io = softLimit(io, slope).
    void (*limit)(float* io, int n, float slope);
    /// io += other.
    void (*add)(float* io, const float* other, int n);

    // Whole filter structures, the sections interleaved sample by sample so
    // that their feedback paths overlap. Each gives exactly what the passes
    // above give one after another. c holds the sections (five floats each),
    // h their histories: the inputs of every section (two words each), then
    // the outputs of every section; for first-order sections one word each.

    /// Two sections in series, the limiter on the first one's sum, times gain
    /// (four-pole low-pass and band-pass).
    bool (*seriesLimitFirst)(float* io, int n, const float* c, float* h, float slope, float gain);
    /// The limiter on the input, then two sections in series, times gain
    /// (four-pole high-pass).
    bool (*seriesLimitInput)(float* io, int n, const float* c, float* h, float slope, float gain);
    /// Three sections in series, the limiter on the second one's sum, times
    /// gain (six-pole low-pass).
    bool (*seriesLimitSecond3)(float* io, int n, const float* c, float* h, float slope, float gain);
    /// Two sections on the same input, outputs added (four-pole band-reject).
    bool (*parallelPair)(float* io, int n, const float* c, float* h);
    /// Two first-order sections in series, c = {c0, c1, c2} each (two-pole
    /// band-pass).
    bool (*firstOrderPair)(float* io, int n, const float* c, float* h);

    // Stereo forms: both channels of a voice in one pass, the left with
    // histories hA, the right with hB (laid out as above), each lane exactly
    // the mono loop, so the outputs equal two mono calls bit for bit; the
    // channels share a packed register, which halves the work per channel.
    // Bit 0 of the result: the left ran away; bit 1: the right.

    int (*sectionStereo)(float* left, float* right, int n, const float* c, float* hA, float* hB);
    int (*seriesLimitFirstStereo)(
        float* left, float* right, int n, const float* c, float* hA, float* hB, float slope, float gain);
    int (*seriesLimitInputStereo)(
        float* left, float* right, int n, const float* c, float* hA, float* hB, float slope, float gain);
    int (*seriesLimitSecond3Stereo)(
        float* left, float* right, int n, const float* c, float* hA, float* hB, float slope, float gain);
    int (*parallelPairStereo)(float* left, float* right, int n, const float* c, float* hA, float* hB);
};

/// seriesLimitFirst of the table in use over consecutive runs: run k has
/// lengths[k] samples, coefficients c + 10 k and gain gains[k]. When no run
/// runs away, the samples and the final history equal one call per run; the
/// processor's table keeps the second section's lag across the run edges.
/// True when any output went beyond kRunawayLevel or was not finite: the
/// caller then runs the runs one by one again from the history it saved
/// (the guard of VoiceFilter.h works per run).
bool seriesLimitFirstRuns(float* io, const int* lengths, int runs, const float* c, const float* gains,
    float* h, float slope) noexcept;

/// One voice of seriesLimitFirstLanes: its samples in place, its history (as
/// seriesLimitFirst), and its runs: run 0 has lengths[0] samples,
/// coefficients c and gain gain; run k >= 1 has lengths[k] samples,
/// coefficients next + 10 (k - 1) and gain nextGains[k - 1]. Run 0 apart lets
/// a voice that goes on with its live coefficients pass them in place, and
/// a table of designs be read where it was made.
/// No member initialisers: the callers fill a group on the audio thread every
/// block, and an array of them would be cleared first for nothing.
struct SeriesLane {
    float* io;
    float* h;
    const float* c;
    const float* next;
    const float* nextGains;
    const int* lengths;
    float gain;
    int runs;

    /// Coefficients and gain of run r.
    const float* runCoefficients(int r) const noexcept { return r == 0 ? c : next + 10 * (r - 1); }
    float runGain(int r) const noexcept { return r == 0 ? gain : nextGains[r - 1]; }
};
/// Most voices in one call: eight side by side in the AVX-512 registers, four
/// at a time in the other forms.
inline constexpr int kSeriesLanes = 8;
/// Longest call of seriesLimitFirstLanes.
inline constexpr int kSeriesLanesFrames = 512;

/// seriesLimitFirst of up to kSeriesLanes voices at once, one voice per
/// vector lane, each with its own samples, history and runs (the runs of a
/// lane add up to its length, at most kSeriesLanesFrames; lanes may switch
/// runs at different samples and end at different lengths). Every lane gets
/// exactly what one call per run of the table in use gives, the guard of
/// VoiceFilter.h included: a run that went beyond kRunawayLevel or was not
/// finite is silenced and the lane's history cleared before its next run.
/// The recursion of one voice is serial; four or eight voices fill the
/// register and the multiply-add pipeline instead.
void seriesLimitFirstLanes(const SeriesLane* lanes, int count, float slope) noexcept;
/// seriesLimitInput of up to kSeriesLanes voices at once, with the lanes,
/// runs and guard of seriesLimitFirstLanes.
void seriesLimitInputLanes(const SeriesLane* lanes, int count, float slope) noexcept;

/// The designs of kSeriesLanes voices in step (the same runs, so that every
/// lane switches at the same samples), lane-major as the lane loop holds
/// them: word w of run k of lane l at coefficients[kSeriesLanes (10 k + w) +
/// l], its gain at gains[kSeriesLanes k + l].
struct SeriesLanesInStep {
    const float* coefficients;
    const float* gains;
    /// Where each lane's last run's ten words go (its live coefficients).
    float* const* live;
};

/// seriesLimitFirstLanes of exactly kSeriesLanes voices in step: each lane's
/// samples, history and runs (lengths, runs) as there, its run coefficients
/// and gains from step (the lanes' c, gain, next and nextGains are not
/// read); the last run's words go to step.live. Every lane gets what
/// seriesLimitFirstLanes gives it, bit for bit. Eight lanes in one register
/// where laneKernelsAvx512(); elsewhere lane by lane.
void seriesLimitFirstLanesInStep(
    const SeriesLane* lanes, const SeriesLanesInStep& step, float slope) noexcept;

/// Samples between two switches of one lane in seriesLimitFirstLanesPhased.
inline constexpr int kSeriesLanesPeriod = 32;

/// The designs of kSeriesLanes voices of one length whose runs switch at
/// different samples: lane l switches at samples phase_l, phase_l + period,
/// ... (the voices' design updates), and the switch at sample j takes design
/// j / kSeriesLanesPeriod of the lane, lane-major as in SeriesLanesInStep
/// (word w of design m of lane l at coefficients[kSeriesLanes (10 m + w) +
/// l], its gain at gains[kSeriesLanes m + l]).
struct SeriesLanesPhased {
    const float* coefficients;
    const float* gains;
    /// Bit l of switches[q]: lane l switches at the samples j with j %
    /// kSeriesLanesPeriod == q.
    std::uint8_t switches[kSeriesLanesPeriod];
    /// Bit l: lane l's first run goes on with its c and gain (it switches
    /// after sample 0); otherwise its first run is design 0 and bit l of
    /// switches[0] is set.
    std::uint32_t continues;
};

/// seriesLimitFirstLanes of exactly kSeriesLanes voices of one length (at
/// most kSeriesLanesFrames) whose runs switch as phased says: each lane's
/// samples, history, runs (lengths, runs), c and gain (its live coefficients,
/// for the run before its first switch) as there; its later runs'
/// coefficients and gains from phased (the lanes' next and nextGains are not
/// read). The runs of lane l must be the ones phased gives it. Every lane
/// gets what seriesLimitFirstLanes gives it, bit for bit; the whole length
/// runs in one pass of each section, the switches applied by lane masks
/// where the runs begin. Eight lanes in one register where
/// laneKernelsAvx512(); elsewhere lane by lane.
void seriesLimitFirstLanesPhased(
    const SeriesLane* lanes, const SeriesLanesPhased& phased, float slope) noexcept;

/// Whether the lane loops above and the gathered four-pole designs take their
/// AVX-512 forms: thirty-two registers hold the whole state of the loop, a
/// loop register holds eight voices and a design register eight update
/// points. True where the processor
/// query allows AVX-512 and the vectorised table is in use; every form
/// equals the per-voice path of its table bit for bit.
bool laneKernelsAvx512() noexcept;
/// Tests and benchmarks only: false keeps the lane forms at AVX2 where
/// AVX-512 is allowed, so one process reaches every form. Never while audio
/// runs.
void allowLaneKernelsAvx512(bool allow) noexcept;

/// The soft limiter: s for |s| < 1, beyond that +-(1 + slope (|s| - 1)).
/// The test on 2s is the sign-and-exponent test of clampUnit (an infinity or
/// a NaN counts as beyond).
double softLimit(double s, float slope) noexcept;

/// The table in use (chosen once).
const FilterKernels& filterKernels() noexcept;
/// Path of the table in use.
FilterKernelPath filterKernelPath() noexcept;
/// A specific table: the vectorised one falls back to portable where the
/// processor has no SSE2. Tests and benchmarks compare the two.
const FilterKernels& filterKernelsFor(FilterKernelPath path) noexcept;
/// Whether a vectorised table exists on this processor.
bool filterKernelsVectorised() noexcept;
/// Name of the vectorised instruction set in use ("avx2+fma", "sse2" or "none").
const char* filterKernelIsa() noexcept;

/// Selects the table used by every filter from now on. Configuration and
/// tests only: never while audio runs.
void setFilterKernelPath(FilterKernelPath path) noexcept;

} // namespace zorvik
