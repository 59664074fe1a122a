/*
 * Exercises the OSC wire format from both ends, plus the queue that holds time-tagged packets.
 * Writer tests compare a caller-owned buffer with hand-written bytes. Reader tests build datagrams
 * with Bytes, damaged ones too, wrap them with makePacket and step through them with nextMessage
 * before reading arguments. Scheduler tests push whole bundles and take them back with popDue,
 * which hands over ownership. Reads outside a buffer and packets that are not freed are left to
 * ASan to report, so a plain run proves less.
 */
#include <climits>
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "OscTestSupport.h"
#include "dsp/osc/OscPacket.h"

using osctest::Bytes;

namespace {

struct Walked {
    std::vector<std::string> addresses; // "" for a message without a readable address
};

// The guard stops a reader that fails to advance: it would leave 9999 entries, which matches no
// expected list, so the test fails instead of hanging.
Walked walk(const std::vector<uint8_t>& bytes)
{
    std::unique_ptr<TOSCMessage> packet(osctest::makePacket(bytes));
    Walked w;
    TOSCPacketReader r;
    int guard = 0;
    while (r.nextMessage(*packet) && ++guard < 10000)
        w.addresses.push_back(r.hasAddress() ? r.address() : "");
    return w;
}

// Takes 16 bytes: the address with its NUL padding 8, the type tags 4, the float 4. That is the
// element size 0x10 in the reference bytes below.
Bytes bpmMessage(float v)
{
    return Bytes().str("/__BPM").str(",f").f32(v);
}

} // namespace

TEST(OscWriter, BpmBundleMatchesTheReferenceBytes)
{
    uint8_t buffer[256];
    TOSCPacketWriter w;
    w.begin(buffer, sizeof buffer);
    w.beginBundle(1);
    w.beginMessage("/__BPM", 1);
    w.addFloat(120.0f);
    w.endMessage();
    // The bundle name with its NUL takes 8 bytes, the 64-bit time tag 8, the element size 4 and
    // the message 16, together 36. Numbers are big-endian, and 0x42F00000 is 120.0f.
    const uint8_t expected[36] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x10,
        '/', '_', '_', 'B', 'P', 'M', 0, 0, ',', 'f', 0, 0, 0x42, 0xF0, 0, 0};
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w.length(), 36);
    EXPECT_EQ(0, std::memcmp(buffer, expected, 36));
}

TEST(OscWriter, MessagesWithoutArgumentsAndStringsArePadded)
{
    uint8_t buffer[64];
    TOSCPacketWriter w;
    w.begin(buffer, sizeof buffer);
    // A type-tag string is written even without arguments: 7 characters and a NUL make 8 bytes,
    // the comma and three NULs make 4.
    w.beginMessage("/__PING", 0);
    w.endMessage();
    ASSERT_EQ(w.length(), 12);
    EXPECT_EQ(0, std::memcmp(buffer, "/__PING\0,\0\0\0", 12));

    w.begin(buffer, sizeof buffer);
    w.beginMessage("/__PONG", 1);
    w.addString("abcd"); // 4 characters need 4 NULs
    w.endMessage();
    ASSERT_EQ(w.length(), 20);
    EXPECT_EQ(0, std::memcmp(buffer, "/__PONG\0,s\0\0abcd\0\0\0\0", 20));
}

TEST(OscWriter, RefusesWhatDoesNotFitInsteadOfOverflowing)
{
    // 256-byte slot: an identifier of 243 characters fits exactly, 244 does not.
    std::vector<uint8_t> slot(256 + 16, 0xAA);
    // The address takes 8 bytes and the type tags 4, which leaves 244. 243 characters and one NUL
    // fill them; 244 characters need four NULs, so 248 bytes, and would end at 260.
    for (size_t length : {243u, 244u, 4000u}) {
        std::fill(slot.begin(), slot.end(), 0xAA);
        TOSCPacketWriter w;
        w.begin(slot.data(), 256);
        w.beginMessage("/__PONG", 1);
        w.addString(std::string(length, 'x').c_str());
        w.endMessage();
        EXPECT_EQ(w.ok(), length == 243) << length;
        EXPECT_EQ(w.length(), length == 243 ? 256 : 0) << length;
        for (size_t i = 256; i < slot.size(); ++i)
            ASSERT_EQ(slot[i], 0xAA) << "wrote past the slot with " << length;
    }
    // More arguments than announced, or fewer, is a failed packet too.
    uint8_t buffer[64];
    TOSCPacketWriter w;
    w.begin(buffer, sizeof buffer);
    w.beginMessage("/x", 1);
    w.addFloat(1);
    w.addFloat(2);
    // Too many arguments fail at the extra add itself. Too few can be known only at endMessage,
    // hence that call before the second check.
    EXPECT_FALSE(w.ok());
    w.begin(buffer, sizeof buffer);
    w.beginMessage("/x", 2);
    w.addFloat(1);
    w.endMessage();
    EXPECT_FALSE(w.ok());
}

