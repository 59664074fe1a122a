/*
 * Fills loop slots, voice group settings and send levels from name/value pairs, and compares or
 * rescales a zone's whole loop table. The readers match names exactly, pass over unknown ones and
 * let a later duplicate overwrite an earlier one. The group and send readers return how many pairs
 * they took, while the loop reader returns 0. The two table functions expect arrays of kZoneLoops
 * slots.
 */
#include "Engine/Core/ZoneLoop.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

std::int32_t ZoneLoop::readLoopSettings(ValuePairList pairs, std::int32_t)
{
    mode = kLoopUntilEnd;
    // An empty list leaves the crossfade as it was, while the mode above is reset even then.
    // Start, length, count, alternation and tuning keep their old values unless a pair names them.
    if (!pairs.empty())
        xfadeLength = 0;
    for (const ValuePairNode& p : pairs) {
        if (p.name == "loopStart")
            loopStart = patchInt(p.value);
        else if (p.name == "loopLength")
            loopLength = patchInt(p.value);
        else if (p.name == "loopCount")
            loopCount = patchInt(p.value);
        else if (p.name == "xfadeLength")
            xfadeLength = patchInt(p.value);
        else if (p.name == "alternatingLoop")
            alternatingLoop = patchFlag(p.value) ? 1 : 0;
        else if (p.name == "loopTuning")
            loopTuning = patchFloat(p.value);
        else if (p.name == "mode") {
            if (p.value == "until_end")
                mode = kLoopUntilEnd;
            else if (p.value == "until_release")
                mode = kLoopUntilRelease;
            else if (p.value == "oneshot")
                mode = kLoopOneShot;
        }
    }
    // Limited only after the last pair, so it does not matter whether loopStart or xfadeLength
    // came first. With loopStart 100, an xfadeLength of 250 becomes 100.
    xfadeLength = std::min(loopStart, xfadeLength);
    return 0;
}

bool loopsEqual(const ZoneLoop* a, const ZoneLoop* b)
{
    for (int i = 0; i < kZoneLoops; ++i) {
        const ZoneLoop& x = a[i];
        const ZoneLoop& y = b[i];
        // Two inactive slots match whatever their other fields hold; if just one is active, the
        // full comparison decides.
        if (!x.isActive() && !y.isActive())
            continue;
        if (x.mode != y.mode || x.loopStart != y.loopStart || x.loopLength != y.loopLength
            || x.loopCount != y.loopCount || x.xfadeLength != y.xfadeLength
            || x.alternatingLoop != y.alternatingLoop)
            return false;
        // Written as a negated less-than so that a NaN tuning counts as a difference.
        if (!(std::fabs(x.loopTuning - y.loopTuning) < 0.000001f))
            return false;
    }
    return true;
}

void scaleLoops(ZoneLoop* loops, double factor, bool multiply)
{
    // Both ends are rounded to the nearest frame, as a resampling load places
    // a loop it fits; the length is what lies between them. Rounded on its
    // own, the length can come out a frame shorter than the loop held.
    for (int i = 0; i < kZoneLoops; ++i) {
        ZoneLoop& l = loops[i];
        // Summed as double, since two large 32-bit values could overflow an integer sum. Dividing
        // start 5, length 5 by 4 gives start 1 and end 3, so length 2, where 5 / 4 alone would
        // round to 1.
        const double end = static_cast<double>(l.loopStart) + l.loopLength;
        const std::int32_t start
            = roundHalfUpSaturated(multiply ? l.loopStart * factor : l.loopStart / factor);
        const std::int32_t scaledEnd = roundHalfUpSaturated(multiply ? end * factor : end / factor);
        l.loopStart = start;
        const std::int64_t length = static_cast<std::int64_t>(scaledEnd) - start;
        l.loopLength = static_cast<std::int32_t>(std::clamp<std::int64_t>(length, 0, INT32_MAX));
    }
}

std::int32_t VoiceGroupSettings::readGroupSettings(ValuePairList pairs, std::uint16_t compat)
{
    std::int32_t taken = 0;
    for (const ValuePairNode& p : pairs) {
        if (p.name == "maxNumVoices") {
            // Clamped before the narrowing: 70000 cast straight to 16 bits would turn into 4464.
            maxNumVoices
                = static_cast<std::int16_t>(std::clamp<std::int32_t>(patchInt(p.value), 0, kMaxVoices));
            ++taken;
        } else if (p.name == "preferReleased") {
            preferReleased = patchFlag(p.value) ? 1 : 0;
            ++taken;
        } else if (p.name == "name") {
            name = p.value;
            ++taken;
        } else if (p.name == "msFadeTime") {
            msFadeTime = patchInt(p.value);
            ++taken;
        } else if (p.name == "exclusionGroup") {
            exclusionGroup = patchInt(p.value);
            ++taken;
        } else if (p.name == "mode") {
            if (p.value == "kill_oldest")
                mode = kKillOldest;
            else if (p.value == "kill_newest")
                mode = kKillNewest;
            else if (p.value == "kill_highest")
                mode = kKillHighest;
            else if (p.value == "kill_lowest")
                mode = kKillLowest;
            else if (p.value == "kill_any")
                mode = compat < 96 ? kKillOldest : kKillAny;
            else
                continue;
            ++taken;
        }
    }
    return taken;
}

std::int32_t SendLevels::readSendLevels(ValuePairList pairs, std::int32_t)
{
    // The position of a name is its index in level, so "flanger" fills level[2]; reordering the
    // names would move the values.
    static const char* const kNames[kCount] = {"delay", "chorus", "flanger", "phaser", "reverb"};
    std::int32_t taken = 0;
    for (const ValuePairNode& p : pairs) {
        for (int i = 0; i < kCount; ++i) {
            if (p.name == kNames[i]) {
                level[i] = patchFloat(p.value);
                ++taken;
                break;
            }
        }
    }
    return taken;
}

} // namespace zorvik
