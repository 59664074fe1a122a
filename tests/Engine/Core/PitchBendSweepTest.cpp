// A pitch-bend sweep played through the engine: a MIDI file holds A4 on a
// 440 Hz tone and sweeps the wheel over its whole range, the group's default
// assignment routes the wheel to pitch (two semitones, 250 ms smoothing).
// The pitch measured in the rendered audio reaches 2^(bend / 6) in every held
// stretch, also once the source has settled, and never jumps between two
// half-cycles. The fixtures come from data/pitch_bend/make.sh.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleFiles.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "tests/Engine/Core/FullRangeZone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zorvik {
namespace {

struct Bridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 1; }
    std::int32_t monoOutputCount() const override { return 0; }
};

/// The fixture folder, found from the working directory or this file's path.
std::string fixtureDir()
{
    const std::string rel = "tests/Engine/Core/data/pitch_bend/";
    std::string up;
    for (int i = 0; i < 8; ++i, up += "../")
        if (std::ifstream(up + rel + "tone440.wav").good())
            return up + rel;
    std::string here = __FILE__;
    here = here.substr(0, here.find_last_of('/') + 1) + "data/pitch_bend/";
    return std::ifstream(here + "tone440.wav").good() ? here : std::string();
}

struct MidiEvent {
    double seconds;
    std::uint8_t status, data1, data2;
};

/// The channel messages of a standard MIDI file (format 0 or 1, tempo from
/// the file), in time order per track. Empty when the file is not one.
std::vector<MidiEvent> readMidiFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> d{std::istreambuf_iterator<char>(in), {}};
    std::vector<MidiEvent> events;
    const auto be = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | d[at + static_cast<std::size_t>(i)];
        return v;
    };
    if (d.size() < 14 || std::memcmp(d.data(), "MThd", 4) != 0)
        return events;
    const std::uint32_t division = be(12, 2);
    std::size_t pos = 8 + be(4, 4);
    while (pos + 8 <= d.size()) {
        const std::size_t end = pos + 8 + be(pos + 4, 4);
        const bool track = std::memcmp(&d[pos], "MTrk", 4) == 0;
        pos += 8;
        double seconds = 0.0;
        double secondsPerTick = 0.5 / division;
        std::uint8_t status = 0;
        while (track && pos < end && end <= d.size()) {
            std::uint32_t delta = 0;
            do
                delta = delta << 7 | (d[pos] & 0x7F);
            while (d[pos++] & 0x80);
            seconds += delta * secondsPerTick;
            if (d[pos] & 0x80)
                status = d[pos++];
            if (status == 0xFF || status == 0xF0 || status == 0xF7) {
                const std::uint8_t type = status == 0xFF ? d[pos++] : 0;
                std::uint32_t len = 0;
                do
                    len = len << 7 | (d[pos] & 0x7F);
                while (d[pos++] & 0x80);
                if (status == 0xFF && type == 0x51 && len == 3)
                    secondsPerTick = be(pos, 3) * 1e-6 / division;
                pos += len;
                continue;
            }
            const int dataBytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            MidiEvent e{seconds, status, d[pos], dataBytes == 2 ? d[pos + 1] : std::uint8_t{0}};
            pos += static_cast<std::size_t>(dataBytes);
            events.push_back(e);
        }
        pos = end;
    }
    return events;
}

/// The wheel's value as the engine reads it, -1 .. +1.
float bendOf(const MidiEvent& e)
{
    return static_cast<float>(((e.data2 << 7) | e.data1) - 8192) / 8192.0f;
}

