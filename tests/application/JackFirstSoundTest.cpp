// First sound on a JACK server (CI starts `jackd -d dummy -r 48000 -p 256`):
// the program's engine and audio host on the JACK driver, notes played by
// jack_midiseq, the output recorded in freewheel mode by the tests' own
// recorder and read back by sox. The recording holds the zone's pitch for
// each note, no NaN and no click at the note starts and ends. Skipped when
// no server runs (a failure with ZORVIK_REQUIRE_JACK set).
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "application/host/EngineAudioHost.h"
#include "dsp/devices/AudioSystem.h"
#include "dsp/devices/JackStatus.h"
#include "gp/Settings.h"
#include "support/JackPeers.h"
#include "support/JackTake.h"
#include "tests/application/SoundCheck.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using soundcheck::frequencyOf;
using soundcheck::kRate;

// The sounding stretches of a recording: [start, end) runs above a floor.
std::vector<std::pair<std::size_t, std::size_t>> soundingStretches(const std::vector<float>& x)
{
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const std::size_t gap = kRate / 20; // 50 ms of silence ends a stretch
    std::size_t start = 0, last = 0;
    bool in = false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > 1e-4f) {
            if (!in) {
                in = true;
                start = i;
            }
            last = i;
        } else if (in && i - last > gap) {
            out.emplace_back(start, last + 1);
            in = false;
        }
    }
    if (in)
        out.emplace_back(start, last + 1);
    return out;
}

struct JackFirstSound : ::testing::Test {
    int lockFd = -1;
    std::filesystem::path dir;
    std::vector<pid_t> children;

    void SetUp() override
    {
        // The JACK tests of every program share one server and take turns.
        lockFd = open(jacktake::lockPath().c_str(), O_RDWR | O_CREAT, 0666);
        if (lockFd >= 0)
            flock(lockFd, LOCK_EX);
        if (!dspJackServerRunning())
            ZORVIK_JACK_UNAVAILABLE("no JACK server runs (start `jackd -d dummy -r 48000 -p 256`)");
        if (std::system("command -v sox jack_midiseq >/dev/null 2>&1") != 0)
            ZORVIK_JACK_UNAVAILABLE("sox or JACK's example clients are missing");
        dir = std::filesystem::temp_directory_path() / ("zorvik-jackfirst-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        setenv("ZORVIK_CONFIG_DIR", dir.c_str(), 1);
        gpCreateSettings("ZorvikJackFirstSound");
        if (!engineHeapExists())
            createEngineHeap();
        installSampleReaders();
        AudioSystem::resetInstanceCountForTest();
    }
    void TearDown() override
    {
        for (pid_t p : children)
            jacktake::stopPeer(p);
        if (!dir.empty()) {
            gpDestroySettings();
            std::filesystem::remove_all(dir);
            unsetenv("ZORVIK_CONFIG_DIR");
        }
        if (lockFd >= 0)
            close(lockFd);
    }
};

TEST_F(JackFirstSound, NotesFromJackMidiseqAreRecordedAtTheirPitch)
{
    const std::string wav = (dir / "a440.wav").string();
    ASSERT_TRUE(soundcheck::makeSine(wav, 3, 440));
    SamplerEngine engine;
    engine.setRenderer(render::voiceRenderer());
    ASSERT_NE(soundcheck::sineInstrument(engine, wav, 60), nullptr);

    auto host = std::make_unique<EngineAudioHost>(engine);
    host->setOutputLayout(1, 0);
    auto name = [&](const std::string& k) { return host->audioSystem()->settingsName(k); };
    gpSettings->writeString(name("AudioDevice").c_str(), "JACK", 0);
    gpSettings->writeInt(name("OutputChannel 0").c_str(), 0, 0);
    gpSettings->writeInt(name("OutputChannel 1").c_str(), 1, 0);
    gpSettings->writeInt(name("SampleRate").c_str(), kRate, 0);
    gpSettings->writeInt(name("MidiInPort 0").c_str(), 1, 0);
    host->registerSetupControls(0);
    engine.setSampleRate(kRate);
    engine.activate();
    ASSERT_TRUE(host->loadSettings());
    struct StopAtExit {
        EngineAudioHost* host;
        SamplerEngine* engine;
        ~StopAtExit()
        {
            engine->deactivate();
            host->stop();
        }
    } stopAtExit{host.get(), &engine};

    jacktake::Patchbay p("zorvik-firstsound-patch");
    ASSERT_NE(p.client(), nullptr);
    // A server left freewheeling by a test that died would run this one
    // without its clock.
    jack_set_freewheel(p.client(), 0);
    const std::string out = p.find("Zorvik.*:out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    ASSERT_FALSE(out.empty()) << "the engine's output port";
    jacktake::JackRecorder recorder("zorvik-firstsound-rec", 1, 5 * kRate);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(p.connect(out, recorder.port(0)));
    // A 2 s loop: key 60 for 0.5 s from frame 4800, key 72 for 0.5 s from 1.0 s.
    children.push_back(jacktake::spawnPeer(
        {"jack_midiseq", "zorvikfirst", "96000", "4800", "60", "24000", "48000", "72", "24000"}));
    const std::string seq = p.find("zorvikfirst:.*", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    const std::string in = p.find("Zorvik.*:midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    ASSERT_TRUE(p.connect(seq, in)) << seq << " -> " << in;
    // Every cycle of the take runs to completion: the take is the same on a
    // busy machine as on an idle one.
    const std::uint32_t xrunsBefore = dspJackXrunCount();
    ASSERT_TRUE(recorder.take()) << "the take did not fill";
    const std::uint32_t xruns = dspJackXrunCount() - xrunsBefore;
    for (pid_t c : children)
        jacktake::stopPeer(c);
    children.clear();

    const std::string rec = (dir / "take.wav").string();
    ASSERT_TRUE(recorder.writeWav(rec));
    const std::vector<float> x = jacktake::soxRead(rec, (dir / "take.f32").string());
    ASSERT_EQ(x.size(), std::size_t(5 * kRate)) << "sox reads the recording";
    for (float v : x)
        ASSERT_TRUE(std::isfinite(v));

    float peak = 0.0f, step = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i) {
        peak = std::max(peak, std::fabs(x[i]));
        step = std::max(step, std::fabs(x[i] - x[i - 1]));
    }
    std::vector<double> pitches;
    for (const auto& [a, b] : soundingStretches(x))
        if (b - a >= std::size_t(kRate / 4)) // notes cut by the take's ends are left out
            pitches.push_back(frequencyOf(x, a + 2000, b - 2000));
    std::printf("[ jack first sound ] %zu notes, peak %.3f, largest step %.4f, %u xruns\n", pitches.size(),
        peak, step, xruns);
    ASSERT_GE(pitches.size(), 3u) << "whole notes of both keys";
    int low = 0, high = 0;
    for (double hz : pitches) {
        std::printf("[ jack first sound ] note at %.3f Hz\n", hz);
        low += std::fabs(hz - 440.0) <= 0.44;
        high += std::fabs(hz - 880.0) <= 0.88;
    }
    EXPECT_EQ(low + high, int(pitches.size())) << "every note at 440 or 880 Hz";
    EXPECT_GE(low, 1);
    EXPECT_GE(high, 1);
    EXPECT_LT(step, peak * 2.0f * float(M_PI) * 880.0f / kRate * 1.2f) << "a click";
}

} // namespace
} // namespace zorvik
