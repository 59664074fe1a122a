// End-to-end checks against a running JACK server (CI starts
// `jackd -d dummy -r 48000 -p 256`), with JACK's own tools as independent
// peers: jack_rec records our output, jack_midiseq plays MIDI to us,
// jack_midi_dump shows what we send. Skipped when no server runs.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, const std::string& stdoutFile = "") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!stdoutFile.empty())
    posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// A plain JACK client of the test, used to find and connect ports.
struct Patchbay {
  jack_client_t* c = jack_client_open("zorvik-test-patch", JackNoStartServer, nullptr);
  ~Patchbay() {
    if (c) jack_client_close(c);
  }
  std::string find(const std::string& pattern, const char* type, unsigned long flags) {
    for (int tries = 0; tries < 300; ++tries) {
      const char** ports = jack_get_ports(c, pattern.c_str(), type, flags);
      if (ports && ports[0]) {
        std::string name = ports[0];
        jack_free(ports);
        return name;
      }
      if (ports) jack_free(ports);
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  bool connect(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return false;
    // A peer may be connecting itself at the same moment: retry until the
    // connection exists.
    for (int tries = 0; tries < 200; ++tries) {
      jack_port_t* p = jack_port_by_name(c, from.c_str());
      if (p && jack_port_connected_to(p, to.c_str())) return true;
      const int r = jack_connect(c, from.c_str(), to.c_str());
      if (r == 0 || r == EEXIST) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Reads the samples of one channel of a PCM WAV file (16/24/32-bit integer
// or 32-bit float), checking every chunk size against the file.
bool readWav(const std::string& path, std::vector<double>& out, int* rate) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
    return false;
  auto u16 = [&](size_t o) { return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8; };
  auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
  int format = 0, channels = 0, bits = 0;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint32_t size = u32(pos + 4);
    const size_t body = pos + 8;
    if (size > b.size() - body) return false;
    if (!std::memcmp(&b[pos], "fmt ", 4) && size >= 16) {
      format = int(u16(body));
      channels = int(u16(body + 2));
      *rate = int(u32(body + 4));
      bits = int(u16(body + 14));
      if (format == 0xFFFE && size >= 26) format = int(u16(body + 24));
    } else if (!std::memcmp(&b[pos], "data", 4)) {
      if (channels < 1 || (bits != 16 && bits != 24 && bits != 32)) return false;
      const size_t step = size_t(bits / 8) * size_t(channels);
      for (size_t o = body; o + step <= body + size; o += step) {
        if (format == 3 && bits == 32) {
          float v;
          std::memcpy(&v, &b[o], 4);
          out.push_back(v);
        } else {
          int32_t v = 0;
          for (int k = 0; k < bits / 8; ++k) v |= int32_t(b[o + size_t(k)]) << (8 * k + 32 - bits);
          out.push_back(double(v) / 2147483648.0);
        }
      }
      return true;
    }
    pos = body + size + (size & 1);
  }
  return false;
}

class JackEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // CTest runs test cases in parallel processes; the JACK cases share one
    // server and fixed port names, so they take turns.
    lockFd = open((std::filesystem::temp_directory_path() / "zorvik-jack-tests.lock").c_str(),
                  O_RDWR | O_CREAT, 0666);
    if (lockFd >= 0) flock(lockFd, LOCK_EX);
    if (!dspJackServerRunning()) GTEST_SKIP() << "no JACK server runs (start `jackd -d dummy -r 48000 -p 256`)";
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
  void TearDown() override {
    for (pid_t p : children) stopChild(p);
    if (host) host->stop();
    host.reset();
    gpDestroySettings();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    unsetenv("ZORVIK_CONFIG_DIR");
    if (lockFd >= 0) close(lockFd);  // releases the lock
  }
  int lockFd = -1;
  std::filesystem::path dir;
  std::unique_ptr<TestHost> host;
  std::vector<pid_t> children;
};

}  // namespace

TEST_F(JackEndToEnd, SineThroughTheWholeChainIsRecordedIntact) {
  std::atomic<int64_t> remaining{0};
  std::atomic<double> phase{0.5};
  host->onProcess = [&](float**, float** out, int, int nOut, int n) {
    float** mine = host->mapOutputs(out, nOut);
    if (!mine[0]) return;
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
  // A take in which the server reports an xrun (a cycle it could not run in
  // time on a busy machine) says nothing about our chain: take it again.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string wav = (dir / ("take" + std::to_string(attempt) + ".wav")).string();
    const pid_t rec =
        spawn({"jack_rec", "-f", wav, "-d", "6", "-b", "32", "-B", "524288", "Zorvik:out_1"});
    ASSERT_GT(rec, 0);
    {
      // Start the tone once the recorder listens.
      Patchbay p;
      ASSERT_NE(p.c, nullptr);
      jack_port_t* out = nullptr;
      bool listening = false;
      for (int i = 0; i < 500 && !listening; ++i) {
        if (!out) out = jack_port_by_name(p.c, "Zorvik:out_1");
        listening = out && jack_port_connected(out) > 0;
        if (!listening) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(listening) << "jack_rec did not connect";
    }
    std::this_thread::sleep_for(300ms);
    const uint32_t xrunsBefore = dspJackXrunCount();
    phase = 0.5;
    remaining = 144000;  // 3 s at 48 kHz
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(rec, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    stopChild(rec);
    const uint32_t xruns = dspJackXrunCount() - xrunsBefore;
    std::vector<double> x;
    int rate = 0;
    ASSERT_TRUE(readWav(wav, x, &rate)) << wav;
    ASSERT_EQ(rate, 48000);
    size_t first = x.size(), last = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::fabs(x[i]) > 1e-6) {
        if (first == x.size()) first = i;
        last = i;
      }
    }
    ASSERT_LT(first, x.size()) << "the recording is silent";
    const double frames = double(last - first + 1);
    // Frequency from rising zero crossings, interpolated between samples.
    std::vector<double> crossings;
    double maxStep = 0;
    for (size_t i = first + 1; i <= last; ++i) {
      if (x[i - 1] < 0 && x[i] >= 0) crossings.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
      maxStep = std::max(maxStep, std::fabs(x[i] - x[i - 1]));
    }
    ASSERT_GT(crossings.size(), 100u);
    const double hz = double(crossings.size() - 1) * 48000.0 / (crossings.back() - crossings.front());
    std::printf("[ jack ] take %d: %.0f frames, %.3f Hz, largest step %.4f, %u xruns\n", attempt,
                frames, hz, maxStep, xruns);
    if (xruns > 0 && attempt < 3) continue;
    if (xruns > 0) GTEST_SKIP() << "the JACK server reported xruns in every take (machine overloaded)";
    EXPECT_NEAR(frames, 144000.0, 256.0);
    EXPECT_NEAR(hz, 1000.0, 1.0);
    // No discontinuity: a 1 kHz sine of amplitude 0.5 moves at most 0.0655 per sample.
    EXPECT_LT(maxStep, 0.5 * 2 * M_PI * 1000.0 / 48000.0 + 1e-3);
    break;
  }
  host->stop();
}

TEST_F(JackEndToEnd, NotesFromJackMidiseqArriveAtTheirFrameOffsets) {
  std::mutex m;
  std::vector<int> offsets;
  host->onProcess = [&](float**, float**, int, int, int) {
    AudioMidiEvent ev;
    int next = -1;
    for (int f = 0;;) {
      while (host->nextMidiEvent(f, &ev, &next)) {
        if ((ev.bytes[0] & 0xF0) == 0x90 && ev.bytes[2] > 0) {
          std::lock_guard<std::mutex> g(m);  // test bookkeeping only
          offsets.push_back(ev.frameOffset);
        }
      }
      if (next < 0) break;
      f = next;
    }
  };
  stream();
  StopAtExit stopAtExit{host.get()};
  // A 24064-frame loop (94 periods of 256) with a note at loop frame 1000:
  // it lands at frame 1000 mod 256 = 232 of its period.
  children.push_back(spawn({"jack_midiseq", "zorvikseq", "24064", "1000", "60", "2000"}));
  Patchbay p;
  ASSERT_NE(p.c, nullptr);
  const std::string out = p.find("zorvikseq:.*", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
  const std::string ours = p.find("Zorvik.*:midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
  ASSERT_TRUE(p.connect(out, ours)) << out << " -> " << ours;
  std::this_thread::sleep_for(2500ms);
  host->stop();
  std::lock_guard<std::mutex> g(m);
  ASSERT_GE(offsets.size(), 3u);
  for (int o : offsets) EXPECT_NEAR(o, 232, 48);
  std::printf("[ jack ] %zu notes, first offset %d (expected 232 +- 48)\n", offsets.size(), offsets[0]);
}

TEST_F(JackEndToEnd, SentMidiIsSeenByJackMidiDump) {
  stream();
  StopAtExit stopAtExit{host.get()};
  const std::string log = (dir / "dump.txt").string();
  children.push_back(spawn({"jack_midi_dump", "zorvikdump"}, log));
  Patchbay p;
  ASSERT_NE(p.c, nullptr);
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
    if (i % 20 == 0) host->sendMidi(&ev);  // until the new connection carries it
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