TEST(PitchBendSweep, RenderedPitchFollowsTheWheel)
{
    const std::string dir = fixtureDir();
    ASSERT_FALSE(dir.empty()) << "fixtures of data/pitch_bend not found";
    const std::vector<MidiEvent> midi = readMidiFile(dir + "bend_sweep.mid");
    ASSERT_GT(midi.size(), 100u);

    SampleData tone;
    LocationPath path;
    const std::string wav = dir + "tone440.wav";
    path.fromText(wav.c_str(), wav.size(), LocationPath::kSlash);
    ASSERT_EQ(readWaveFile(tone, path, true, 0), kSampleOk);
    ASSERT_EQ(tone.channels, 1);

    constexpr std::int32_t kRate = 48000;
    constexpr std::int32_t kBlock = 128;
    Bridge bridge;
    auto engine = std::make_unique<SamplerEngine>();
    engine->setAudioIO(&bridge);
    engine->setSampleRate(kRate);
    engine->setRenderer(render::voiceRenderer());
    engine->multi().voiceLimits.maxNumVoices = 16;
    Instrument* ins = engine->multi().createSlot(0, static_cast<float>(kRate), 0.0f, &engine->voicePool(), 0);
    ins->voiceGroups[0].maxNumVoices = 16;
    ins->masterVolume = 1.0f;
    Group* group = ins->group(0);
    ASSERT_NE(group, nullptr);
    group->addDefaultModulation(); // velocity, key position, and the wheel on pitch
    bool changed = false;
    group->updateAllExtModulators(changed);
    test::addFullRangeZone(*ins, 0, &tone, 69);
    ins->markAllZonesChanged();
    ins->present.store(1);
    engine->activate();

    const double length = 3.3;
    std::vector<float> out;
    std::vector<float> left(kBlock), right(kBlock);
    std::size_t next = 0;
    float bend = 0.0f;
    // The wheel position at each block, for the expected pitch.
    std::vector<float> wheel;
    bool sawExternalSource = false;
    for (std::int64_t frame = 0; frame < static_cast<std::int64_t>(length * kRate); frame += kBlock) {
        std::vector<SamplerEngine::BlockMidiEvent> block;
        const double blockEnd = static_cast<double>(frame + kBlock) / kRate;
        for (; next < midi.size() && midi[next].seconds < blockEnd; ++next) {
            const MidiEvent& e = midi[next];
            const auto offset = static_cast<std::int32_t>(e.seconds * kRate - static_cast<double>(frame));
            block.push_back({e.status, e.data1, e.data2, offset < 0 ? 0 : offset});
            if ((e.status & 0xF0) == 0xE0) {
                bend = bendOf(e);
            }
        }
        float* outs[2] = {left.data(), right.data()};
        engine->runBlock(outs, 2, kBlock, block.data(), static_cast<std::int32_t>(block.size()));
        if (frame == 0) {
            ASSERT_EQ(engine->voicePool().activeVoiceCount.load(), 1);
            Voice& v = *engine->voicePool().voicesByActivity[0];
            for (std::int32_t n = 0; n < v.modulatorCount; ++n)
                sawExternalSource |= v.modulators[n] && v.modulators[n]->family == kFamilyExternal;
        }
        if (frame + kBlock == static_cast<std::int64_t>(1.8 * kRate) / kBlock * kBlock) {
            Voice& v = *engine->voicePool().voicesByActivity[0];
            for (std::int32_t n = 0; n < v.modulatorCount; ++n) {
                if (v.modulators[n] && v.modulators[n]->family == kFamilyExternal
                    && v.routing[n].entries[0].target == kTargetPitch) {
                    EXPECT_TRUE(v.modulators[n]->settled) << "the bend settled during the hold";
                }
            }
        }
        out.insert(out.end(), left.begin(), left.end());
        wheel.push_back(bend);
    }
    ASSERT_TRUE(sawExternalSource) << "the voice carries the wheel's source";

    // Frequency of each half-cycle from interpolated zero crossings.
    struct Half {
        double at, hz;
    };
    std::vector<Half> halves;
    double lastCrossing = -1.0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        const float a = out[i - 1];
        const float b = out[i];
        if ((a < 0.0f) == (b < 0.0f) || a == b)
            continue;
        const double t = static_cast<double>(i - 1) + static_cast<double>(a) / static_cast<double>(a - b);
        if (lastCrossing >= 0.0)
            halves.push_back({(t + lastCrossing) * 0.5 / kRate, 0.5 * kRate / (t - lastCrossing)});
        lastCrossing = t;
    }
    ASSERT_GT(halves.size(), 1800u);

    // Held stretches: the last 200 ms of each. By then the source has
    // settled and the voice takes its constant pitch factor instead of
    // rendering it.
    struct Hold {
        double from, to;
        float bend;
    } const holds[] = {{0.1, 0.3, 0.0f}, {1.6, 1.8, 8191.0f / 8192.0f}, {3.1, 3.3, -1.0f}};
    double worstCents = 0.0;
    for (const Hold& h : holds) {
        const double expect = 440.0 * std::exp2(static_cast<double>(h.bend) / 6.0);
        int n = 0;
        for (const Half& x : halves) {
            if (x.at < h.from || x.at > h.to)
                continue;
            ++n;
            worstCents = std::max(worstCents, std::fabs(1200.0 * std::log2(x.hz / expect)));
        }
        EXPECT_GT(n, 100) << h.from;
        EXPECT_EQ(wheel[static_cast<std::size_t>(h.to * kRate / kBlock) - 1], h.bend) << h.from;
    }
    EXPECT_LT(worstCents, 1.0);

    // No jump: consecutive half-cycles differ by less than 1e-3 (about 1.7
    // cents) anywhere, sweeps included; the sweeps do move the pitch.
    double worstStep = 0.0;
    double lowest = 1e9;
    double highest = 0.0;
    for (std::size_t i = 1; i < halves.size(); ++i) {
        worstStep = std::max(worstStep, std::fabs(halves[i].hz / halves[i - 1].hz - 1.0));
        lowest = std::min(lowest, halves[i].hz);
        highest = std::max(highest, halves[i].hz);
    }
    EXPECT_LT(worstStep, 1e-3);
    EXPECT_NEAR(highest, 440.0 * std::exp2(1.0 / 6.0), 0.5);
    EXPECT_NEAR(lowest, 440.0 * std::exp2(-1.0 / 6.0), 0.5);
    std::printf(
        "pitch-bend sweep: %zu half-cycles, worst hold error %.3f cents, worst step %.2e, range %.2f .. "
        "%.2f Hz\n",
        halves.size(), worstCents, worstStep, lowest, highest);
    engine->deactivate();
}

} // namespace
} // namespace zorvik
