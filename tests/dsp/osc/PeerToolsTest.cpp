// Our packets checked by independent peers on this machine only: liblo's
// oscdump prints what we send, oscsend drives our receiver, and a small python3
// peer written from the "#time" layout plays master and follower.
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OscTestSupport.h"
#include "dsp/osc/OscPortManager.h"
#include "support/RequireTool.h"

// POSIX leaves this declaration to the program; it hands our environment on to the child.
extern char** environ;

using osctest::Bytes;
using osctest::kLoopback;
using osctest::Node;

namespace {

// Must match the rate and block size used by Node::block(), since the real-time pacing below is
// computed from them.
constexpr double kRate = 44100.0;
constexpr int kBlock = 512;

bool haveTool(const char* name)
{
    // The shell's own lookup succeeds only if the name can be run; its output is thrown away.
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

/// A child process with its output in a file; ended (by its own pid) when the object goes.
class Child {
public:
    Child(std::vector<std::string> args, const std::string& outFile)
        : out_(outFile)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Truncating matters: text left by an earlier run would otherwise count as output of this
        // child.
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        // argv points into the strings of args, which is a by-value parameter and so stays alive
        // until the spawn has returned.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The call returns an error number rather than setting errno, and pid_ is not defined
        // after a failure, so it is reset for running() to report.
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        // A child that has been waited for must not be signalled again, because its pid may belong
        // to another process by then. The wait after the signal keeps it from staying behind as a
        // zombie.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Tells whether the start succeeded; it stays true after the child has ended. Use poll() to
    // learn about the end.
    bool running() const { return pid_ > 0; }
    /// Exit code once the child ended by itself; -1 while it runs.
    int poll()
    {
        // A child can be waited for only once, so the code is kept for later calls.
        if (exited_)
            return code_;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // 128 stands for an end by any signal, so it cannot be mistaken for success.
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            return code_;
        }
        return -1;
    }
    // Ends the child early and waits until it is gone, so its file no longer grows. No exit code
    // is recorded: poll() returns -1 afterwards.
    void terminate()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            exited_ = true;
        }
    }
    // Reads the whole file anew on each call, so it can be polled while the child writes. A file
    // that cannot be opened gives empty text.
    std::string output() const
    {
        std::ifstream in(out_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::string out_;
};

// The system picks the port and this socket gives it up on return. Nothing reserves it after that,
// so callers start the child that binds it straight away.
int freePort()
{
    TUdpSocket s;
    TUdpAddress local(kLoopback, 0);
    s.open(&local, nullptr, nullptr);
    return s.boundPort();
}

/// Waits until another process holds the UDP port (a probe cannot bind it).
bool waitUntilBound(int port)
{
    // UDP gives no sign that nobody listens, and a datagram sent too early is simply lost. The
    // probe lives for one try only, so it does not keep the port from the child.
    return osctest::waitFor(
        [&] {
            TUdpSocket probe;
            TUdpAddress local(kLoopback, port);
            return probe.open(&local, nullptr, nullptr) == kUdpAddressInUse;
        },
        10000);
}

// The process id keeps test runs at the same time apart.
std::string tempFile(const char* name)
{
    return std::string("/tmp/zorvik_osc_") + std::to_string(getpid()) + "_" + name + ".txt";
}

// Unaffected by changes to the wall clock, which would upset both the pacing and the measured
// offsets.
double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Same form as oscdump prints: seconds and fraction as eight hex digits each. 0x0000000580000000
// gives "00000005.80000000".
std::string tagText(uint64_t tag)
{
    char text[32];
    std::snprintf(text, sizeof text, "%08x.%08x", unsigned(tag >> 32), unsigned(tag & 0xFFFFFFFFu));
    return text;
}

// A last line without a newline counts too; empty text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

} // namespace

