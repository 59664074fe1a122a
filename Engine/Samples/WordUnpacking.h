// Unpacking interleaved packed 24-bit little-endian words into float channel
// buffers (full scale ±1), with a portable and a vectorised kernel. The
// kernel is chosen once from the processor's features; a test switches it.
#pragma once

#include <cstdint>

namespace zorvik {

/// Unpacks frames frames of channels (1 or 2) interleaved 24-bit words at
/// src into out[0] (and out[1]). The kernel reads only the frames' bytes.
using Unpack24ToFloat
    = void (*)(const std::uint8_t* src, int channels, std::int64_t frames, float* const* out);

/// The kernel in use.
Unpack24ToFloat unpack24ToFloat();
/// The portable kernel, for tests that compare the two.
Unpack24ToFloat portableUnpack24ToFloat();
/// Tests only: false forces the portable kernel, true returns to the chosen one.
void setUnpack24Vectorised(bool on);

} // namespace zorvik
