#pragma once
// QPAC: the lossless coding of the 16-bit audio of a QLX2 "SDAT" chunk.
//
// Each value is predicted by one of five fixed polynomial predictors (the one
// whose recent residuals were smallest); the residual is coded with a
// zero-run prefix whose step grows x4 every seven zeros, then a truncated
// binary remainder. Values are kept doubled, so every state value is even.
// All adaptive state lives in the object, so decoding in steps gives the same
// samples as one call. The arithmetic here is part of the file format.

#include <cstdint>
#include <vector>

#include "loopslice/kestrum/Media.h"

namespace qlx {

/// The input ended before a value was complete.
struct XUnderflowOnInputBitStream { };

struct CQPACChannelState {
    int32_t values[5] = {0, 0, 0, 0, 0};
    uint32_t averages[5] = {2560, 2560, 2560, 2560, 2560};
};

class COptimizedQPACDecompressor {
public:
    COptimizedQPACDecompressor() = default;
    virtual ~COptimizedQPACDecompressor() = default;

    /// The next count words (processor byte order) become the input.
    void setInput(int32_t count, const uint32_t* words);
    void decodeMono(int32_t n, int16_t* out);
    /// n frames, interleaved left/right; right is coded as right - left.
    void decodeStereo(int32_t n, int16_t* out);

    const CQPACChannelState& state(int channel) const { return channels_[channel]; }

    /// The decoding loops, which give the same values: `Portable` keeps
    /// everything in plain registers; `Sse2` keeps each channel's state of a
    /// stereo stream in packed registers (mono as `Portable`); `Avx2` (with
    /// BMI2 and LZCNT) reads the input through a register of bits and keeps
    /// the packed update off the chain from one value to the next, for both
    /// kinds of stream. Chosen once from what the processor allows
    /// (ZORVIK_PORTABLE_DSP=1 in the environment keeps `Portable`); setPath
    /// switches for tests, never while decoding.
    enum class Path { Portable, Sse2, Avx2 };
    static bool pathAvailable(Path p);
    static Path path();
    static void setPath(Path p);

    struct BitReader; // the bit input of the rarely taken paths

protected:
    /// Makes new words available through setInput, or throws.
    virtual void refill() { throw XUnderflowOnInputBitStream(); }

private:
    template <int Channels> void decode(int32_t n, int16_t* out);
    template <int Channels, class State> void decodeFrames(int32_t n, int16_t* out);
    template <int Channels> void decodeFramesAvx2(int32_t n, int16_t* out);

    CQPACChannelState channels_[6];
    // The current words and the count of their bits already read: a word
    // is only ever needed once all bits before it are read.
    const uint32_t* words_ = nullptr;
    int64_t wordCount_ = 0;
    int64_t bitPos_ = 0;
};

/// Takes its input from a media, from its current position, in blocks of
/// at most 65536 bytes; 1 to 3 trailing bytes after the last word are unused.
class COptimizedQPACDecompressorFromMedia : public COptimizedQPACDecompressor {
public:
    explicit COptimizedQPACDecompressorFromMedia(NSKestrum::CMedia& media);

protected:
    void refill() override;

private:
    NSKestrum::CMedia& media_;
    std::vector<uint32_t> buffer_;
};

} // namespace qlx
