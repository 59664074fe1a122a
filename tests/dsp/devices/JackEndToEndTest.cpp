// End-to-end checks against a running JACK server (CI starts
// `jackd -d dummy -r 48000 -p 256`), with JACK's own tools as independent
// peers: jack_midiseq plays MIDI to us, jack_midi_dump shows what we send,
// and sox reads what the tests' own recorder took of our output. Takes run
// in freewheel mode, so a busy machine cannot spoil them. Skipped when no
// server runs (a failure with ZORVIK_REQUIRE_JACK set).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AudioHostSupport.h"
#include "dsp/devices/Devices.h"
#include "dsp/devices/JackStatus.h"
#include "dsp/devices/MidiDevice.h"
#include "gp/Settings.h"
#include "support/JackPeers.h"
#include "support/JackTake.h"

namespace {

using namespace std::chrono_literals;

class JackEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // CTest runs test cases in parallel processes; the JACK cases share one
        // server and fixed port names, so they take turns.
        lockFd = open(jacktake::lockPath().c_str(), O_RDWR | O_CREAT, 0666);
        if (lockFd >= 0)
            flock(lockFd, LOCK_EX);
        if (!dspJackServerRunning())
            ZORVIK_JACK_UNAVAILABLE("no JACK server runs (start `jackd -d dummy -r 48000 -p 256`)");
        if (std::system("command -v sox jack_midiseq jack_midi_dump >/dev/null 2>&1") != 0)
            ZORVIK_JACK_UNAVAILABLE("sox or JACK's example clients are missing");
        dir = std::filesystem::temp_directory_path() / ("zorvik-jack-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        setenv("ZORVIK_CONFIG_DIR", dir.c_str(), 1);
        gpCreateSettings("ZorvikJackTests");
        AudioSystem::resetInstanceCountForTest();
        host = std::make_unique<TestHost>();
        auto name = [&](const std::string& k) { return host->audioSystem()->settingsName(k); };
        gpSettings->writeString(name("AudioDevice").c_str(), "JACK", 0);
        gpSettings->writeInt(name("OutputChannel 0").c_str(), 0, 0);
        gpSettings->writeInt(name("SampleRate").c_str(), 48000, 0);
        gpSettings->writeInt(name("MidiInPort 0").c_str(), 1, 0);
        gpSettings->writeInt(name("MidiOutPort 0").c_str(), 1, 0);
        host->outputValue = 0.0f;
        host->registerSetupControls(0);
    }
    // Each test installs its process hook first, then streams; audio is
    // stopped before anything the hook uses goes away.
    void stream() { ASSERT_TRUE(host->loadSettings()); }
    // Stops audio when a test body ends early (failed assertion, skip), before
    // the locals its process hook uses go away.
    struct StopAtExit {
        TestHost* host;
        ~StopAtExit() { host->stop(); }
    };
    void TearDown() override
    {
        for (pid_t p : children)
            jacktake::stopPeer(p);
        if (host)
            host->stop();
        host.reset();
        gpDestroySettings();
        if (!dir.empty())
            std::filesystem::remove_all(dir);
        unsetenv("ZORVIK_CONFIG_DIR");
        if (lockFd >= 0)
            close(lockFd); // releases the lock
    }
    int lockFd = -1;
    std::filesystem::path dir;
    std::unique_ptr<TestHost> host;
    std::vector<pid_t> children;
};

} // namespace

TEST_F(JackEndToEnd, SineThroughTheWholeChainIsRecordedIntact)
{
    std::atomic<int64_t> remaining{0};
    std::atomic<double> phase{0.5};
    // The test asks for the tone; only the process callback moves the tone's
    // state, so no request can be overwritten by a cycle in flight.
    std::atomic<bool> startTone{false};
    host->onProcess = [&](float**, float** out, int, int nOut, int n) {
        float** mine = host->mapOutputs(out, nOut);
        if (!mine[0])
            return;
        if (startTone.exchange(false)) {
            phase = 0.5;
            remaining = 144000; // 3 s at 48 kHz
        }
        double ph = phase.load();
        int64_t left = remaining.load();
        for (int i = 0; i < n; ++i) {
            if (left > 0) {
                mine[0][i] = float(0.5 * std::sin(ph));
                ph += 2.0 * M_PI * 1000.0 / 48000.0;
                --left;
            } else {
                mine[0][i] = 0.0f;
            }
        }
        phase = ph;
        remaining = left;
    };
    stream();
    StopAtExit stopAtExit{host.get()};
    jacktake::Patchbay p("zorvik-test-patch");
    ASSERT_NE(p.client(), nullptr);
    jack_set_freewheel(p.client(), 0); // a server left freewheeling by a test that died
    jacktake::JackRecorder recorder("zorvik-test-rec", 1, 6 * 48000);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(p.connect("Zorvik:out_1", recorder.port(0)));
    // The tone starts once the server freewheels and the recorder keeps,
    // and lasts 3 s (144000 frames), well inside the 6 s take.
    const uint32_t xrunsBefore = dspJackXrunCount();
    ASSERT_TRUE(recorder.take([&] { startTone = true; })) << "the take did not fill";
    const uint32_t xruns = dspJackXrunCount() - xrunsBefore;
    host->stop();

    const std::string wav = (dir / "take.wav").string();
    ASSERT_TRUE(recorder.writeWav(wav));
    const std::vector<float> x = jacktake::soxRead(wav, (dir / "take.f32").string());
    ASSERT_EQ(x.size(), size_t(6 * 48000)) << "sox reads the take";
    size_t first = x.size(), last = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > 1e-6) {
            if (first == x.size())
                first = i;
            last = i;
        }
    }
    ASSERT_LT(first, x.size()) << "the recording is silent";
    const double frames = double(last - first + 1);
    // Frequency from rising zero crossings, interpolated between samples.
    std::vector<double> crossings;
    double maxStep = 0;
    for (size_t i = first + 1; i <= last; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0)
            crossings.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
        maxStep = std::max(maxStep, double(std::fabs(x[i] - x[i - 1])));
    }
    ASSERT_GT(crossings.size(), 100u);
    const double hz = double(crossings.size() - 1) * 48000.0 / (crossings.back() - crossings.front());
    std::printf("[ jack ] %.0f frames from frame %zu, %.3f Hz, largest step %.4f, %u xruns\n", frames, first,
        hz, maxStep, xruns);
    // Freewheel runs every cycle: the tone is there whole, to the frame (the
    // last few frames of a sine may round to below the floor).
    EXPECT_NEAR(frames, 144000.0, 2.0);
    EXPECT_NEAR(hz, 1000.0, 0.01);
    // No discontinuity: a 1 kHz sine of amplitude 0.5 moves at most 0.0655 per sample.
    EXPECT_LT(maxStep, 0.5 * 2 * M_PI * 1000.0 / 48000.0 + 1e-3);
}

