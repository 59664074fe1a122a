// The streaming extension: the program's binding against fakes of every
// refusal, and the real extension (built next to this program) reading
// segments of files in 16/24/32-bit words of either byte order.

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/StreamingBinding.h"
#include "oslayer/ui/Alert.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace zorvik;
namespace ui = oslayer::ui;

namespace {

// Each fake sits in a folder of its own under one root, because the binding looks for a fixed file
// name and only the folder can vary.
std::string fake(const char* name)
{
    return std::string(STREAMING_FAKE_ROOT) + "/" + name;
}

// Points the binding at a folder for one scope. Alerts are recorded without echo and emptied at
// both ends, so a test sees just its own. The destructor releases the library before it changes
// the folder, and a test may have released it already.
struct Folder {
    explicit Folder(const std::string& f)
    {
        ui::headless::setEcho(false);
        ui::headless::reset();
        setStreamingExtensionFolder(f);
    }
    ~Folder()
    {
        releaseStreamingExtension();
        setStreamingExtensionFolder("");
        ui::headless::reset();
    }
};

const char* const kMismatchText
    = "the QVT extension currently installed does not match\nyour program version! "
      "Please get a QVT extension\nv1.2.9 or upgrade your product!";

// True needs all six pointers. False says only that at least one is null, not that the table is
// empty.
bool allBound()
{
    const StreamingExtensionFunctions& f = gStreamingExtension;
    return f.initialize && f.terminate && f.setBufferSize && f.loadSegment && f.getSegment && f.getNumClients;
}

} // namespace

// Loaded and bound are separate answers: missing_export leaves the library loaded although the
// binding failed. An alert goes with a version mismatch, while an absent library stays silent.
struct BindCase {
    const char* folder;
    bool bound;
    bool loaded;
    bool alert;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// BindCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const BindCase& c, std::ostream* os)
{
    *os << c.folder;
}

class StreamingBinding : public ::testing::TestWithParam<BindCase> { };

TEST_P(StreamingBinding, VersionDecidesAndOnlyAMismatchIsTold)
{
    const BindCase& c = GetParam();
    Folder folder(fake(c.folder));
    EXPECT_EQ(bindStreamingExtension(), c.bound);
    EXPECT_EQ(streamingExtensionLoaded(), c.loaded);
    EXPECT_EQ(allBound(), c.bound);
    const auto shown = ui::headless::takeShown();
    // The count is asserted first, since shown[0] exists only when an alert was raised.
    ASSERT_EQ(shown.size(), c.alert ? 1u : 0u);
    if (c.alert) {
        EXPECT_EQ(shown[0].text, kMismatchText);
        EXPECT_EQ(shown[0].buttons, ui::AlertButtons::Ok);
    }
    if (c.bound) {
        EXPECT_EQ(gStreamingExtension.initialize(), 7);
        // A second bind answers false although the library is in use: the result means "bound by
        // this call", not "available".
        EXPECT_FALSE(bindStreamingExtension()) << "bound already";
    }
    releaseStreamingExtension();
    EXPECT_FALSE(streamingExtensionLoaded());
    EXPECT_EQ(gStreamingExtension.initialize, nullptr);
    // The alerts taken above are gone from the list, so this sees only what the release itself
    // might have shown.
    EXPECT_TRUE(ui::headless::takeShown().empty());
}

// The fourth_part folder binds and third_part does not, so the last part of the version may differ
// but the first three must agree. The folder also names the test, so it must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fakes, StreamingBinding,
    ::testing::Values(BindCase{"good", true, true, false}, BindCase{"fourth_part", true, true, false},
        BindCase{"third_part", false, false, true}, BindCase{"older", false, false, true},
        BindCase{"newer", false, false, true}, BindCase{"no_version", false, false, true},
        BindCase{"not_elf", false, false, true}, BindCase{"missing_export", false, true, false},
        BindCase{"absent", false, false, false}),
    [](const auto& info) { return std::string(info.param.folder); });

TEST(StreamingBindingRelease, LibraryWithClientsStaysMapped)
{
    Folder folder(fake("busy"));
    ASSERT_TRUE(bindStreamingExtension());
    EXPECT_EQ(gStreamingExtension.getNumClients(), 2);
    // The fake reports two clients, which does not stop the release: the binding counts as
    // unloaded and its pointers are cleared all the same.
    releaseStreamingExtension();
    EXPECT_FALSE(streamingExtensionLoaded());
    EXPECT_EQ(gStreamingExtension.getSegment, nullptr);
}

