/*
 * Builds sound file images and sample buffers in memory from test layouts. Small big-endian
 * writers fill length-prefixed chunks, which are nested in containers. writeQlx2 assembles a whole
 * file this way, passing the samples through the adaptive bit encoder unless ready-made data is
 * given. The AIFF route instead runs the external sox program and then appends chunks to its
 * result, so the FORM header must exist before anything is appended. The generators use fixed
 * formulas or seeds, so repeated runs give the same samples.
 */
#include "loopslice/LoopFixtures.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fixtures {

void putBE16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void putBE32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

void putString(Bytes& b, const std::string& s)
{
    putBE32(b, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// The lead byte is fixed at 0xBC and a zero byte closes the record, making five bytes in all.
void putVersion(Bytes& b, int major, int minor, int bugFix)
{
    b.push_back(0xBC);
    b.push_back(uint8_t(major));
    b.push_back(uint8_t(minor));
    b.push_back(uint8_t(bugFix));
    b.push_back(0);
}

// The size field holds the unpadded length; the extra zero byte only keeps the next chunk on an
// even offset. Slice data of 11 bytes is stored with size 11 but occupies 8 + 12 = 20 bytes. The
// code must be four characters, as its length is not checked.
Bytes chunk(const std::string& code, const Bytes& data)
{
    Bytes b(code.begin(), code.end());
    putBE32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1)
        b.push_back(0);
    return b;
}

// The size includes the four type characters, so an empty container has size 4. No padding is
// needed because children made by chunk or cat already have even length.
Bytes cat(const std::string& type, const Bytes& children)
{
    Bytes b{'C', 'A', 'T', ' '};
    putBE32(b, uint32_t(children.size() + 4));
    b.insert(b.end(), type.begin(), type.end());
    b.insert(b.end(), children.begin(), children.end());
    return b;
}

// Rounds up to whole 32-bit words, as QpacEncoder::finish does, so 33 characters give 8 bytes. The
// first character lands in the top bit of the first byte.
Bytes bitsToBytes(const std::string& bits)
{
    Bytes out((bits.size() + 31) / 32 * 4, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

void QpacEncoder::bit(uint32_t b)
{
    bits(b, 1);
}

// Sends the low k bits, highest first; k = 0 sends nothing. A full word is moved out at once, so
// accBits_ stays below 32 between calls.
void QpacEncoder::bits(uint32_t value, int k)
{
    for (int i = k - 1; i >= 0; --i) {
        acc_ = (acc_ << 1) | ((value >> i) & 1);
        if (++accBits_ == 32) {
            words_.push_back(uint32_t(acc_));
            acc_ = 0;
            accBits_ = 0;
        }
    }
}

Bytes QpacEncoder::finish()
{
    // Left-aligns the leftover bits and fills with zeros: 001110 becomes the word 0x38000000. When
    // the stream ends exactly on a word, no extra word is added.
    if (accBits_ > 0)
        words_.push_back(uint32_t(acc_ << (32 - accBits_)));
    Bytes out;
    for (uint32_t w : words_)
        putBE32(out, w);
    words_.clear();
    acc_ = 0;
    accBits_ = 0;
    // Resetting both predictor states lets one encoder object be reused without the previous
    // stream affecting the next.
    st_[0] = State();
    st_[1] = State();
    return out;
}

// Codes the target as whichever difference of order 0 to 4 has recently been smallest. The order
// and step size are read before the state is updated, so a decoder repeating the same updates can
// make the same choices.
void QpacEncoder::encodeValue(State& s, int32_t target)
{
    int p = 0;
    for (int j = 1; j < 5; ++j)
        if (s.a[j] < s.a[p])
            p = j;
    // The average settles near 32 times the typical magnitude, so c is about three quarters of
    // that magnitude. A zero c would make the loop below endless. An average of 31 still gives (3
    // * 31 + 36) >> 7 = 1, and the decay cannot take it from there to below 31.
    uint32_t c = (3u * s.a[p] + 36u) >> 7;
    uint32_t n[5];
    // Each further entry is the next higher backward difference: target 14 with v starting 10, 2
    // gives 14, 4, 2. Unsigned arithmetic keeps wraparound well defined.
    n[0] = uint32_t(target);
    for (int j = 1; j < 5; ++j)
        n[j] = n[j - 1] - uint32_t(s.v[j - 1]);
    const uint32_t e = n[p];
    // Folds the sign into the low bit: 4 stays 4 and -4 becomes 3. This is reversible only for
    // even differences, which is why callers double their samples.
    const uint32_t u = int32_t(e) >= 0 ? e : ~e;
    uint32_t q = 0;
    int run = 7;
    // Each zero bit skips c values, and c quadruples after every seven zeros so that large jumps
    // stay short. With u = 13 and c = 5, two zeros leave a remainder of 3.
    while (u - q >= c) {
        q += c;
        bit(0);
        if (--run == 0) {
            run = 7;
            c *= 4;
        }
    }
    bit(1);
    const uint32_t r = u - q;
    const int width = 32 - std::countl_zero(c);
    // Needs 64 bits because c can have its top bit set, making width 32.
    const uint64_t b = uint64_t(1) << width;
    // The first cut remainders take one bit less than the others. For c = 5, width and cut are
    // both 3, so 0 to 2 take two bits, while 3 becomes rr = 6 and is sent as 11, then 0.
    const uint64_t cut = b - c;
    if (r < cut) {
        bits(r, width - 1);
    } else {
        const uint64_t rr = r + cut;
        bits(uint32_t(rr >> 1), width - 1);
        bit(uint32_t(rr & 1));
    }
    // All five orders are updated, not just the chosen one, so their averages stay comparable for
    // the next choice.
    for (int j = 0; j < 5; ++j) {
        s.v[j] = int32_t(n[j]);
        const uint32_t mag = s.v[j] >= 0 ? n[j] : ~n[j];
        s.a[j] = s.a[j] + mag - (s.a[j] >> 5);
    }
}

Bytes QpacEncoder::encodeMono(const std::vector<int16_t>& samples)
{
    for (int16_t x : samples)
        encodeValue(st_[0], 2 * int32_t(x));
    return finish();
}

// Codes left, then right minus left, each with its own state: 100 and 90 become 200 and -20. A
// trailing unpaired sample is dropped.
Bytes QpacEncoder::encodeStereo(const std::vector<int16_t>& frames)
{
    for (size_t i = 0; i + 1 < frames.size(); i += 2) {
        encodeValue(st_[0], 2 * int32_t(frames[i]));
        encodeValue(st_[1], 2 * (int32_t(frames[i + 1]) - int32_t(frames[i])));
    }
    return finish();
}

// Optional layout fields replace computed values, so a file can state counts or lengths that
// disagree with its contents. Omitting a container also drops its children.
Bytes writeQlx2(const Qlx2Layout& s)
{
    auto keep = [&](const char* code) { return s.omit.count(code) == 0; };
    Bytes body;
    {
        Bytes d;
        putBE32(d, s.magic);
        // Taken from the layout instead of calling putVersion, whose lead byte cannot be varied.
        d.push_back(s.versionMark);
        d.push_back(uint8_t(s.version[0]));
        d.push_back(uint8_t(s.version[1]));
        d.push_back(uint8_t(s.version[2]));
        d.push_back(0);
        for (int i = 0; i < 16; ++i)
            d.push_back(s.reservedNonZero && i == 7 ? 1 : 0);
        putString(d, "loop");
        if (keep("HEAD")) {
            const Bytes c = chunk("HEAD", d);
            body.insert(body.end(), c.begin(), c.end());
        }
    }
    auto add = [&](const Bytes& c) { body.insert(body.end(), c.begin(), c.end()); };
    if (s.withCreator && keep("CREI")) {
        Bytes d;
        for (const std::string& str : s.creator)
            putString(d, str);
        add(chunk("CREI", d));
    }
    if (keep("GLOB")) {
        Bytes d;
        putBE32(d, s.globSliceCount.value_or(uint32_t(s.slices.size())));
        putBE16(d, s.bars);
        d.push_back(s.beats);
        d.push_back(s.numerator);
        d.push_back(s.denominator);
        d.push_back(s.sensitivity);
        putBE16(d, s.gate);
        putBE16(d, s.gain);
        putBE16(d, uint16_t(s.pitch));
        putBE32(d, s.tempo);
        d.push_back(s.sliceExport);
        d.push_back(s.sequencerFlag);
        add(chunk("GLOB", d));
    }
    if (keep("DVNO")) {
        Bytes d;
        putVersion(d, s.dvnoVersion[0], s.dvnoVersion[1], s.dvnoVersion[2]);
        d.push_back(s.sequencerMode);
        d.push_back(s.secondFlag);
        putBE32(d, s.unusedCount);
        putBE32(d, s.slicesInLoop.value_or(uint32_t(s.slices.size())));
        add(chunk("DVNO", d));
    }
    if (keep("SLCL")) {
        Bytes kids;
        for (const Qlx2Slice& sl : s.slices) {
            Bytes d;
            putBE32(d, sl.position);
            putBE32(d, sl.length);
            putBE16(d, uint16_t(sl.level));
            d.push_back(sl.flags);
            const Bytes c = chunk("SLCE", d);
            kids.insert(kids.end(), c.begin(), c.end());
        }
        if (s.nestedContainerInSlices) {
            const Bytes c = cat("SLCE", {});
            kids.insert(kids.end(), c.begin(), c.end());
        }
        if (s.foreignChunkInSlices) {
            const Bytes c = chunk("NOTE", Bytes{1, 2});
            kids.insert(kids.end(), c.begin(), c.end());
        }
        add(cat("SLCL", kids));
    }
    if (keep("DEVL")) {
        Bytes kids;
        auto addKid = [&](const Bytes& c) { kids.insert(kids.end(), c.begin(), c.end()); };
        if (keep("TRSH")) {
            Bytes d{uint8_t(s.trshOn)};
            for (int16_t v : s.trsh)
                putBE16(d, uint16_t(v));
            addKid(chunk("TRSH", d));
        }
        if (keep("EQ  ")) {
            Bytes d{uint8_t(s.eqOn)};
            for (int16_t v : s.eq)
                putBE16(d, uint16_t(v));
            addKid(chunk("EQ  ", d));
        }
        if (keep("COMP")) {
            Bytes d{uint8_t(s.compOn)};
            for (int16_t v : s.comp)
                putBE16(d, uint16_t(v));
            addKid(chunk("COMP", d));
        }
        add(cat("DEVL", kids));
    }
    const uint32_t frames = uint32_t(s.samples.size() / std::max<size_t>(s.channels, 1));
    if (keep("SINF")) {
        Bytes d{s.channels, s.depthCode};
        putBE32(d, s.rate);
        putBE32(d, s.length.value_or(frames));
        putBE32(d, s.loopStart.value_or(0));
        // Falls back to the overridden length before the real frame count, so changing the length
        // alone also moves the loop end.
        putBE32(d, s.loopEnd.value_or(s.length.value_or(frames)));
        add(chunk("SINF", d));
    }
    if (keep("SDAT")) {
        Bytes d;
        if (s.sdat) {
            d = *s.sdat;
        } else {
            QpacEncoder enc;
            d = s.channels == 2 ? enc.encodeStereo(s.samples) : enc.encodeMono(s.samples);
        }
        add(chunk("SDAT", d));
    }
    return cat("QLX2", body);
}

std::vector<int16_t> silence(size_t n)
{
    return std::vector<int16_t>(n, 0);
}

std::vector<int16_t> noise(size_t n, uint32_t seed)
{
    std::vector<int16_t> v(n);
    // A zero state would stay zero forever under these shifts and XORs.
    uint32_t x = seed ? seed : 1;
    for (auto& s : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = int16_t(x & 0xFFFF);
    }
    return v;
}

std::vector<int16_t> sineMix(size_t n, uint32_t rate)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        // The amplitudes add up to 19000, so the sum fits in 16 bits.
        v[i] = int16_t(std::lround(9000 * std::sin(2 * M_PI * 220 * t) + 7000 * std::sin(2 * M_PI * 1375 * t)
            + 3000 * std::sin(2 * M_PI * 5100 * t)));
    }
    return v;
}

// The period must be at least 2, since its half is a divisor. An odd period is shortened: 5
// repeats every 4 samples.
std::vector<int16_t> square(size_t n, int period)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (i / size_t(period / 2)) % 2 ? int16_t(-32768) : int16_t(32767);
    return v;
}

