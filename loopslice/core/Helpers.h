#pragma once
// Small pieces shared by the loop readers, the loop object and the exports:
// integer helpers with exact rounding, the loop information block, the
// decoding progress interface and the loop-file exceptions.

#include <cstdint>

#include "loopslice/kestrum/Exceptions.h"
#include "loopslice/kestrum/Iff.h"

namespace qlx {

using NSKestrum::CSampleFormat;

/// Tempo limits in thousandths of BPM (20 to 450 BPM), and the preview's
/// tempo for a loop that has no length to take one from.
constexpr int32_t kMinTempo = 20000;
constexpr int32_t kMaxTempo = 450000;
constexpr int32_t kDefaultTempo = 130000;
/// Output rates the loops render at, in Hz.
constexpr int32_t kMinOutputRate = 11025;
constexpr int32_t kMaxOutputRate = 1000000;
/// Positions reported to the caller: pulses per quarter note.
constexpr int32_t kPulsesPerQuarter = 15360;
/// Most frames one preview batch renders.
constexpr int32_t kMaxPreviewBatch = 65536;

int32_t makeU16(int32_t high, int32_t low);
int32_t minInt(int32_t a, int32_t b);
int32_t maxInt(int32_t a, int32_t b);
int32_t absInt(int32_t a);
int32_t clampInt(int32_t v, int32_t low, int32_t high);
/// a*b in 64 bits / c, truncated, clamped to int32. A divisor of 0 gives 0.
int32_t mulDiv(int64_t a, int64_t b, int64_t c);
/// Like mulDiv, rounding away from zero when p and c share a sign.
int32_t mulDivUp(int64_t a, int64_t b, int64_t c);
int32_t floorToMultiple(int32_t a, int32_t m);
int32_t ceilToMultiple(int32_t a, int32_t m);
int32_t roundToMultiple(int32_t a, int32_t m);
int32_t divRoundUp(int32_t a, int32_t b);
/// Truncates toward zero into the int32 range: out-of-range values clamp,
/// NaN gives 0.
int32_t truncToInt(double v);
/// A loop's length in beats: bars of `numerator` beats plus the extra beats.
/// A loop of no beats has no tempo; opening it or reading its header is
/// refused with XRendivoFileHasZeroLoopLength.
int64_t loopLengthInBeats(int32_t bars, int32_t numerator, int32_t beats);

struct CLoopInfoBlock {
    CSampleFormat format;
    int32_t totalSliceCount = 0;
    int32_t slicesInLoop = 0;
    int32_t tempo = 0;
    int32_t bars = 0;
    int32_t beats = 0;
    int32_t numerator = 0;
    int32_t denominator = 0;
};

/// Progress of sample decoding; reportProgress returns true to abort.
class CQLX2DecompressCallback {
public:
    virtual ~CQLX2DecompressCallback() = default;
    virtual bool reportProgress(int32_t /*framesDone*/) { return false; }
};

struct XQLX2 : NSKestrum::XBase { };
struct XQLX2FileTooNew : XQLX2 { };
struct XQLX2UserAborted : XQLX2 { };
struct XRendivoFileHasZeroLoopLength : NSKestrum::XBase { };

} // namespace qlx