TEST(StreamingBindingPath, LoadsOnlyFromTheProgramFolderByAbsolutePath)
{
    EXPECT_EQ(streamingExtensionFileName(), "VM_QVT_1_2_9.so");
    setStreamingExtensionFolder("");
    const std::string path = streamingExtensionPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(path, std::string(ZORVIK_BINARY_DIR) + "/bin/VM_QVT_1_2_9.so");
    {
        Folder relative("relative/folder");
        // A relative folder fails without an alert, just as an absent library does.
        EXPECT_FALSE(bindStreamingExtension());
        EXPECT_TRUE(ui::headless::takeShown().empty());
    }
}

// With the extension missing, the engine marks streaming unavailable and the
// options then read as "no streaming" for the run.
TEST(StreamingBindingPath, WithoutTheExtensionStreamingIsOff)
{
    Folder folder(fake("absent"));
    ProgramSettings::resetToInitialState();
    ::setenv("ZORVIK_CONFIG_DIR", "/nonexistent/zorvik-streaming-test", 1);
    ProgramSettings::load(); // no store: the defaults, streaming on
    // The size is checked before the flag is set, so that the zeros further down are known to come
    // from the flag and not from the defaults.
    EXPECT_EQ(ProgramSettings::streamingBufferSize(), 196608);
    if (!bindStreamingExtension())
        gProgramSettings.streamingUnavailable.store(1);
    // The settings are loaded again after the flag is set, and from then on buffer sizes, voices
    // and activation all read as off.
    ProgramSettings::load();
    EXPECT_EQ(ProgramSettings::streamingBufferSize(), 0);
    EXPECT_EQ(ProgramSettings::streamingVoiceBufferSize(), 0);
    EXPECT_EQ(ProgramSettings::streamingVoices(), 0);
    EXPECT_FALSE(ProgramSettings::activateStreamingOnLoad(kImportOwnPatch));
    ProgramSettings::resetToInitialState();
    ::unsetenv("ZORVIK_CONFIG_DIR");
}

// ---------------------------------------------------------------------------
// The real extension.