// Makes noise bursts that restart at each slice and fade to about e^-6 by its end, with one
// envelope shared by all channels. sliceEvery must be positive.
Qlx2Layout makeLoop(int channels, int32_t frames, int32_t sliceEvery, uint32_t rate)
{
    Qlx2Layout s;
    s.channels = uint8_t(channels);
    s.rate = rate;
    s.samples.resize(size_t(frames) * channels);
    const std::vector<int16_t> n = noise(size_t(frames) * channels, 1234);
    for (int32_t f = 0; f < frames; ++f) {
        const double env = std::exp(-double(f % sliceEvery) / (sliceEvery / 6.0));
        for (int c = 0; c < channels; ++c)
            s.samples[size_t(f) * channels + c] = int16_t(n[size_t(f) * channels + c] * env * 0.7);
    }
    for (int32_t p = 0; p < frames; p += sliceEvery)
        s.slices.push_back({uint32_t(p), uint32_t(sliceEvery), 20000, 0});
    s.bars = 1;
    // Thousandths of a beat per minute, taking the loop as four beats: 88200 frames at 44100 last
    // 2 seconds and give 120000.
    s.tempo = uint32_t(std::clamp(4.0 * 60.0 / (double(frames) / rate) * 1000.0, 20000.0, 450000.0));
    return s;
}