TEST(OscPeers, OscdumpPrintsOurMessagesAndBundleTags)
{
    if (!haveTool("oscdump"))
        ZORVIK_REQUIRE_TOOL("liblo-tools not installed");
    const int port = freePort();
    const std::string out = tempFile("oscdump");
    // -L makes oscdump write line by line even into a file. Otherwise the text would stay in its
    // buffer while we wait for it.
    Child dump({"oscdump", "-L", std::to_string(port)}, out);
    ASSERT_TRUE(dump.running());
    ASSERT_TRUE(waitUntilBound(port));

    Node a("alpha");
    a.manager.setState(TOSCPortManager::kStateTimeMaster);
    a.manager.timeSync().becomeMaster();
    for (int i = 0; i < 440; ++i) // about 5 s on the shared clock
        a.block();
    // Added only after the warm-up, so that nothing sent earlier can show up among the four
    // expected lines.
    a.manager.hostList().update("dump", TUdpAddress(kLoopback, port));

    // Read just before the send, because the next block moves the clock on. The same goes for the
    // start tag below.
    const uint64_t bpmTag = OSC::tagFromSeconds(a.manager.timeSync().clock());
    a.manager.setTempo(133);
    a.block();
    const uint64_t startTag = OSC::tagFromSeconds(a.manager.timeSync().clock());
    a.manager.sendStart();
    a.block();
    a.manager.setScanTarget(0, TUdpAddress(kLoopback, port));
    a.manager.pingAll();
    a.block();
    // The ping claims to come from oscdump's port, which makes oscdump the receiver of our pong.
    // The packet has to live until the reader has been handled.
    std::unique_ptr<TOSCMessage> ping(
        osctest::makePacket(Bytes().str("/__PING").str(",").b, TUdpAddress(kLoopback, port)));
    TOSCPacketReader r;
    ASSERT_TRUE(r.nextMessage(*ping));
    a.manager.handleMessage(r);
    a.block();

    ASSERT_TRUE(osctest::waitFor([&] { return lines(dump.output()).size() >= 4; }, 3000)) << dump.output();
    dump.terminate();
    // Read again after the child is gone, so a fifth line that came late fails the count.
    const auto got = lines(dump.output());
    ASSERT_EQ(got.size(), 4u) << dump.output();
    std::printf("[ oscdump ]\n%s", dump.output().c_str());
    EXPECT_EQ(got[0], tagText(bpmTag) + " /__BPM f 133.000000");
    EXPECT_EQ(got[1], tagText(startTag) + " /__REALTIME f 250.000000");
    // The time tag is cut off at the first space, as only the message matters for these two. The
    // ping has no arguments, which leaves a space at the end.
    EXPECT_EQ(got[2].substr(got[2].find(' ')), " /__PING ");
    EXPECT_EQ(got[3].substr(got[3].find(' ')), " /__PONG s \"alpha\"");
    std::remove(out.c_str());
}

TEST(OscPeers, OscsendDrivesOurReceiver)
{
    if (!haveTool("oscsend"))
        ZORVIK_REQUIRE_TOOL("liblo-tools not installed");
    Node a("alpha");
    a.manager.setState(TOSCPortManager::kStateFollower);
    a.block();
    const std::string out = tempFile("oscsend");
    // Runs one oscsend per message and waits for its exit, so the messages leave in the order
    // written. A failed ASSERT leaves only this lambda, not the test.
    const auto send = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"oscsend", "127.0.0.1", std::to_string(a.port())});
        Child c(args, out);
        ASSERT_TRUE(osctest::waitFor([&] { return c.poll() >= 0; }, 10000));
        EXPECT_EQ(c.poll(), 0);
    };
    // Tempo and transport come from anyone; notes only from a listed host.
    send({"/oscmidi", "iiif", "1", "1", "62", "1.0"});
    send({"/__BPM", "f", "140.5"});
    send({"/__REALTIME", "i", "250"});
    ASSERT_TRUE(osctest::waitFor([&] {
        a.block();
        return a.engine.bpm == 140.5 && a.engine.running;
    }));
    EXPECT_TRUE(a.engine.midi.empty()) << "a note from a sender outside the host list was played";
    // oscsend does not send from port 9000, so the notes below pass only if hosts are matched by
    // address and not by port.
    a.manager.hostList().update("desk", TUdpAddress(osctest::kLoopback, 9000)); // as entered in the dialog
    send({"/oscmidi", "iiif", "1", "1", "60", "1.0"});
    send({"/oscmidi", "ffff", "3", "3", "7", "0.5"});
    ASSERT_TRUE(osctest::waitFor([&] {
        a.block();
        return a.engine.midi.size() == 2;
    }));
    // Channels count from 1 in the message and from 0 in the status byte, so 3 becomes the 2 in
    // 0xB2. Values scale to 127 and are cut, not rounded: 0.5 * 127 = 63.5 gives 63. Whole numbers
    // may arrive as floats.
    EXPECT_EQ(a.engine.midi[0].status, 0x90);
    EXPECT_EQ(a.engine.midi[0].data1, 60);
    EXPECT_EQ(a.engine.midi[0].data2, 127);
    EXPECT_EQ(a.engine.midi[1].status, 0xB2);
    EXPECT_EQ(a.engine.midi[1].data1, 7);
    EXPECT_EQ(a.engine.midi[1].data2, 63);
    // Malformed values from the same tool change nothing.
    send({"/__BPM", "s", "fast"});
    send({"/oscmidi", "iiii", "99", "1", "60", "1"});
    send({"/__REALTIME", "f", "nan"});
    // Refused values still count as dispatched. Waiting for three more lets the checks below run
    // after the messages were handled, not before they arrived.
    const uint64_t before = a.manager.stats().dispatched;
    osctest::waitFor([&] {
        a.block();
        return a.manager.stats().dispatched >= before + 3;
    });
    EXPECT_EQ(a.engine.bpm, 140.5);
    EXPECT_EQ(a.engine.midi.size(), 2u);
    std::remove(out.c_str());
}

