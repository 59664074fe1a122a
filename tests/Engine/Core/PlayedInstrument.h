// An instrument made and played as a user makes and plays one: a new
// instrument in slot 0 of an engine at 48 kHz with the full voice render
// path, one sample file added to its first group, notes played and blocks
// rendered into a stereo output.
#pragma once

#include "Engine/Core/SamplerEngine.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "tests/Engine/Core/SampleFileEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::test {

/// A 16-bit mono WAV file at `rate` whose frame i is value(i) (-1..1).
inline void writeWav(const std::filesystem::path& file, std::int32_t frames, std::int32_t rate,
    const std::function<double(std::int32_t)>& value)
{
    std::vector<unsigned char> out;
    const auto u32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    const auto u16 = [&out](std::uint32_t v) {
        out.push_back(static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(v >> 8));
    };
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames) * 2;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    u32(36 + dataBytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * 2);
    u16(2);
    u16(16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    u32(dataBytes);
    for (std::int32_t i = 0; i < frames; ++i) {
        const double v = std::clamp(value(i), -1.0, 1.0);
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0))));
    }
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

struct StereoBridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 1; }
    std::int32_t monoOutputCount() const override { return 0; }
};

inline double rms(const std::vector<float>& x, std::size_t from = 0)
{
    double sum = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return x.size() > from ? std::sqrt(sum / static_cast<double>(x.size() - from)) : 0.0;
}

class PlayedInstrument : public SampleFileEngine {
protected:
    static constexpr std::int32_t kRate = 48000;
    static constexpr std::int32_t kBlock = 256;

    void SetUp() override
    {
        SampleFileEngine::SetUp();
        if (HasFatalFailure())
            return;
        engine->setAudioIO(&bridge);
        engine->setSampleRate(kRate);
        engine->setRenderer(render::voiceRenderer());
    }

    /// A sample file in the sandbox (written once); its location.
    LocationPath waveFile(
        const std::string& name, std::int32_t frames, const std::function<double(std::int32_t)>& value)
    {
        const std::filesystem::path p = root / "samples" / name;
        std::filesystem::create_directories(p.parent_path());
        if (!std::filesystem::exists(p))
            writeWav(p, frames, kRate, value);
        return locationOf(p);
    }

    /// A sine of `hz` at 0.5, `seconds` long.
    LocationPath sineFile(double hz, double seconds = 4.0)
    {
        const std::string name = "sine" + std::to_string(hz) + "_" + std::to_string(seconds) + ".wav";
        return waveFile(name, static_cast<std::int32_t>(seconds * kRate),
            [hz](std::int32_t i) { return 0.5 * std::sin(2.0 * M_PI * hz * i / kRate); });
    }

    /// A bright tone of `hz` (ten harmonics falling by 1/k), `seconds` long.
    LocationPath brightFile(double hz, double seconds = 4.0)
    {
        const std::string name = "bright" + std::to_string(hz) + ".wav";
        return waveFile(name, static_cast<std::int32_t>(seconds * kRate), [hz](std::int32_t i) {
            double v = 0.0;
            for (int k = 1; k <= 10; ++k)
                v += std::sin(2.0 * M_PI * hz * k * i / kRate) / k;
            return 0.3 * v;
        });
    }

    /// A new instrument in `slot` with `file` as its one zone; false when
    /// either step failed.
    /// The zone is mapped over every key and velocity with root key `root`,
    /// as the mapping editor leaves a dropped file.
    bool makeInstrument(const LocationPath& file, std::int32_t slot = 0, std::uint8_t root = 69)
    {
        if (engine->newInstrument(slot) != slot)
            return false;
        const std::int32_t z = engine->addSamplesToGroup(slot, file, 0, 0, 1, nullptr);
        if (z < 0)
            return false;
        ProcessingSuspension bracket(*engine);
        Zone& zone = *engine->zone(slot, z);
        zone.lowKey = 0;
        zone.highKey = 127;
        zone.lowVelocity = 1;
        zone.highVelocity = 127;
        zone.rootKey = root;
        engine->instrument(slot)->markAllZonesChanged();
        return true;
    }

    Group& group0(std::int32_t slot = 0) const { return *engine->group(slot, 0); }

    /// Renders `frames` frames (whole blocks) through the engine's block
    /// call, the queued MIDI messages at the start of the first; the left
    /// output (the right in *right).
    std::vector<float> render(std::int32_t frames, std::vector<float>* right = nullptr)
    {
        if (!engine->isRunning())
            engine->activate();
        std::vector<float> left, r;
        std::vector<float> l(kBlock), rr(kBlock);
        for (std::int32_t done = 0; done < frames; done += kBlock) {
            if (staleScratch) {
                // What another voice's stages could have left in every area.
                EngineBuffer& b = engine->renderScratch();
                for (float* area : {b.left, b.right, b.work1, b.work2, b.work3, b.work4, b.modulatorOutput})
                    std::fill(area, area + EngineBuffer::kAreaFrames, *staleScratch);
            }
            float* outs[2] = {l.data(), rr.data()};
            engine->runBlock(outs, 2, kBlock, midi.data(), static_cast<std::int32_t>(midi.size()));
            midi.clear();
            left.insert(left.end(), l.begin(), l.end());
            r.insert(r.end(), rr.begin(), rr.end());
        }
        if (right)
            *right = std::move(r);
        return left;
    }

    /// Queues a message for the next rendered block.
    void send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2)
    {
        midi.push_back({status, data1, data2, 0});
    }
    void noteOn(std::uint8_t key, std::uint8_t velocity = 100) { send(0x90, key, velocity); }
    void noteOff(std::uint8_t key) { send(0x80, key, 0); }
    /// The wheel at -1..+1.
    void bend(double position)
    {
        const auto v
            = static_cast<std::int32_t>(std::clamp(std::lround(8192.0 + position * 8192.0), 0L, 16383L));
        send(0xE0, static_cast<std::uint8_t>(v & 0x7F), static_cast<std::uint8_t>(v >> 7));
    }

    std::vector<SamplerEngine::BlockMidiEvent> midi;
    /// When set, every scratch area holds this value before each block.
    std::optional<float> staleScratch;
    StereoBridge bridge;
};

} // namespace zorvik::test