// A file that cannot be opened yields an empty result, which soxAiff catches through its size
// check.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes soxAiff(const std::vector<int16_t>& samples, uint32_t rate, int channels, int bits)
{
    char raw[] = "/tmp/qlx-fixture-XXXXXX";
    const int fd = mkstemp(raw);
    if (fd < 0)
        throw std::runtime_error("mkstemp");
    Bytes le;
    for (int16_t s : samples) {
        le.push_back(uint8_t(s));
        le.push_back(uint8_t(uint16_t(s) >> 8));
    }
    if (!le.empty() && write(fd, le.data(), le.size()) != ssize_t(le.size()))
        throw std::runtime_error("write");
    close(fd);
    const std::string out = std::string(raw) + ".aiff";
    const std::string cmd = "sox -t raw -r " + std::to_string(rate) + " -e signed -b 16 -c "
        + std::to_string(channels) + " -L " + raw + " -b " + std::to_string(bits) + " " + out
        + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    Bytes result = readFile(out);
    // Both files are removed before the check, so a failed conversion leaves neither behind.
    unlink(raw);
    unlink(out.c_str());
    if (rc != 0 || result.size() < 12)
        throw std::runtime_error("sox failed: " + cmd);
    return result;
}

// Rewrites the outer size, which excludes its own 8 header bytes: a 100-byte form given 11 data
// bytes grows to 120 and stores 112.
void appendChunk(Bytes& form, const std::string& code, const Bytes& data)
{
    const Bytes c = chunk(code, data);
    form.insert(form.end(), c.begin(), c.end());
    const uint32_t size = uint32_t(form.size() - 8);
    form[4] = uint8_t(size >> 24);
    form[5] = uint8_t(size >> 16);
    form[6] = uint8_t(size >> 8);
    form[7] = uint8_t(size);
}

