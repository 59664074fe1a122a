// Writes a patch file with one instrument, one group and one zone over every
// key and velocity that plays a given sample at a given root key, through the
// engine's own patch writer. The stories drop such a patch on the program.
//
//   zorvik_onezone_patch <sample.wav> <patch.mvi> [root key, default 60]
//                        [<source>:<amount>:<smoothing ms> ...]
//
// The sample is loaded through the engine's sample pool, so its rate and
// length are the file's own; the patch names it by its absolute path. Each
// argument after the root key gives the group an assignment: a MIDI
// controller number (0..127) on the volume, or "bend" (the pitch bend) on
// the pitch, with that amount and smoothing time.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchWriter.h"
#include "Engine/Samples/SampleData.h"
#include "gp/Settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace zorvik;
    if (argc < 3) {
        std::fputs("usage: zorvik_onezone_patch <sample.wav> <patch.mvi> [root key] "
                   "[<cc 0..127 | bend>:<amount>:<smoothing ms> ...]\n",
            stderr);
        return 2;
    }
    std::error_code ec;
    const std::string sample = std::filesystem::absolute(argv[1], ec).string();
    const std::string patch = argv[2];
    const long root = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 60;
    if (ec || root < 0 || root > 127) {
        std::fputs("zorvik_onezone_patch: a sample path and a root key 0..127 are needed\n", stderr);
        return 2;
    }
    struct Assignment {
        int cc = -1; ///< -1: the pitch bend
        float amount = 0.0f, smoothing = 0.0f;
    };
    std::vector<Assignment> assignments;
    for (int i = 4; i < argc; ++i) {
        Assignment a;
        const char* rest = argv[i];
        if (std::strncmp(rest, "bend:", 5) == 0)
            rest += 5;
        else if (std::sscanf(rest, "%d:", &a.cc) != 1 || a.cc < 0 || a.cc > 127 || !std::strchr(rest, ':'))
            rest = nullptr;
        else
            rest = std::strchr(rest, ':') + 1;
        if (!rest || std::sscanf(rest, "%f:%f", &a.amount, &a.smoothing) != 2
            || assignments.size() == static_cast<std::size_t>(Group::kExtMods)) {
            std::fputs("zorvik_onezone_patch: an assignment is <cc 0..127 | bend>:<amount>:<smoothing ms>\n",
                stderr);
            return 2;
        }
        assignments.push_back(a);
    }

    // Settings of a throw-away folder: the tool must not touch the user's.
    char folder[] = "/tmp/zorvik-onezone-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("zorvik_onezone_patch: temporary folder");
        return 1;
    }
    ::setenv("ZORVIK_CONFIG_DIR", folder, 1);
    int status = 1;
    if (gpCreateSettings(kProductKeyName)) {
        ProgramSettings::resetToInitialState();
        createEngineHeap();
        installSampleReaders();
        installPatchFileSupport();
        {
            SamplerEngine engine;
            Instrument* ins = engine.multi().createSlot(0, 48000.0f, 0.0f, &engine.voicePool(), 0);
            Zone* z = ins ? ins->addZone(0) : nullptr;
            if (z) {
                LocationPath path;
                path.fromText(sample.c_str(), sample.size(), LocationPath::kSlash);
                z->sample = engine.voicePool().findOrLoad(path, false, 0, 0, nullptr, true);
            }
            if (!z || !z->sample || !z->sample->isLoaded()) {
                std::fprintf(stderr, "zorvik_onezone_patch: %s cannot be loaded\n", sample.c_str());
            } else {
                z->lowKey = 0, z->highKey = 127, z->lowVelocity = 1, z->highVelocity = 127;
                z->rootKey = static_cast<std::uint8_t>(root);
                z->setSampleRate(48000.0f);
                for (std::size_t k = 0; k < assignments.size(); ++k) {
                    const Assignment& from = assignments[k];
                    ExternalModulationSlot& a = ins->group(0)->extMods[k];
                    a.state = 1;
                    a.source = from.cc < 0 ? kSourcePitchBend : kSourceMidiCC;
                    a.ccNumber = static_cast<std::uint8_t>(std::max(from.cc, 0));
                    a.routing.entries[0] = {from.cc < 0 ? kTargetPitch : kTargetVolume, -1, from.amount};
                    a.routing.count = 1;
                    a.delay = from.smoothing;
                }
                ins->markAllZonesChanged();
                std::string error;
                if (savePatchFile(engine, 0, patch, &error) == PatchSaveResult::Saved)
                    status = 0;
                else
                    std::fprintf(stderr, "zorvik_onezone_patch: %s: %s\n", patch.c_str(), error.c_str());
            }
        }
        destroyEngineHeap();
        gpDestroySettings();
    }
    std::filesystem::remove_all(folder, ec);
    return status;
}
