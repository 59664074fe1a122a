// The importers' test engine: the patch tests' sandbox (engine, sample
// files s0..s7.wav of 2000 frames, random instruments, deep comparison) with
// the SoundFont reader attached to the sample pool and the importers
// registered with the file loader.
#pragma once

#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Importers.h"
#include "tests/Engine/Import/ExsBuilder.h"
#include "tests/Engine/Import/Sf2Builder.h"
#include "tests/Engine/Patch/PatchEngineFixture.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace zorvik::test {

class ImportEngine : public patchtest::PatchEngine {
protected:
    void SetUp() override
    {
        PatchEngine::SetUp();
        if (HasFatalFailure())
            return;
        installPatchFileSupport();
        installSampleReaders();
        installImporters(sf2);
        engine->voicePool().setContainerReaders(&sf2, nullptr);
    }
    void TearDown() override
    {
        engine.reset();
        uninstallImporters();
        sf2.clear();
        PatchEngine::TearDown();
    }

    void write(const patchtest::fs::path& p, const std::string& bytes)
    {
        std::ofstream(p, std::ios::binary) << bytes;
    }

    std::int32_t load(std::int32_t slot, const LocationPath& location)
    {
        return engine->loadFile(slot, location, 0, false, false, true);
    }

    LocationPath presetLocation(const patchtest::fs::path& file, const char* preset)
    {
        LocationPath l;
        l.makeSf2ItemPath(patchtest::pathOf(file), nullptr, nullptr, preset);
        return l;
    }

    std::vector<std::string> alerts()
    {
        std::vector<std::string> texts;
        for (const auto& a : oslayer::ui::headless::takeShown())
            texts.push_back(a.text);
        return texts;
    }

    Sf2File sf2;
};

/// Points of a sine of `period` frames at about half scale.
inline std::vector<std::int16_t> sinePoints(std::size_t frames, double period)
{
    std::vector<std::int16_t> p(frames);
    for (std::size_t i = 0; i < frames; ++i)
        p[i] = static_cast<std::int16_t>(16000.0 * std::sin(2.0 * M_PI * static_cast<double>(i) / period));
    return p;
}

} // namespace zorvik::test