// The INST loop refers to its ends by marker ids 1 and 2, so these must match the ids written to
// MARK.
void appendLoop(Bytes& form, int32_t start, int32_t end, int playMode)
{
    Bytes mark;
    putBE16(mark, 2);
    putBE16(mark, 1);
    putBE32(mark, uint32_t(start));
    mark.push_back(0); // empty name, padded
    mark.push_back(0);
    putBE16(mark, 2);
    putBE32(mark, uint32_t(end));
    mark.push_back(1);
    mark.push_back('e');
    appendChunk(form, "MARK", mark);
    Bytes inst{60, 0, 0, 127, 1, 127};
    putBE16(inst, 0);
    putBE16(inst, uint32_t(playMode));
    putBE16(inst, 1);
    putBE16(inst, 2);
    putBE16(inst, 0);
    putBE16(inst, 0);
    putBE16(inst, 0);
    appendChunk(form, "INST", inst);
}

Bytes appl(const std::string& signature, const Bytes& payload)
{
    Bytes b(signature.begin(), signature.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes qlx1Payload(uint32_t loopTicks, const std::vector<Qlx1Entry>& entries, uint32_t tempo,
    std::optional<uint16_t> storedCount, int versionMajor)
{
    Bytes p;
    putBE32(p, 0xD1D1D1DA);
    p.push_back(uint8_t(versionMajor));
    p.push_back(0);
    putBE32(p, loopTicks);
    putBE16(p, storedCount.value_or(uint16_t(entries.size())));
    putBE32(p, tempo);
    // Zero fill puts the first entry at offset 1016 whatever the header holds; each entry takes 12
    // bytes.
    p.resize(1016, 0);
    for (const Qlx1Entry& e : entries) {
        putBE32(p, e.source);
        putBE32(p, e.frames);
        putBE32(p, e.position);
    }
    return p;
}

Bytes rendivoPayload(const RendivoLayout& s)
{
    Bytes p;
    putBE32(p, 0xD1DADED0);
    p.push_back(uint8_t(s.versionMajor));
    p.push_back(uint8_t(s.versionMinor));
    p.push_back(s.numerator);
    p.push_back(s.denominator);
    p.push_back(uint8_t(s.bars & 0xFF));
    p.push_back(s.beats);
    putBE32(p, s.tempo);
    p.push_back(0);
    p.push_back(s.sliceExport);
    p.push_back(s.sequencerFlag);
    p.push_back(s.useStoredTempo);
    putBE16(p, s.transient);
    putBE16(p, s.sensitivity10);
    // High byte of bars, stored apart from the low byte: 300 puts 0x2C at offset 8 and 0x01 here
    // at 22.
    p.push_back(uint8_t(s.bars >> 8));
    p.resize(158, 0);
    putBE16(p, s.storedCount.value_or(uint16_t(s.entries.size())));
    for (const RendivoEntry& e : s.entries) {
        // The flag takes the top bit and the type the lower seven, so type 3 with the flag set
        // gives 0x83.
        p.push_back(uint8_t((e.flag ? 0x80 : 0) | (e.typeCode & 0x7F)));
        putBE32(p, e.position);
        p.push_back(0);
        putBE16(p, e.level);
    }
    return p;
}

} // namespace fixtures
