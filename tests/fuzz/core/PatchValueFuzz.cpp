// The sound model's patch value readers on arbitrary pairs. Input: the first
// byte picks the reader (and the sample length of the zone), the rest is
// lines of "name=value". Whatever the text, the records keep their bounds.
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/Multi.h"
#include "Engine/Core/Voice.h"
#include "Engine/Core/Zone.h"
#include "Engine/Core/ZoneLoop.h"
#include "Engine/Samples/SampleData.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace zorvik;

namespace {

// One input byte drives two choices: its remainder by 7 picks the reader, its upper five bits the
// sample length. parsePairs turns the other bytes into a single pair list, which the chosen case
// feeds to objects that live only for that case. Where a case tests bounds, it does so after the
// reading and clamping calls, and check aborts so that the fuzzer keeps the input.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Splits at the first equals sign only, so "a=b=c" gives the name "a" and the value "b=c". A line
// without one becomes a name with an empty value, and a blank line inside the text still yields a
// pair.
std::vector<ValuePairNode> parsePairs(const std::uint8_t* data, std::size_t size)
{
    std::vector<ValuePairNode> pairs;
    std::string line;
    auto flush = [&] {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            pairs.push_back({line, std::string()});
        else
            pairs.push_back({line.substr(0, eq), line.substr(eq + 1)});
        line.clear();
    };
    // The count reaches 256 only right after a flush, which leaves the line empty, so the flush
    // after the loop cannot add a 257th pair.
    for (std::size_t i = 0; i < size && pairs.size() < 256; ++i) {
        if (data[i] == '\n')
            flush();
        else
            line.push_back(static_cast<char>(data[i]));
    }
    if (!line.empty())
        flush();
    return pairs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t selector = data[0];
    const std::vector<ValuePairNode> pairs = parsePairs(data + 1, size - 1);
    // Any run of eight selectors sharing a length holds all seven remainders, so every reader
    // meets every length. Selector 9 gives 9 % 7 = 2 and 1 * 37 = 37 frames.
    const std::int32_t frames = static_cast<std::int32_t>(selector >> 3) * 37; // 0 .. 1147

    switch (selector % 7) {
    case 0: {
        Instrument ins;
        ins.readParameters(pairs, 0);
        check(ins.knobLabels.size() <= static_cast<std::size_t>(Instrument::kMaxKnobLabels));
        check(ins.muteMode.load() >= 0 && ins.muteMode.load() <= 4);
        break;
    }
    case 1: {
        Group g;
        g.createDefault();
        g.readParameters(pairs, 0);
        // Works on the group as the first reader left it, so the two readers are also tested one
        // after the other.
        g.readModuleElement(pairs, 1, 0, 0, false);
        check(g.voiceGroup >= -1 && g.voiceGroup < kVoiceGroups);
        break;
    }
    case 2: {
        SampleData sample;
        sample.frames = frames;
        sample.rate = 44100;
        Group g;
        Zone z;
        z.group = &g;
        z.sample = &sample;
        z.loops[0].readLoopSettings(pairs);
        z.readParameters(pairs, 0);
        z.clampToSample();
        // A shorter sample cannot hold a zone of the minimum length, so these bounds are only
        // demanded from that length up.
        if (frames >= kMinZoneFrames) {
            check(z.sampleStart >= 0 && z.sampleEnd <= 0);
            // The end is an offset back from the last frame, zero or negative. With 1147 frames,
            // start 100 and end -47, 1000 frames remain. The 64-bit sum cannot wrap.
            check(std::int64_t{frames} + z.sampleEnd - z.sampleStart >= kMinZoneFrames);
            for (const ZoneLoop& l : z.loops)
                if (l.isActive())
                    check(l.loopStart >= 0 && l.loopLength >= kMinZoneFrames
                        && std::int64_t{l.loopStart} + l.loopLength <= frames);
        }
        Voice v;
        v.loops = z.loops;
        if (v.loadLoop(0, frames))
            check(v.workingLoop.start >= 0 && v.workingLoop.length > 0
                && std::int64_t{v.workingLoop.start} + v.workingLoop.length <= frames);
        z.clampRanges();
        check(z.lowKey <= z.highKey && z.highKey <= 127 && z.lowVelocity >= 1 && z.highVelocity <= 127);
        // The zone points at a sample on the stack, so the link is cut before the destructors run.
        z.sample = nullptr;
        break;
    }
    case 3: {
        ZoneLoop loops[kZoneLoops];
        for (ZoneLoop& l : loops)
            l.readLoopSettings(pairs);
        check(loops[0].xfadeLength <= loops[0].loopStart);
        // The factor runs from 1 to about 164.9 and is applied twice, so large positions from the
        // text can grow past the 32-bit range.
        scaleLoops(loops, 1.0 + frames / 7.0, true);
        scaleLoops(loops, 1.0 + frames / 7.0, false);
        (void)loopsEqual(loops, loops + 0);
        Voice v;
        v.loops = loops;
        // These loops were never clamped to a sample, unlike those of case 2, so loadLoop alone
        // has to keep the working loop within the frames.
        if (v.loadLoop(selector % 8, frames))
            check(std::int64_t{v.workingLoop.start} + v.workingLoop.length <= frames);
        break;
    }
    case 4: {
        VoiceGroupSettings s;
        const std::int32_t taken = s.readGroupSettings(pairs, selector);
        check(taken >= 0 && static_cast<std::size_t>(taken) <= pairs.size());
        check(s.maxNumVoices >= 0 && s.maxNumVoices <= VoiceGroupSettings::kMaxVoices);
        break;
    }
    case 5: {
        SendLevels s;
        // A negative count would become huge in the cast and fail this same test.
        check(static_cast<std::size_t>(s.readSendLevels(pairs)) <= pairs.size());
        break;
    }
    case 6: {
        Multi m;
        // No bound is tested here; only a crash or a sanitizer report can fail this case.
        m.readBankParameters(pairs, 0);
        break;
    }
    }
    return 0;
}