TEST_F(JackEndToEnd, NotesFromJackMidiseqArriveAtTheirFrameOffsets)
{
    // Filled by the process callback into memory of its own; read once audio
    // has stopped.
    std::array<int, 4096> offsets{};
    std::atomic<int> count{0};
    host->onProcess = [&](float**, float**, int, int, int) {
        AudioMidiEvent ev;
        int next = -1;
        for (int f = 0;;) {
            while (host->nextMidiEvent(f, &ev, &next)) {
                const int k = count.load(std::memory_order_relaxed);
                if ((ev.bytes[0] & 0xF0) == 0x90 && ev.bytes[2] > 0 && k < int(offsets.size())) {
                    offsets[size_t(k)] = ev.frameOffset;
                    count.store(k + 1, std::memory_order_release);
                }
            }
            if (next < 0)
                break;
            f = next;
        }
    };
    stream();
    StopAtExit stopAtExit{host.get()};
    // A 24064-frame loop (94 periods of 256) with a note at loop frame 1000:
    // it lands at frame 1000 mod 256 = 232 of its period.
    children.push_back(jacktake::spawnPeer({"jack_midiseq", "zorvikseq", "24064", "1000", "60", "2000"}));
    jacktake::Patchbay p("zorvik-test-patch");
    ASSERT_NE(p.client(), nullptr);
    jack_set_freewheel(p.client(), 0);
    const std::string out = p.find("zorvikseq:.*", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    const std::string ours = p.find("Zorvik.*:midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    ASSERT_TRUE(p.connect(out, ours)) << out << " -> " << ours;
    // The recorder only counts frames here: twenty loops of the sequence.
    jacktake::JackRecorder counter("zorvik-test-count", 1, 20 * 24064);
    ASSERT_TRUE(counter.ok());
    const int before = count.load(std::memory_order_acquire);
    ASSERT_TRUE(counter.take()) << "the take did not fill";
    const int during = count.load(std::memory_order_acquire) - before;
    host->stop();
    const int n = count.load(std::memory_order_acquire);
    ASSERT_GE(during, 19) << "a note for every loop of the take";
    int worst = 0;
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(offsets[size_t(k)], 232, 48) << "note " << k;
        worst = std::max(worst, std::abs(offsets[size_t(k)] - 232));
    }
    std::printf("[ jack ] %d notes (%d in the freewheel take), offsets within %d of 232 (+- 48 allowed)\n", n,
        during, worst);
}

TEST_F(JackEndToEnd, SentMidiIsSeenByJackMidiDump)
{
    stream();
    StopAtExit stopAtExit{host.get()};
    const std::string log = (dir / "dump.txt").string();
    children.push_back(jacktake::spawnPeer({"jack_midi_dump", "zorvikdump"}, log));
    jacktake::Patchbay p("zorvik-test-patch");
    ASSERT_NE(p.client(), nullptr);
    const std::string in = p.find("zorvikdump:.*", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    const std::string ours = p.find("Zorvik.*:midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    ASSERT_TRUE(p.connect(ours, in)) << ours << " -> " << in;
    AudioMidiEvent ev;
    ev.bytes[0] = 0x90;
    ev.bytes[1] = 0x3C;
    ev.bytes[2] = 0x40;
    ev.port = 0;
    std::string text;
    for (int i = 0; i < 300 && text.find("90 3c 40") == std::string::npos; ++i) {
        if (i % 20 == 0)
            host->sendMidi(&ev); // until the new connection carries it
        std::this_thread::sleep_for(10ms);
        std::ifstream f(log);
        std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        text.clear();
        for (size_t k = 0; k < raw.size(); ++k) {
            if (raw.compare(k, 2, "0x") == 0) {
                ++k;
                continue;
            }
            text += char(std::tolower(static_cast<unsigned char>(raw[k])));
        }
    }
    EXPECT_NE(text.find("90 3c 40"), std::string::npos) << text;
    std::printf("[ jack ] jack_midi_dump: %s\n", text.c_str());
}