TEST(OscTimeTag, ClampedBothWays)
{
    // Zero and all ones are moved inward by one, so the smallest tag is 1 and the largest 2^64 -
    // 2.
    EXPECT_EQ(OSC::clampTag(0), 1u);
    EXPECT_EQ(OSC::clampTag(~0ull), ~0ull - 1);
    EXPECT_EQ(OSC::tagFromSeconds(-1), 1u);
    EXPECT_EQ(OSC::tagFromSeconds(NAN), 1u);
    EXPECT_EQ(OSC::tagFromSeconds(INFINITY), ~0ull - 1);
    // Tags count time in units of 2^-32 seconds: 1.5 * 2^32 = 0x180000000.
    EXPECT_EQ(OSC::tagFromSeconds(1.5), 0x180000000ull);

    std::unique_ptr<TOSCMessage> zero(osctest::makePacket(Bytes().bundle(0).b));
    EXPECT_TRUE(zero->isBundle());
    EXPECT_EQ(zero->timeTag(), 1u);
    std::unique_ptr<TOSCMessage> ones(osctest::makePacket(Bytes().bundle(~0ull).b));
    EXPECT_EQ(ones->timeTag(), ~0ull - 1);
}

TEST(OscReader, ReadsArgumentsOfEveryTag)
{
    auto bytes = Bytes().str("/m").str(",ifs").i32(-7).f32(2.5f).str("hello").b;
    std::unique_ptr<TOSCMessage> p(osctest::makePacket(bytes));
    TOSCPacketReader r;
    ASSERT_TRUE(r.nextMessage(*p));
    EXPECT_STREQ(r.address(), "/m");
    EXPECT_EQ(r.argumentCount(), 3);
    // readNumber takes ints and floats alike and returns a double; each read moves on to the next
    // argument in type-tag order.
    EXPECT_EQ(r.readNumber(), -7.0);
    EXPECT_EQ(r.readNumber(), 2.5);
    EXPECT_EQ(r.readString(), "hello");
    EXPECT_THROW(r.readNumber(), OSC::TParseError); // no arguments left
    EXPECT_FALSE(r.nextMessage(*p));
}

TEST(OscReader, ParseErrorsAreCatchableAsEveryBase)
{
    auto bytes = Bytes().str("/__BPM").str(",s").str("fast").b;
    std::unique_ptr<TOSCMessage> p(osctest::makePacket(bytes));
    TOSCPacketReader r;
    ASSERT_TRUE(r.nextMessage(*p));
    // The argument is a string, which readNumber refuses to convert. Caught by the outermost base,
    // the object must still be a TError underneath.
    try {
        r.readNumber();
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "OSC: parse error");
        EXPECT_NE(dynamic_cast<const OSC::TError*>(&e), nullptr);
    }
    EXPECT_STREQ(OSC::TError().what(), "");
}