namespace {

// Gives each test the real library, freshly bound, and an empty file. The tests work on the file
// through its descriptor alone: the name is unlinked at once, so the file disappears when the
// descriptor is closed, even if a test fails halfway.
class RealExtension : public ::testing::Test {
protected:
    void SetUp() override
    {
        setStreamingExtensionFolder("");
        ui::headless::setEcho(false);
        ui::headless::reset();
        ASSERT_TRUE(bindStreamingExtension());
        ASSERT_TRUE(ui::headless::takeShown().empty());
        char tmpl[] = "/tmp/zorvik-streaming-XXXXXX";
        fd = ::mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::unlink(tmpl);
    }
    void TearDown() override
    {
        if (fd >= 0)
            ::close(fd);
        // The clients are counted before the release, which clears the function pointers. A client
        // left over from one test would take a place from the next.
        EXPECT_EQ(gStreamingExtension.getNumClients(), 0) << "every test terminates its clients";
        releaseStreamingExtension();
    }
    void write(const std::vector<unsigned char>& bytes)
    {
        // Writing starts at offset 0 and does not cut the file, so a shorter write leaves the tail
        // of a longer one behind. A test that depends on the end of the file must write once.
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    int fd = -1;
    // A reference and not a copy: the fixture is constructed before SetUp binds, and the pointers
    // filled in there must be visible here.
    const StreamingExtensionFunctions& x = gStreamingExtension;
};

// The left sample of frame k: values of both signs over the whole word range
// (the right sample is its negation).
std::int32_t leftValue(int k, int bits)
{
    // The sum stays within 32 bits for the 100 frames used. It is negative up to frame 25 and
    // positive from 26, so the frames read later hold both signs. Narrower words keep the top
    // bits: frame 10 is -53495520, which gives -817 in 16 bits.
    const std::int32_t full = static_cast<std::int32_t>(0x7F000000u / 977u) * (k - 40) + 0x123456 * k;
    return bits == 32 ? full : full >> (32 - bits);
}

void putWord(std::vector<unsigned char>& out, std::uint32_t v, int bytes, bool bigEndian)
{
    for (int i = 0; i < bytes; ++i) {
        // The value 0x1234 in two bytes becomes 12 34 in big-endian order and 34 12 otherwise.
        // Higher bits are cut off, which leaves negative values in two's complement at the word's
        // width.
        const int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
        out.push_back(static_cast<unsigned char>(v >> shift));
    }
}

std::int32_t getWord(const std::vector<unsigned char>& buf, int frame, int bytes)
{
    const unsigned char* p = buf.data() + frame * bytes;
    if (bytes == 2) {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    // The three bytes are moved to the top of the word and shifted back down to spread the sign:
    // FF FF FF becomes 0xFFFFFF00 and then -1.
    if (bytes == 3)
        return static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16)) << 8)
            >> 8;
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

TEST_F(RealExtension, DeliversFramesInEveryWordSizeAndByteOrder)
{
    const int frames = 100, header = 44, guard = 16;
    for (int bits : {16, 24, 32}) {
        for (bool big : {false, true}) {
            for (int channels : {1, 2}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, big " << big << ", channels " << channels);
                const int bytes = bits / 8;
                std::vector<unsigned char> file(header, 0xEE);
                for (int k = 0; k < frames; ++k) {
                    putWord(file, static_cast<std::uint32_t>(leftValue(k, bits)), bytes, big);
                    if (channels == 2)
                        putWord(file, static_cast<std::uint32_t>(-leftValue(k, bits)), bytes, big);
                }
                write(file);
                const std::int32_t client = x.initialize();
                ASSERT_GE(client, 0);
                x.setBufferSize(client, 4096, 1);
                // Frames 10 .. 69 of the file into the buffers behind their guard frames.
                const std::int64_t position = header + 10 * bytes * channels;
                const std::int32_t length = 60 * bytes * channels;
                ASSERT_EQ(x.loadSegment(client, fd, position, length, 512), length);
                std::vector<unsigned char> left((guard + 80) * bytes, 0xAA),
                    right((guard + 80) * bytes, 0xAA);
                // The file holds the channels interleaved, while the call delivers them into
                // separate buffers. The offset of 16 and the count of 60 are in frames, and
                // big-endian words must arrive in the order getWord reads. A null right buffer
                // goes with mono.
                x.getSegment(client, big, bits, left.data(), channels == 2 ? right.data() : nullptr, guard,
                    60, position, 0, 0, 0);
                for (int i = 0; i < 60; ++i) {
                    ASSERT_EQ(getWord(left, guard + i, bytes), leftValue(10 + i, bits)) << i;
                    if (channels == 2) {
                        ASSERT_EQ(getWord(right, guard + i, bytes), -leftValue(10 + i, bits)) << i;
                    }
                }
                EXPECT_EQ(left[0], 0xAA) << "the guard frames are not touched";
                EXPECT_EQ(left[(guard + 60) * bytes], 0xAA) << "nor anything behind the frames";
                x.terminate(client);
            }
        }
    }
}

TEST_F(RealExtension, FileEndAndEndInformationGiveZeroFrames)
{
    std::vector<unsigned char> file;
    for (int k = 0; k < 50; ++k)
        putWord(file, static_cast<std::uint32_t>(1000 + k), 2, false);
    write(file);
    const std::int32_t client = x.initialize();
    // 80 frames asked, the file holds 50 from position 0: a short read.
    EXPECT_EQ(x.loadSegment(client, fd, 0, 160, 512), 100);
    std::vector<std::int16_t> buf(80, 7);
    // The load got 50 frames, and the other 30 must be written as zeros, not left at 7. An end
    // value of -1 sets no limit.
    x.getSegment(client, 0, 16, buf.data(), nullptr, 0, 80, 0, -1, 0, 0);
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(buf[static_cast<std::size_t>(i)], i < 50 ? 1000 + i : 0) << i;
    // End information: only 20 frames are left of the sample.
    std::fill(buf.begin(), buf.end(), 7);
    // Byte position 20 is frame 10, hence values from 1010 on. The end value of 20 stops the data
    // after 20 frames although the segment holds more.
    x.getSegment(client, 0, 16, buf.data(), nullptr, 0, 40, 20, 20, 0, 0);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(buf[static_cast<std::size_t>(i)], i < 20 ? 1010 + i : 0) << i;
    // A position outside the loaded segment delivers silence.
    std::fill(buf.begin(), buf.end(), 7);
    x.getSegment(client, 0, 16, buf.data(), nullptr, 0, 10, 5000, 0, 0, 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[9], 0);
    EXPECT_EQ(buf[10], 7);
    // Beyond the end of the file nothing can be read.
    EXPECT_EQ(x.loadSegment(client, fd, 100, 160, 512), 0);
    x.terminate(client);
}

TEST_F(RealExtension, RefusesBadClientsAndArguments)
{
    write(std::vector<unsigned char>(256, 1));
    // Client numbers are checked before use: -1 and 64 are out of range, and 3 is in range but was
    // never handed out.
    EXPECT_EQ(x.loadSegment(-1, fd, 0, 16, 512), 0);
    EXPECT_EQ(x.loadSegment(64, fd, 0, 16, 512), 0);
    EXPECT_EQ(x.loadSegment(3, fd, 0, 16, 512), 0) << "not registered";
    const std::int32_t client = x.initialize();
    EXPECT_EQ(x.loadSegment(client, -1, 0, 16, 512), 0);
    EXPECT_EQ(x.loadSegment(client, fd, -5, 16, 512), 0);
    EXPECT_EQ(x.loadSegment(client, fd, 0, 0, 512), 0);
    EXPECT_EQ(x.loadSegment(client, fd, 0, -16, 512), 0);
    EXPECT_EQ(x.loadSegment(client, fd, 0, 0x7FFFFFFF, 512), 0) << "more than one segment may hold";
    std::vector<std::int16_t> buf(8, 7);
    // Each call has one unusable argument: a width of 12 bits, a negative offset, no left buffer.
    // The result is void, so the untouched 7 is the only sign of refusal.
    x.getSegment(client, 0, 12, buf.data(), nullptr, 0, 8, 0, 0, 0, 0);
    x.getSegment(client, 0, 16, buf.data(), nullptr, -1, 8, 0, 0, 0, 0);
    x.getSegment(client, 0, 16, nullptr, nullptr, 0, 8, 0, 0, 0, 0);
    EXPECT_EQ(buf[0], 7) << "nothing written for unusable arguments";
    // Unusable buffer sizes must not spoil the client; the next load still delivers its 16 bytes.
    x.setBufferSize(client, -4, 0);
    EXPECT_EQ(x.loadSegment(client, fd, 0, 16, 512), 16);
    x.terminate(client);
    // Terminating twice must be harmless: the fixture still expects a count of zero afterwards.
    x.terminate(client);
    EXPECT_EQ(x.loadSegment(client, fd, 0, 16, 512), 0) << "terminated";
}

TEST_F(RealExtension, ClientsAreCountedAndReused)
{
    std::vector<std::int32_t> clients;
    for (int i = 0; i < 64; ++i)
        clients.push_back(x.initialize());
    EXPECT_EQ(x.initialize(), -1) << "64 clients at most";
    EXPECT_EQ(x.getNumClients(), 64);
    x.terminate(clients[5]);
    EXPECT_EQ(x.getNumClients(), 63);
    // The other 63 places are taken, so the new client can only get the number just given back.
    EXPECT_EQ(x.initialize(), clients[5]);
    for (std::int32_t c : clients)
        x.terminate(c);
    EXPECT_EQ(x.getNumClients(), 0);
}

TEST_F(RealExtension, ClientsWorkFromSeveralThreadsAtOnce)
{
    std::vector<unsigned char> file;
    for (int k = 0; k < 4096; ++k)
        putWord(file, static_cast<std::uint32_t>(k), 2, false);
    write(file);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The threads share one descriptor, so a load that depended on the common file offset
        // could return another thread's frames. Faults are added to an atomic counter and judged
        // after the join. Six threads hold at most six of the 64 clients, so a refused client
        // counts as a fault.
        threads.emplace_back([this, t, &wrong] {
            for (int round = 0; round < 50; ++round) {
                const std::int32_t client = x.initialize();
                if (client < 0) {
                    ++wrong;
                    continue;
                }
                x.setBufferSize(client, 1024, 0);
                // The start is at most 5 * 131 + 49 * 17 = 1488, so 1024 frames from there stay
                // within the 4096 of the file. Each frame holds its own number, which shows at
                // once where wrong data came from.
                const int first = (t * 131 + round * 17) % 3000;
                if (x.loadSegment(client, fd, 2 * first, 2048, 512) != 2048)
                    ++wrong;
                std::vector<std::int16_t> buf(1024);
                x.getSegment(client, 0, 16, buf.data(), nullptr, 0, 1024, 2 * first, 0, 0, 0);
                for (int i = 0; i < 1024; ++i)
                    if (buf[static_cast<std::size_t>(i)] != first + i)
                        ++wrong;
                x.terminate(client);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}
