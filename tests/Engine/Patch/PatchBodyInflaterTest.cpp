// The in-place body inflater against zlib's own reading of the same bytes:
// the same text, read in any pieces, and the same verdict on whether the
// stream is whole, for good, damaged and oddly made bodies.
#include "Engine/Patch/PatchBodyInflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace zorvik;

namespace {

using Bytes = std::vector<unsigned char>;

// zlib's reading: everything it delivers, and whether it reached a checked end.
std::pair<std::string, bool> zlibReads(const Bytes& body)
{
    // Zeroed fields make zlib use its own allocation functions.
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = const_cast<unsigned char*>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    std::string text;
    unsigned char out[4096];
    int r = Z_OK;
    // The loop goes on only while inflate reports Z_OK. A cut stream ends it with Z_BUF_ERROR, as
    // no progress is possible, and damaged data with Z_DATA_ERROR.
    while (r == Z_OK) {
        z.next_out = out;
        z.avail_out = sizeof out;
        r = inflate(&z, Z_NO_FLUSH);
        // Appended before the result is looked at, so text delivered by the failing call counts
        // too. The inflater under test has to deliver that same text.
        text.append(reinterpret_cast<char*>(out), sizeof out - z.avail_out);
    }
    inflateEnd(&z);
    // zlib reports Z_STREAM_END only after the Adler-32 trailer has matched.
    return {text, r == Z_STREAM_END};
}

// Reads the body in requests of the given size and returns the same pair as zlibReads, so the two
// can be compared directly. The size must be above 0, since a read of 0 ends the loop.
std::pair<std::string, bool> inflaterReads(const Bytes& body, std::size_t piece, bool withCheck = true)
{
    PatchBodyInflater in;
    EXPECT_TRUE(in.open(body.data(), body.size(), withCheck));
    std::string text;
    std::vector<char> buf(piece);
    while (const std::size_t n = in.read(buf.data(), buf.size()))
        text.append(buf.data(), n);
    EXPECT_EQ(in.read(buf.data(), buf.size()), 0u) << "reads stay at 0 once stopped";
    return {text, in.complete()};
}

// Makes a zlib body in one call. deflateBound gives the largest size the output can have, so
// Z_FINISH reaches the end at once; the buffer is then cut to the bytes really written.
Bytes deflated(const std::string& text, int windowBits = 15, int level = Z_DEFAULT_COMPRESSION)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, text.size()));
    z.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The zlib header with new CMF/FLG bytes, FCHECK made right unless asked not to.
Bytes withHeader(Bytes b, unsigned cmf, unsigned flg, bool fixCheck = true)
{
    // Header bytes taken as CMF * 256 + FLG must be a multiple of 31. For 0x78 and 0x9C the upper
    // bits 0x80 stay: 120 * 256 + 128 = 30848 leaves 3, so 28 is added and FLG is 0x9C again. The
    // outer modulo turns 31 into 0 when nothing is missing. The mask 0xE0 keeps the dictionary bit
    // 0x20.
    if (fixCheck)
        flg = (flg & 0xE0) | (31 - (cmf * 256 + (flg & 0xE0)) % 31) % 31;
    b[0] = static_cast<unsigned char>(cmf);
    b[1] = static_cast<unsigned char>(flg);
    return b;
}