// Every damaged datagram: the walk ends, never loops, never reads outside the
// bytes (ASan), and delivers exactly the messages that are intact.
TEST(OscReader, MalformedDatagrams)
{
    const Bytes good = bpmMessage(120);
    struct Case {
        const char* lie;
        std::vector<uint8_t> bytes;
        std::vector<std::string> expected;
    };
    // A bad element size ends the walk, since the start of the next element can no longer be
    // found; messages before it still count. A fault inside a well-sized element costs only that
    // element's address, and the walk goes on to the next one. Negative sizes are listed because a
    // signed -4 would pass a plain comparison with the bytes that remain.
    const std::vector<Case> cases = {
        {"empty datagram", {}, {}},
        {"15 bytes of #bundle", Bytes().raw(std::string("#bundle\0", 8)).raw("1234567").b, {}},
        {"bundle without elements", Bytes().bundle(1).b, {}},
        {"element size -4",
            Bytes().bundle(1).i32(-4).raw(std::string((const char*)good.b.data(), good.size())).b, {}},
        {"element size INT_MIN",
            Bytes().bundle(1).i32(INT_MIN).raw(std::string((const char*)good.b.data(), good.size())).b, {}},
        {"element size 0",
            Bytes().bundle(1).i32(0).raw(std::string((const char*)good.b.data(), good.size())).b, {}},
        {"element size beyond the end after a good one",
            Bytes().bundle(1).element(good).i32(1000).raw("/x\0\0").b, {"/__BPM"}},
        {"element size cut short", Bytes().bundle(1).element(good).raw("\0\0").b, {"/__BPM"}},
        {"nested bundle ends the walk",
            Bytes().bundle(1).element(Bytes().bundle(1).element(good)).element(good).b, {}},
        {"address padding not zero, next element still read",
            Bytes().bundle(1).element(Bytes().raw(std::string("/a\0X,\0\0\0", 8))).element(good).b,
            {"", "/__BPM"}},
        {"address without NUL inside its element",
            Bytes().bundle(1).element(Bytes().raw("/abc")).element(good).b, {"", "/__BPM"}},
        {"single message not starting with /", Bytes().str("x").b, {}},
        {"address NUL missing", Bytes().raw("/abcdefg").b, {""}},
        {"message of 4097 bytes", Bytes().str("/" + std::string(4092, 'a')).b,
            {"/" + std::string(4092, 'a')}},
    };
    for (const Case& c : cases) {
        const Walked w = walk(c.bytes);
        EXPECT_EQ(w.addresses, c.expected) << c.lie;
    }
}

TEST(OscReader, MessageIsReadWithinItsOwnElement)
{
    // The first element announces one float but its element holds no argument
    // bytes; the float must not be taken from the next element.
    const Bytes noArgs = Bytes().str("/__BPM").str(",f");
    // The first element is 12 bytes, address 8 and type tags 4. Right behind it stands the next
    // element's size field, which a reader bounded only by the datagram would take for the float.
    const auto bytes = Bytes().bundle(1).element(noArgs).element(bpmMessage(99)).b;
    std::unique_ptr<TOSCMessage> p(osctest::makePacket(bytes));
    TOSCPacketReader r;
    ASSERT_TRUE(r.nextMessage(*p));
    double v = 0;
    EXPECT_FALSE(r.tryReadNumber(v));
    ASSERT_TRUE(r.nextMessage(*p));
    EXPECT_TRUE(r.tryReadNumber(v));
    EXPECT_EQ(v, 99.0);
}

