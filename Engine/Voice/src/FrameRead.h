// The voice loops' per-frame reader, for the segments the kernels do not
// serve: loop crossfades, and reading while an envelope follower drives the
// voice's pitch from the voice's own output.
//
// With a follower, channel 0 writes each output frame into the follower's
// input cell, asks the follower for the frame's ratio and puts it into the
// frame's pitch factor (replacing it, or multiplying the factor the other
// pitch modulators left) before the position steps by rate x factor. Every
// other channel runs the same loop without the follower and reads the
// factors channel 0 left, so that all channels step through the same
// positions: the positions are summed in double frame by frame, exactly as
// the portable pitched kernel sums them.
#pragma once

#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Voice/SampleWords.h"
#include "Engine/Voice/VoiceRenderer.h"

#include <algorithm>
#include <cstdint>

namespace zorvik::render {

/// What a channel does with the follower.
enum FollowMode : int {
    kFollowNone = 0, ///< no follower in this chunk: the kernels read the channel
    kFollowRead = 1, ///< another channel steps the follower; read its factors
    kFollowMultiply = 2, ///< step the follower; its ratio multiplies the factor
    kFollowReplace = 3, ///< step the follower; its ratio is the factor
};

/// The follower of one voice loop call: the follower and its input cell.
/// Binding points the follower's input at the cell; the loop gives the
/// follower the voice's left area back when it is done, so that it never
/// keeps the address of the loop's frame.
class FollowerTap {
public:
    FollowerTap(PitchFollower f, std::int32_t frames, bool pitchPerFrame) noexcept
        : m_follower(pitchPerFrame ? f.follower : nullptr)
        , m_replaces(f.replaces)
    {
        if (m_follower) {
            m_follower->beginBlock(frames);
            m_follower->setInputBuffer(&m_cell);
        }
    }
    FollowerTap(const FollowerTap&) = delete;
    FollowerTap& operator=(const FollowerTap&) = delete;

    void unbind(float* area) noexcept
    {
        if (m_follower)
            m_follower->setInputBuffer(area);
    }

    /// The mode of channel c.
    FollowMode mode(std::int32_t c) const noexcept
    {
        if (!m_follower)
            return kFollowNone;
        if (c != 0)
            return kFollowRead;
        return m_replaces ? kFollowReplace : kFollowMultiply;
    }

    /// Steps the follower on `value` and puts its ratio for chunk frame
    /// `index` into `factor`: replacing it, or multiplying it (the product
    /// in double, rounded once).
    void follow(float& factor, float value, std::int32_t index, bool replace) noexcept
    {
        m_cell = value;
        const double q = m_follower->ratioAt(index);
        factor = replace ? static_cast<float>(q) : static_cast<float>(static_cast<double>(factor) * q);
    }

private:
    EnvelopeFollower* m_follower;
    bool m_replaces;
    float m_cell = 0.0f;
};

/// The factor of frame k once `value` is out: the follower's ratio in the
/// frame's factor (channel 0), or the factor as it stands (other channels).
template <int Follow>
inline float followedFactor(
    float* factors, std::int32_t k, float value, FollowerTap* tap, std::int32_t chunkFrame) noexcept
{
    if constexpr (Follow == kFollowReplace || Follow == kFollowMultiply)
        tap->follow(factors[k], value, chunkFrame + k, Follow == kFollowReplace);
    return factors[k];
}

/// Frames of one channel: interpolated (Interp) or copied from the integer
/// position, stepping by rate, or by rate x factors[k] (Pitched); with
/// Crossfade, (1 - g) x the frame at the position + g x the frame at the same
/// place of `partner`, g rising by gainStep per frame within 0..1. Frames are
/// produced while frames > 0 and the position's integer part is below bound;
/// on return `position` holds the next frame's position and `frames` the
/// frames not produced. chunkFrame: the chunk index of out[0]. A follower
/// mode other than kFollowNone needs Interp and Pitched.
template <class W, bool Backward, bool Interp, bool Pitched, int Follow, bool Crossfade>
void readFrames(float* out, float* factors, const std::uint8_t* origin, const std::uint8_t* partner,
    float& position, float rate, std::int32_t& frames, std::int32_t bound, float& gain, float gainStep,
    FollowerTap* tap, std::int32_t chunkFrame) noexcept
{
    static_assert(Follow == kFollowNone || (Interp && Pitched));
    double at = position;
    float r = position;
    float g = gain;
    std::int32_t k = 0;
    while (k < frames) {
        const auto i = static_cast<std::int32_t>(r);
        if (i >= bound)
            break;
        float value;
        float x = 0.0f;
        if constexpr (Interp) {
            x = r - static_cast<float>(i);
            value = interpolateAt<W, Backward>(origin, i, x);
        } else {
            value = frameAt<W, Backward>(origin, i - 1);
        }
        if constexpr (Crossfade) {
            float faded;
            if constexpr (Interp)
                faded = interpolateAt<W, Backward>(partner, i, x);
            else
                faded = frameAt<W, Backward>(partner, i - 1);
            value = (1.0f - g) * value + g * faded;
            g = std::clamp(g + gainStep, 0.0f, 1.0f);
        }
        out[k] = value;
        double step = rate;
        if constexpr (Pitched)
            step = static_cast<double>(rate)
                * static_cast<double>(followedFactor<Follow>(factors, k, value, tap, chunkFrame));
        at += step > 0.0 ? step : 0.0; // also for NaN
        r = static_cast<float>(at);
        ++k;
    }
    position = r;
    gain = g;
    frames -= k;
}

using ReadFramesFn = void (*)(float*, float*, const std::uint8_t*, const std::uint8_t*, float&, float,
    std::int32_t&, std::int32_t, float&, float, FollowerTap*, std::int32_t) noexcept;

/// The crossfade reader without follower.
template <class W, bool Backward> ReadFramesFn crossfadeReader(bool interp, bool pitched) noexcept
{
    if (!interp)
        return &readFrames<W, Backward, false, false, kFollowNone, true>;
    return pitched ? &readFrames<W, Backward, true, true, kFollowNone, true>
                   : &readFrames<W, Backward, true, false, kFollowNone, true>;
}

/// The follower reader for a channel's mode (not kFollowNone), direction and crossfade.
template <class W> ReadFramesFn followerReader(FollowMode mode, bool backward, bool crossfade) noexcept
{
    const auto pick = [&]<int F>() -> ReadFramesFn {
        if (backward)
            return crossfade ? &readFrames<W, true, true, true, F, true>
                             : &readFrames<W, true, true, true, F, false>;
        return crossfade ? &readFrames<W, false, true, true, F, true>
                         : &readFrames<W, false, true, true, F, false>;
    };
    switch (mode) {
    case kFollowReplace:
        return pick.template operator()<kFollowReplace>();
    case kFollowMultiply:
        return pick.template operator()<kFollowMultiply>();
    default:
        return pick.template operator()<kFollowRead>();
    }
}

} // namespace zorvik::render
