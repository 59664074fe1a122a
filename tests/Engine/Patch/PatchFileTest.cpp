// Whole patch files: header, zlib body and both passes of the loader. The
// fixtures are made by python3's struct and zlib, independently of our writer.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchWriter.h"
#include "tests/Engine/Patch/PatchTestText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace zorvik;
using namespace zorvik::test;

namespace {

namespace fs = std::filesystem;

// Each test gets a new temporary folder, which python fills with patch files built from a body
// text. The load helper reads one of them back as bytes and hands it to a loader with the expected
// kind, and the tests then check the result code and what the recording handler logged. SetUp must
// succeed before the other helpers are used, since they all build their paths from dir.
class PatchFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { createEngineHeap(); }
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char templ[] = "/tmp/patchfilesXXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes text to body.txt and runs the script with the folder as argument.
    bool python(const std::string& script, const std::string& body)
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before python opens it. Binary mode keeps the body's bytes exactly as the test
        // built them.
        std::ofstream(dir / "body.txt", std::ios::binary) << body;
        std::ofstream(dir / "make.py") << script;
        // True only if the script exits with status 0. An uncaught python exception or sys.exit
        // with a message gives a nonzero status, so a failed fixture stops the test at its
        // ASSERT_TRUE. The paths go to the shell unquoted, so the folder name must stay free of
        // blanks and shell characters.
        return std::system(("python3 " + (dir / "make.py").string() + " " + dir.string()).c_str()) == 0;
    }
    std::string read(const std::string& name)
    {
        // A file that can't be opened gives an empty string, not an error, so a mistyped fixture
        // name shows up only as an unexpected load result.
        std::ifstream in(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    PatchLoadResult load(const std::string& name, PatchKind kind, PatchElementHandler* h, PatchLoader& loader)
    {
        const std::string bytes = read(name);
        return loader.loadPatchData(bytes.data(), bytes.size(), kind, h);
    }

    fs::path dir;
};

// fields: magic, headerSize, version, subKind, r12, r16, 17, r22, time, sizeShown, fingerPrint
const char* kMakeHeaders = R"PY(
import struct, sys, zlib, os
d = sys.argv[1]
body = zlib.compress(open(os.path.join(d, 'body.txt'), 'rb').read())
def put(name, magic, version, order='<', extra=b'', size=36, data=None):
    h = struct.pack(order + 'IIHHIIHHIII', magic, 36, version, 1, 0, 0, 17, 0, 1700000000, 0, 0x12340100)
    open(os.path.join(d, name), 'wb').write((h + (body if data is None else data))[:size] if size < 36 else h + (body if data is None else data))
put('inst.mvi', 0x7fa89012, 0x70)
put('inst2.mvi', 0xb36ee55e, 0x70)
put('inst_be.mvi', 0x7fa89012, 0x70, '>')
put('inst80.mvi', 0x7fa89012, 0x80)
put('inst81.mvi', 0x7fa89012, 0x81)
put('inst0.mvi', 0x7fa89012, 0x0)
put('multi80.mvm', 0xab85ef01, 0x80)
put('multi81.mvm', 0xab85ef01, 0x81)
put('multi2.mvm', 0xa4d6e55a, 0x70)
put('preset50.mvp', 0x10874353, 0x50)
put('preset51.mvp', 0x10874353, 0x51)
put('preset2.mvp', 0x74b5a69b, 0x50)
put('short.mvi', 0x7fa89012, 0x70, size=35)
put('garbage.mvi', 0x12345678, 0x70)
put('truncated.mvi', 0x7fa89012, 0x70, data=body[:len(body) // 2])
put('corrupt.mvi', 0x7fa89012, 0x70, data=body[:10] + bytes(b ^ 0x5a for b in body[10:40]) + body[40:])
open(os.path.join(d, 'be_head.bin'), 'wb').write(open(os.path.join(d, 'inst_be.mvi'), 'rb').read()[:12])
)PY";

TEST_F(PatchFiles, HeaderCodesFromIndependentFixtures)
{
    // The body fits every kind: the header test decides.
    const std::string program = programText(join(groupParts()));
    // One run writes every fixture around the same compressed body. The struct format packs 36
    // bytes without padding: magic at offset 0, header size at 4 and version at 8.
    ASSERT_TRUE(python(kMakeHeaders, program));
    EXPECT_EQ(read("be_head.bin").substr(0, 4), std::string("\x7f\xa8\x90\x12", 4));
    // The explicit length is needed because the expected value starts with a zero byte; without it
    // the string would end up empty. Offset 8 holds the 16-bit version, 0x0070, high byte first in
    // the big-endian file.
    EXPECT_EQ(read("be_head.bin").substr(8, 2), std::string("\x00\x70", 2));

    // The rows come in pairs around each limit: instruments and multis load at version 0x80 and
    // are too new at 0x81, presets at 0x50 and 0x51. Each kind accepts two magic values, and a
    // valid magic of another kind is not a patch. short.mvi has 35 bytes, one less than a header.
    // byteOrder is compared for files that load: 2 for little-endian, 1 for big-endian.
    struct Case {
        const char* file;
        PatchKind kind;
        PatchLoadResult result;
        std::int16_t byteOrder;
    } cases[] = {
        {"inst.mvi", PatchKind::Instrument, PatchLoadResult::Loaded, 2},
        {"inst2.mvi", PatchKind::Instrument, PatchLoadResult::Loaded, 2},
        {"inst_be.mvi", PatchKind::Instrument, PatchLoadResult::Loaded, 1},
        {"inst80.mvi", PatchKind::Instrument, PatchLoadResult::Loaded, 2},
        {"inst81.mvi", PatchKind::Instrument, PatchLoadResult::TooNew, 0},
        {"inst0.mvi", PatchKind::Instrument, PatchLoadResult::Loaded, 2},
        {"inst.mvi", PatchKind::Multi, PatchLoadResult::NotAPatch, 0},
        {"multi80.mvm", PatchKind::Multi, PatchLoadResult::Loaded, 2},
        {"multi81.mvm", PatchKind::Multi, PatchLoadResult::TooNew, 0},
        {"multi2.mvm", PatchKind::Multi, PatchLoadResult::Loaded, 2},
        {"multi80.mvm", PatchKind::Instrument, PatchLoadResult::NotAPatch, 0},
        {"preset50.mvp", PatchKind::ModulePreset, PatchLoadResult::Loaded, 2},
        {"preset51.mvp", PatchKind::ModulePreset, PatchLoadResult::TooNew, 0},
        {"preset2.mvp", PatchKind::ModulePreset, PatchLoadResult::Loaded, 2},
        {"short.mvi", PatchKind::Instrument, PatchLoadResult::NotAPatch, 0},
        {"garbage.mvi", PatchKind::Instrument, PatchLoadResult::NotAPatch, 0},
        {"truncated.mvi", PatchKind::Instrument, PatchLoadResult::ParseFailed, 2},
        {"corrupt.mvi", PatchKind::Instrument, PatchLoadResult::ParseFailed, 2},
    };
    for (const Case& c : cases) {
        // A new loader and handler for each row, so neither state nor log entries carry over from
        // the row before.
        PatchLoader loader;
        RecordingHandler h;
        EXPECT_EQ(load(c.file, c.kind, &h, loader), c.result) << c.file;
        if (c.result == PatchLoadResult::Loaded) {
            EXPECT_EQ(loader.headerByteOrder(), c.byteOrder) << c.file;
            EXPECT_EQ(loader.fingerPrint(), 0x12340100u) << c.file;
            EXPECT_FALSE(h.log.empty());
        } else {
            EXPECT_TRUE(h.log.empty()) << c.file << ": a refused file reached the handler";
        }
    }
}

TEST_F(PatchFiles, WrittenHeaderMatchesIndependentLayout)
{
    // These arguments must match the values packed by the script below; the fields not passed
    // here, such as the header size 36 and the constant 17, have to come from forWriting itself.
    const PatchFileHeader h
        = PatchFileHeader::forWriting(PatchKind::Multi, 0x70, 1, 1700000000u, 0x00AB0100u);
    unsigned char bytes[PatchFileHeader::kSize];
    h.toBytes(bytes);
    std::ofstream(dir / "ours.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    // The script compares the two layouts and returns its verdict as the exit status. It never
    // reads body.txt, so the body is empty.
    ASSERT_TRUE(python(R"PY(
import struct, sys, os
d = sys.argv[1]
want = struct.pack('<IIHHIIHHIII', 0xab85ef01, 36, 0x70, 1, 0, 0, 17, 0, 1700000000, 0, 0x00AB0100)
sys.exit(0 if open(os.path.join(d, 'ours.bin'), 'rb').read() == want else 1)
)PY",
        ""));

    // Swapping reverses each field by its own width, and twice is identity.
    PatchFileHeader s = h;
    s.swapByteOrder();
    // The 32-bit magic ab 85 ef 01 becomes 01 ef 85 ab, while the 16-bit version 0x0070 becomes
    // 0x7000 and 17, which is 0x0011, becomes 0x1100. Swapping two neighbouring 16-bit fields as
    // one 32-bit value would also make them trade places.
    EXPECT_EQ(s.magic, 0x01ef85abu);
    EXPECT_EQ(s.formatVersion, 0x7000);
    EXPECT_EQ(s.fixedValue, 0x1100);
    EXPECT_EQ(s.fingerPrint, 0x0001AB00u);
    s.swapByteOrder();
    unsigned char again[PatchFileHeader::kSize];
    s.toBytes(again);
    EXPECT_EQ(0, std::memcmp(bytes, again, sizeof bytes));
}

// A handler that must never run: the file is refused in the checking pass.
TEST_F(PatchFiles, DamagedBodyNeverReachesTheHandler)
{
    // A syntax error in the third group, far behind two good ones.
    std::string groups = join(groupParts(0)) + join(groupParts(1));
    std::vector<std::pair<std::string, std::string>> bad = groupParts(2);
    // The index relies on the order in which groupParts returns its entries. If that order
    // changes, a different part is dropped and the text may no longer be a syntax error.
    bad.erase(bad.begin() + 9); // FXLoFi
    groups += join(bad);
    const std::string text = programText(groups);
    ASSERT_TRUE(python(kMakeHeaders, text));
    PatchLoader loader;
    RecordingHandler h;
    EXPECT_EQ(load("inst.mvi", PatchKind::Instrument, &h, loader), PatchLoadResult::ParseFailed);
    // The two good groups come first in the text, so an empty log shows that the whole body is
    // checked before anything is built.
    EXPECT_TRUE(h.log.empty());
    EXPECT_TRUE(loader.parseFailed());
    EXPECT_EQ(loader.errorMessage(), "parse error");
    EXPECT_NE(loader.parseErrorText().find("ERROR parsing input file at line"), std::string::npos);
    // The next good load on the same loader succeeds.
    ASSERT_TRUE(python(kMakeHeaders, programText(join(groupParts()))));
    // The handler is reused too. Its log was still empty after the refused load, so the front
    // entry checked below must come from this one.
    EXPECT_EQ(load("inst.mvi", PatchKind::Instrument, &h, loader), PatchLoadResult::Loaded);
    EXPECT_FALSE(loader.parseFailed());
    EXPECT_EQ(h.log.front(), "beginProgram 0 Piano 96");
}

// Bodies whose text still parses but whose zlib stream is not whole: python's
// zlib refuses each of them, and so must the loader, before any handler runs.
const char* kMakeDamagedBodies = R"PY(
import struct, sys, zlib, os
d = sys.argv[1]
text = open(os.path.join(d, 'body.txt'), 'rb').read()
h = struct.pack('<IIHHIIHHIII', 0x7fa89012, 36, 0x70, 1, 0, 0, 17, 0, 1700000000, 0, 0x12340100)
body = zlib.compress(text)
stored = bytearray(zlib.compress(text, 0))  # the text lies in the stream as it is
at = bytes(stored).index(b'value="0.8"') + 8
stored[at] ^= 0x01  # 0.8 -> 0.9: one bit, still a valid program
cases = {
    'bitflip.mvi': bytes(stored),
    'badcheck.mvi': body[:-1] + bytes([body[-1] ^ 0x01]),
    'notrailer.mvi': body[:-4],
    'halftrailer.mvi': body[:-2],
}
for name, data in cases.items():
    try:
        zlib.decompress(data)
        sys.exit('python accepted ' + name)
    except zlib.error:
        pass
    open(os.path.join(d, name), 'wb').write(h + data)
open(os.path.join(d, 'whole.mvi'), 'wb').write(h + body)
)PY";

TEST_F(PatchFiles, BodyWithoutItsStreamEndOrCheckValueIsDamaged)
{
    ASSERT_TRUE(python(kMakeDamagedBodies, programText(join(groupParts()))));
    // The first two files keep a full trailer, but its Adler-32 value doesn't match the inflated
    // text. The last two lack all four or the last two of the trailer bytes, so the stream never
    // reaches its end.
    for (const char* file : {"bitflip.mvi", "badcheck.mvi", "notrailer.mvi", "halftrailer.mvi"}) {
        PatchLoader loader;
        RecordingHandler h;
        EXPECT_EQ(load(file, PatchKind::Instrument, &h, loader), PatchLoadResult::ParseFailed) << file;
        EXPECT_TRUE(h.log.empty()) << file << ": a damaged body reached the handler";
        // A syntax error gives the same result code, so the message is what shows that the stream
        // was refused and not the grammar.
        EXPECT_EQ(loader.errorMessage(), "compressed patch data damaged") << file;
    }
    // The same header with the intact stream loads, so the header can't be the reason for the
    // refusals above.
    PatchLoader loader;
    RecordingHandler h;
    EXPECT_EQ(load("whole.mvi", PatchKind::Instrument, &h, loader), PatchLoadResult::Loaded);
    EXPECT_EQ(h.log.front(), "beginProgram 0 Piano 96");
}

// The text of a body is bounded: at the bound it loads, one byte past it is
// refused without reaching the handler, compressed or plain.
TEST_F(PatchFiles, BodyTextPastTheBoundIsRefused)
{
    EXPECT_GT(PatchLoader::kMaxBodyBytes, std::size_t(376) << 20);
    // Blanks compress to almost nothing: the bound is on the inflated text.
    const std::string text = programText(join(groupParts())) + std::string(200000, ' ');
    ASSERT_TRUE(python(kMakeHeaders, text));
    for (const bool plain : {false, true}) {
        for (const std::size_t over : {0, 1}) {
            PatchLoader loader;
            // The bound is a member of the loader, so the test can lower it to the size of its own
            // text instead of building a huge one. With over at 0 the bound equals the text length
            // and the load passes; with over at 1 it is one byte short.
            loader.maxBodyBytes = text.size() - over;
            RecordingHandler h;
            // The plain path gets the text itself, with no header and no kind, yet must keep the
            // same bound and give the same message.
            const PatchLoadResult r = plain ? loader.loadPlainText(text, &h)
                                            : load("inst.mvi", PatchKind::Instrument, &h, loader);
            if (over == 0) {
                EXPECT_EQ(r, PatchLoadResult::Loaded) << plain;
                EXPECT_FALSE(h.log.empty());
            } else {
                EXPECT_EQ(r, PatchLoadResult::ParseFailed) << plain;
                EXPECT_TRUE(h.log.empty());
                EXPECT_EQ(loader.errorMessage(), "patch text too large");
            }
        }
    }
}

// A save killed mid-way left its temporary file; the next save of the same
// patch removes it.
TEST_F(PatchFiles, TheNextSaveRemovesATemporaryAKilledSaveLeft)
{
    const fs::path target = dir / "name.mvi";
    // The leftover is named after its target plus a dot and six characters. The second file has
    // the same ending but belongs to another target, so it must survive: the cleanup has to match
    // on the full target name, not just on the ending.
    std::ofstream(dir / "name.mvi.q7Rt2K") << "half a patch";
    std::ofstream(dir / "other.mvi.q7Rt2K") << "another patch's save";
    ASSERT_TRUE(replaceFileContents(target.string(), "body", 4, nullptr));
    EXPECT_EQ(read("name.mvi"), "body");
    EXPECT_FALSE(fs::exists(dir / "name.mvi.q7Rt2K"));
    EXPECT_TRUE(fs::exists(dir / "other.mvi.q7Rt2K"));
}

// Counts progress updates and cancels at a chosen percentage.
struct Progress : PatchLoadProgress {
    int updates = 0;
    // Above any percentage, so by default nothing is cancelled.
    int cancelAt = 1000;
    std::string lastText;
    bool update(const char* text, float) override
    {
        ++updates;
        lastText = text;
        // The prefix "loading... (" is 12 characters long, so atoi starts at the first digit and
        // stops at the percent sign. Returning true asks the loader to cancel. A change to the
        // wording of the progress text breaks this offset.
        return std::atoi(text + 12) >= cancelAt;
    }
};

TEST_F(PatchFiles, ProgressOncePerPercentAndCancel)
{
    std::string groups;
    for (int i = 0; i < 40; ++i)
        groups += join(groupParts(i));
    const std::string text = programText(groups);
    ASSERT_TRUE(python(kMakeHeaders, text));
    {
        PatchLoader loader;
        Progress progress;
        loader.setProgress(&progress);
        RecordingHandler h;
        ASSERT_EQ(load("inst.mvi", PatchKind::Instrument, &h, loader), PatchLoadResult::Loaded);
        EXPECT_GT(loader.lineCount(), 1000);
        // The values 0 to 100 reported once each make 101 updates at most. The lower limit of 90
        // leaves room for a few percentages being skipped.
        EXPECT_LE(progress.updates, 101);
        EXPECT_GE(progress.updates, 90);
        EXPECT_EQ(progress.lastText, "loading... (100% finished)");
    }
    {
        PatchLoader loader;
        Progress progress;
        progress.cancelAt = 50;
        loader.setProgress(&progress);
        RecordingHandler h;
        EXPECT_EQ(load("inst.mvi", PatchKind::Instrument, &h, loader), PatchLoadResult::Cancelled);
        // Building stopped: no group begins after the cancel, but the program still ends.
        const auto begun = std::count_if(
            h.log.begin(), h.log.end(), [](const std::string& l) { return l.rfind("beginGroup", 0) == 0; });
        // Cancelling at 50 percent of 40 similar groups should stop near the twentieth. The wide
        // limits keep the test independent of exactly how progress maps to groups.
        EXPECT_GT(begun, 10);
        EXPECT_LT(begun, 30);
        // The handler still gets its closing call after a cancel, so whatever it opened at
        // beginProgram can be finished.
        EXPECT_EQ(h.log.back(), "endProgram");
    }
}

// A long body can be cancelled while it is still being checked: the load
// ends as cancelled, no handler runs and no parse error is reported.
TEST_F(PatchFiles, ALongBodyCanBeCancelledWhileItIsChecked)
{
    // The 1,048,576 leading blanks are 16 times the 65,536-byte progress interval set below, so
    // the checking pass has to ask for progress long before it reaches the program text.
    const std::string text = std::string(1 << 20, ' ') + programText(join(groupParts()));
    ASSERT_TRUE(python(kMakeHeaders, text));
    struct Listener : ParseErrorHandler {
        int reports = 0;
        void reportParseError(std::string_view, std::int64_t, std::int64_t) override { ++reports; }
    } listener;
    PatchLoader loader;
    loader.setErrorListener(&listener);
    loader.checkProgressBytes = 64 << 10;
    Progress progress;
    progress.cancelAt = 0; // the first question is answered with Cancel
    loader.setProgress(&progress);
    RecordingHandler h;
    EXPECT_EQ(load("inst.mvi", PatchKind::Instrument, &h, loader), PatchLoadResult::Cancelled);
    // Exactly one update shows that the loader stops at the first cancel and doesn't ask again in
    // a later pass.
    EXPECT_EQ(progress.updates, 1);
    EXPECT_EQ(progress.lastText, "loading... (0% finished)");
    EXPECT_TRUE(h.log.empty());
    // A cancel breaks off the check in the middle of the text. That must not be mistaken for a
    // syntax error, neither by the listener nor in the loader's own parseFailed state.
    EXPECT_EQ(listener.reports, 0);
    EXPECT_FALSE(loader.parseFailed());
}

} // namespace