TEST(OscPeers, PythonTimeMasterIsFollowed)
{
    if (!haveTool("python3"))
        ZORVIK_REQUIRE_TOOL("python3 not installed");
    const int port = freePort();
    const std::string out = tempFile("pymaster");
    Child master(
        {"python3", ZORVIK_SOURCE_DIR "/tests/dsp/osc/time_peer.py", "master", std::to_string(port), "8"},
        out);
    ASSERT_TRUE(waitUntilBound(port));

    Node b("beta");
    b.manager.setState(TOSCPortManager::kStateFollower);
    b.manager.hostList().update("py", TUdpAddress(kLoopback, port));
    // 400 blocks last about 4.6 s, so a period of 0.25 s leaves room for some 18 requests.
    b.manager.timeSync().setResendPeriod(0.25);
    // The entry must be in the host list before it can be looked up here.
    b.manager.setTimeMaster(b.manager.hostList().find("py"));
    // Blocks paced in real time, as a sound card would call them.
    const double block = kBlock / kRate;
    const double t0 = monotonicSeconds();
    std::vector<double> offsets;
    for (int i = 0; i < 400; ++i) {
        b.block();
        // The first 260 blocks, about 3 s, are left for the clock to settle; the last 140 are
        // measured.
        if (i >= 260)
            offsets.push_back(b.manager.timeSync().clock() - monotonicSeconds());
        // Each deadline is counted from t0, so a sleep that ran too long is made up by the next
        // ones instead of adding up.
        const double next = t0 + (i + 1) * block;
        const double wait = next - monotonicSeconds();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    double mean = 0, var = 0;
    for (double o : offsets)
        mean += o;
    mean /= double(offsets.size());
    for (double o : offsets)
        var += (o - mean) * (o - mean);
    // Standard deviation of the offsets around their mean, so a constant offset does not count as
    // jitter.
    const double jitter = std::sqrt(var / double(offsets.size()));
    std::printf(
        "[ clock ] following the python3 master: offset %.3f ms, jitter %.3f ms\n", mean * 1e3, jitter * 1e3);
    // Measured against this machine's clock after each paced block, so a busy
    // machine adds its scheduling delays; an unfollowed clock would be off by
    // the master's whole running time.
    EXPECT_TRUE(b.manager.timeSync().status().answered);
    EXPECT_LT(std::fabs(mean), 0.05);
    EXPECT_LT(jitter, 0.05);
    master.terminate();
}

TEST(OscPeers, PythonFollowerIsAnswered)
{
    if (!haveTool("python3"))
        ZORVIK_REQUIRE_TOOL("python3 not installed");
    Node a("alpha");
    a.manager.setState(TOSCPortManager::kStateTimeMaster);
    a.manager.timeSync().becomeMaster();
    const std::string out = tempFile("pyfollower");
    // Started after the node, whose port it needs. 20 is the number of replies looked for in its
    // output at the end.
    Child follower({"python3", ZORVIK_SOURCE_DIR "/tests/dsp/osc/time_peer.py", "follower",
                       std::to_string(a.port()), "20"},
        out);
    ASSERT_TRUE(osctest::waitFor(
        [&] {
            // Blocks run about every 2 ms but each is worth 11.6 ms, so this clock runs faster
            // than real time. That is fine here, as only the answers are checked and not the rate.
            a.block();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return follower.poll() >= 0;
        },
        30000));
    std::printf("[ python follower ] %s", follower.output().c_str());
    // The child has already been waited for, so this returns the stored code.
    EXPECT_EQ(follower.poll(), 0) << follower.output();
    EXPECT_NE(follower.output().find("replies 20 errors 0"), std::string::npos);
}
