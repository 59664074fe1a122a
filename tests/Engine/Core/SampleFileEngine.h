// An engine whose zones load real sample files: WAV files written by the
// test into the sandbox folder (a sine per file), the pool's loader counted,
// and the headless dialogs of the load sandbox around each test.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/PatchLoadSandbox.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleFiles.h"
#include "Engine/Samples/SamplePool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace zorvik::test {

/// Every file the pool's loader was asked for, in order.
inline std::vector<std::string>& sampleLoads()
{
    static std::vector<std::string> loads;
    return loads;
}

inline int countingLoader(
    SampleData& sample, const LocationPath& path, bool loadData, std::int32_t preloadStart)
{
    std::string native;
    path.toNativePath(native);
    sampleLoads().push_back(native);
    return loadSampleFile(sample, path, loadData, preloadStart);
}

/// A 16-bit mono WAV file of a sine.
inline void writeSineWav(
    const std::filesystem::path& file, std::int32_t frames, double hz, std::int32_t rate = 44100)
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
    for (std::int32_t i = 0; i < frames; ++i)
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(12000.0 * std::sin(2.0 * M_PI * hz * i / rate))));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

inline LocationPath locationOf(const std::filesystem::path& file)
{
    LocationPath l;
    const std::string text = file.string();
    l.fromText(text.c_str(), text.size(), LocationPath::kSlash);
    return l;
}

class SampleFileEngine : public PatchLoadSandbox {
protected:
    void SetUp() override
    {
        PatchLoadSandbox::SetUp();
        if (HasFatalFailure())
            return;
        sampleLoads().clear();
        engine = std::make_unique<SamplerEngine>(services());
        engine->setSampleRate(44100);
        engine->voicePool().setLoader(&countingLoader);
    }
    void TearDown() override
    {
        engine.reset();
        PatchLoadSandbox::TearDown();
    }
    virtual EngineServices services() { return {}; }

    /// A sine file in the sandbox (written once); its location.
    LocationPath sampleFile(const std::string& name, std::int32_t frames = 22050, double hz = 220.0)
    {
        const std::filesystem::path p = root / "samples" / name;
        std::filesystem::create_directories(p.parent_path());
        if (!std::filesystem::exists(p))
            writeSineWav(p, frames, hz);
        return locationOf(p);
    }
    std::filesystem::path samplePath(const std::string& name) const { return root / "samples" / name; }

    /// Adds the file as a new zone of the group of slot 0; the zone's index.
    std::int32_t addZone(std::int32_t group, const std::string& name)
    {
        return engine->addSamplesToGroup(0, sampleFile(name), group, 0, 1, nullptr);
    }
    Instrument& ins() const { return *engine->instrument(0); }
    Zone& zone(std::int32_t i) const { return *ins().zone(i); }
    std::string fileOf(std::int32_t i) const
    {
        const Zone& z = zone(i);
        if (!z.sample)
            return "";
        std::string native;
        z.sample->path.toNativePath(native);
        return std::filesystem::path(native).filename().string();
    }

    std::unique_ptr<SamplerEngine> engine;
};

} // namespace zorvik::test