TEST(OscReader, DamagedArguments)
{
    struct Case {
        const char* lie;
        std::vector<uint8_t> bytes;
        bool number, string;
    };
    const std::vector<Case> cases = {
        {"no type-tag string", Bytes().str("/x").b, false, false},
        {"truncated int", Bytes().str("/x").str(",i").raw("\0\0").b, false, false},
        {"truncated float", Bytes().str("/x").str(",f").raw("\x42").b, false, false},
        {"string without NUL", Bytes().str("/x").str(",s").raw("abcd").b, false, false},
        {"string with dirty padding", Bytes().str("/x").str(",s").raw(std::string("ab\0X", 4)).b, false,
            false},
        {"type tags without NUL", Bytes().str("/x").raw(",fff").b, false, false},
        {"type tags with dirty padding", Bytes().str("/x").raw(std::string(",f\0X", 4)).f32(1).b, false,
            false},
        {"good float", Bytes().str("/x").str(",f").f32(1).b, true, false},
        {"good string", Bytes().str("/x").str(",s").str("ok").b, false, true},
        {"unknown tag", Bytes().str("/x").str(",d").u64(0).b, false, false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TOSCMessage> p(osctest::makePacket(c.bytes));
        TOSCPacketReader r;
        ASSERT_TRUE(r.nextMessage(*p)) << c.lie;
        // Copied before the first read, so that both attempts start at the same argument whatever
        // the first one does to r.
        TOSCPacketReader r2 = r;
        double v;
        const char* s;
        size_t n;
        EXPECT_EQ(r.tryReadNumber(v), c.number) << c.lie;
        EXPECT_EQ(r2.tryReadString(s, n), c.string) << c.lie;
        // The throwing read has to agree with the trying one. It throws for the good string as
        // well: a string is no number, and none follows it.
        if (!c.number) {
            TOSCPacketReader r3 = r2;
            EXPECT_THROW(r3.readNumber(), OSC::TParseError) << c.lie;
        }
    }
}

TEST(OscScheduler, OrdersByTagAndDropsBeyondRoom)
{
    TOSCScheduler s(512);
    auto packet = [](uint64_t tag) {
        return osctest::makePacket(Bytes().bundle(tag).element(bpmMessage(float(tag))).b);
    };
    // Pushed out of order. popDue(limit) returns the earliest tag not above the limit, or null: 9
    // gets nothing, 10 gets tag 10, and 29 gets nothing because 30 is next.
    for (uint64_t tag : {50u, 10u, 30u})
        ASSERT_TRUE(s.push(packet(tag)));
    EXPECT_EQ(s.popDue(9), nullptr);
    std::unique_ptr<TOSCMessage> first(s.popDue(10)); // limit equal to the tag
    ASSERT_TRUE(first);
    EXPECT_EQ(first->timeTag(), 10u);
    EXPECT_EQ(s.popDue(29), nullptr);
    // Declarators are initialised left to right, so a gets the earlier packet.
    std::unique_ptr<TOSCMessage> a(s.popDue(100)), b(s.popDue(100));
    EXPECT_EQ(a->timeTag(), 30u);
    EXPECT_EQ(b->timeTag(), 50u);
    EXPECT_EQ(s.popDue(~0ull), nullptr);

    // The queue is empty again here, so 512 packets fit. The next one is refused although its tag
    // 1 would be the earliest: a full queue evicts nothing.
    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE(s.push(packet(1000)));
    EXPECT_FALSE(s.push(packet(1))); // the 513th is dropped (and freed: ASan)
    EXPECT_EQ(s.size(), 512);
    EXPECT_EQ(s.dropped(), 1u);
}

TEST(OscScheduler, EqualTagsLeaveInArrivalOrder)
{
    TOSCScheduler s(64);
    // The tempo carries the arrival number, since equal tags cannot tell the packets apart.
    // Ordering by tag alone would not settle which of them leaves first.
    for (int i = 0; i < 40; ++i)
        s.push(osctest::makePacket(Bytes().bundle(7).element(bpmMessage(float(i))).b));
    for (int i = 0; i < 40; ++i) {
        std::unique_ptr<TOSCMessage> m(s.popDue(7));
        ASSERT_TRUE(m);
        TOSCPacketReader r;
        ASSERT_TRUE(r.nextMessage(*m));
        EXPECT_EQ(r.readNumber(), double(i));
    }
}

TEST(OscScheduler, FarFutureTagsAreDueNow)
{
    // Foreign peers stamp tags on another clock (NTP seconds since 1900): far
    // beyond ours. They must not wait for ever, nor fill the queue.
    TOSCScheduler s(512);
    const uint64_t now = 100 * OSC::kTagOneSecond;
    const uint64_t ntp = 0xEEC7CAFD00000000ull;
    // Passing now lets push see how far ahead the tag lies. 88 of the 600 find no room, so the
    // result of push is not checked.
    for (int i = 0; i < 600; ++i)
        s.push(osctest::makePacket(Bytes().bundle(ntp).element(bpmMessage(1)).b), now);
    int popped = 0;
    while (std::unique_ptr<TOSCMessage> m{s.popDue(now)})
        ++popped;
    EXPECT_EQ(popped, 512);
    // Within 60 s it still waits for its time.
    s.push(osctest::makePacket(Bytes().bundle(now + 30 * OSC::kTagOneSecond).element(bpmMessage(1)).b), now);
    EXPECT_EQ(s.popDue(now), nullptr);
    std::unique_ptr<TOSCMessage> later(s.popDue(now + 30 * OSC::kTagOneSecond));
    EXPECT_TRUE(later);
    // Queued earlier while the clock stood elsewhere: still released.
    s.push(osctest::makePacket(Bytes().bundle(ntp).element(bpmMessage(1)).b));
    std::unique_ptr<TOSCMessage> stale(s.popDue(now));
    EXPECT_TRUE(stale);
}