TEST(PatchBodyInflater, ReadsWhatZlibReads)
{
    std::mt19937 rng(50);
    std::string text;
    // More than 200 KB of text, several times the 32 KB deflate window, so references have to work
    // across its wrap.
    for (int i = 0; i < 6000; ++i)
        text += "        <V name=\"param" + std::to_string(rng() % 97) + "\" value=\""
            + std::to_string(rng() % 1000) + "\"/>\n";
    const Bytes good = deflated(text);
    Bytes flipped = deflated(text, 15, 0); // stored: a flipped text byte leaves a valid stream
    flipped[flipped.size() / 2] ^= 0x04;
    Bytes badCheck = good;
    badCheck.back() ^= 0x01;
    Bytes garbage = good;
    garbage[good.size() / 3] ^= 0xFF;
    Bytes trailing = good;
    trailing.insert(trailing.end(), {'x', 'y', 'z', 0, 1, 2, 3, 4});
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    // whole is the verdict expected from zlib itself. Bytes behind the trailer do not spoil a
    // stream, while a trailer that is short or differs in one bit does.
    struct Case {
        const char* name;
        Bytes body;
        bool whole;
    } const cases[] = {
        {"good", good, true},
        {"small window", deflated(text, 9), true},
        {"empty text", deflated(""), true},
        {"trailing bytes", trailing, true},
        {"flipped text byte", flipped, false},
        {"check value off by one bit", badCheck, false},
        {"damaged deflate data", garbage, false},
        {"cut in half", cut, false},
        {"no trailer", Bytes(good.begin(), good.end() - 4), false},
        {"half a trailer", Bytes(good.begin(), good.end() - 2), false},
        {"empty", {}, false},
        {"one byte", {0x78}, false},
        {"header check wrong", withHeader(good, good[0], good[1] ^ 0x01, false), false},
        {"not deflate", withHeader(good, 0x77, good[1]), false},
        {"window too large", withHeader(good, 0x88, good[1]), false},
        {"preset dictionary", withHeader(good, good[0], good[1] | 0x20), false},
    };
    for (const Case& c : cases) {
        const auto expected = zlibReads(c.body);
        ASSERT_EQ(expected.second, c.whole) << c.name << ": the fixture is what it says";
        // Pieces of one byte stop the inflater at every possible point of the output.
        for (const std::size_t piece :
            {std::size_t{1}, std::size_t{13}, std::size_t{4096}, std::size_t{32768}}) {
            const auto got = inflaterReads(c.body, piece);
            EXPECT_EQ(got.first, expected.first) << c.name << ", pieces of " << piece;
            EXPECT_EQ(got.second, expected.second) << c.name << ", pieces of " << piece;
        }
        // A second reading that skips the check value delivers the same text.
        const auto unchecked = inflaterReads(c.body, 4096, false);
        EXPECT_EQ(unchecked.first, expected.first) << c.name << ", unchecked";
        // Only whole bodies are checked here: without the sum, a changed text byte in a stored
        // block leaves nothing to notice.
        if (c.whole) {
            EXPECT_TRUE(unchecked.second) << c.name << ", unchecked";
        }
    }
}

// 5552 is the number of bytes zlib adds up before it must reduce the sums, as more could overflow
// 32 bits. The lengths lie around that limit and around multiples of 16. The data is 3 * 5552 + 77
// = 16733 bytes long, which is also the last length.
TEST(PatchBodyInflater, CheckValueMatchesZlibAtEveryLengthAndSplit)
{
    std::mt19937 rng(7);
    Bytes data(3 * 5552 + 77);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    Bytes high(data.size(), 0xFF); // the largest sums before each modulo
    for (const Bytes* d : {&data, &high}) {
        static constexpr std::size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 95, 5535,
            5536, 5537, 5551, 5552, 5553, 5552 + 16, 5552 + 48, 11104, 11105, 16733};
        for (const std::size_t n : kLengths) {
            const auto expected = static_cast<std::uint32_t>(adler32(1, d->data(), static_cast<uInt>(n)));
            EXPECT_EQ(patchAdler32(1, d->data(), n), expected) << n;
            const std::size_t split = n / 3;
            // The sum of the first part is the start value for the second, as when a body arrives
            // in pieces: 5552 splits into 1850 and 3702. For lengths 0 and 1 the first part is
            // empty and has to hand back its start value 1.
            EXPECT_EQ(patchAdler32(patchAdler32(1, d->data(), split), d->data() + split, n - split), expected)
                << n << " split at " << split;
        }
    }
}

} // namespace
