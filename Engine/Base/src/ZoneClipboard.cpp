/*
 * Carries zones over the system clipboard as one block of bytes with a fixed little-endian layout.
 * On the way out, addZone collects records and marker groups, encode lays them out and copy hands
 * the block to the clipboard. On the way in, paste fetches a block, decode checks it and fills the
 * same two lists, and zoneAt reads single zones from them. The block is a record count, the
 * records, a pair count and the pairs.
 */
#include "Engine/Base/ZoneClipboard.h"

#include "gp/ByteOrder.h"

#include <cstring>
#include <set>

namespace zorvik {

namespace {

// Where the fields of a zone record lie (the location text fills the first
// kLocationSize bytes; then ten 16-bit key and velocity words, three floats,
// the frame count and eight loop records).
constexpr std::size_t kSampleStartAt = ZoneRecord::kLocationSize; // 320
// Each offset builds on the one before, so a field that changes size moves all that follow it; the
// ten words, for instance, take 20 bytes from 328 to 348.
constexpr std::size_t kSampleEndAt = kSampleStartAt + 4;
constexpr std::size_t kWordsAt = kSampleEndAt + 4; // 328
constexpr int kWordCount = 10;
constexpr std::size_t kVolumeAt = kWordsAt + 2 * kWordCount; // 348
constexpr std::size_t kPanAt = kVolumeAt + 4;
constexpr std::size_t kTuneAt = kPanAt + 4;
constexpr std::size_t kFrameCountAt = kTuneAt + 4; // 360
constexpr std::size_t kLoopsAt = kFrameCountAt + 4; // 364
constexpr std::size_t kLoopCount = 8;
// Stops the build when the offsets and the record size no longer agree.
static_assert(kLoopsAt + kLoopCount * ZoneRecord::kLoopSize == ZoneRecord::kSize);
// A marker pair in the block's second part: two 32-bit numbers.
constexpr std::size_t kExtraSize = 8;

// 0 means not registered yet; registerFormat then tries again on the next call.
oslayer::ui::ClipboardFormat g_format = 0;

} // namespace

// Writes field by field at fixed offsets, so neither the padding of the struct nor the byte order
// of the machine reaches the block. The caller provides kSize bytes at out.
void ZoneRecord::encode(unsigned char* out) const
{
    std::memcpy(out, location.data(), kLocationSize);
    bytes::storeLE32(out + kSampleStartAt, static_cast<std::uint32_t>(sampleStart));
    bytes::storeLE32(out + kSampleEndAt, static_cast<std::uint32_t>(sampleEnd));
    // The order of this list is part of the block layout and must match the pointer list in
    // decode.
    const std::int16_t words[kWordCount] = {lowKey, highKey, lowVelocity, highVelocity, rootKey, fadeLowVelo,
        fadeHighVelo, fadeLowKey, fadeHighKey, unused};
    for (int i = 0; i < kWordCount; ++i)
        bytes::storeLE16(out + kWordsAt + 2 * i, static_cast<std::uint16_t>(words[i]));
    bytes::storeLEFloat(out + kVolumeAt, zoneVolume);
    bytes::storeLEFloat(out + kPanAt, zonePan);
    bytes::storeLEFloat(out + kTuneAt, zoneTune);
    bytes::storeLE32(out + kFrameCountAt, static_cast<std::uint32_t>(frameCount));
    for (std::size_t i = 0; i < kLoopCount; ++i)
        std::memcpy(out + kLoopsAt + i * kLoopSize, loops[i].data(), kLoopSize);
}

ZoneRecord ZoneRecord::decode(const unsigned char* in)
{
    ZoneRecord r;
    std::memcpy(r.location.data(), in, kLocationSize);
    // The text must end within its field, whoever wrote the block.
    r.location[kLocationSize - 1] = '\0';
    // The casts keep the bit pattern, so a negative number such as -1 survives the trip through
    // the unsigned store and load.
    r.sampleStart = static_cast<std::int32_t>(bytes::loadLE32(in + kSampleStartAt));
    r.sampleEnd = static_cast<std::int32_t>(bytes::loadLE32(in + kSampleEndAt));
    std::int16_t* words[kWordCount] = {&r.lowKey, &r.highKey, &r.lowVelocity, &r.highVelocity, &r.rootKey,
        &r.fadeLowVelo, &r.fadeHighVelo, &r.fadeLowKey, &r.fadeHighKey, &r.unused};
    for (int i = 0; i < kWordCount; ++i)
        *words[i] = static_cast<std::int16_t>(bytes::loadLE16(in + kWordsAt + 2 * i));
    r.zoneVolume = bytes::loadLEFloat(in + kVolumeAt);
    r.zonePan = bytes::loadLEFloat(in + kPanAt);
    r.zoneTune = bytes::loadLEFloat(in + kTuneAt);
    r.frameCount = static_cast<std::int32_t>(bytes::loadLE32(in + kFrameCountAt));
    for (std::size_t i = 0; i < kLoopCount; ++i)
        std::memcpy(r.loops[i].data(), in + kLoopsAt + i * kLoopSize, kLoopSize);
    return r;
}

std::string ZoneRecord::locationText() const
{
    return std::string(location.data(), strnlen(location.data(), kLocationSize));
}

void ZoneClipboard::registerFormat()
{
    if (!g_format)
        g_format = oslayer::ui::registerClipboardFormat(kFormatName);
}

oslayer::ui::ClipboardFormat ZoneClipboard::format()
{
    registerFormat();
    return g_format;
}

void ZoneClipboard::clear()
{
    m_records.clear();
    m_extras.clear();
}

// Refuses a location that is too long for its field or holds a zero byte, where locationText would
// cut it short. The refusal comes before either list is touched.
bool ZoneClipboard::addZone(const ZoneClipboardFields& z)
{
    if (z.location.size() > ZoneRecord::kMaxLocationLength || z.location.find('\0') != std::string::npos)
        return false;
    ZoneRecord r; // unused bytes stay zero
    std::memcpy(r.location.data(), z.location.data(), z.location.size());
    r.sampleStart = z.sampleStart;
    r.sampleEnd = z.sampleEnd;
    r.lowKey = z.lowKey;
    r.highKey = z.highKey;
    r.lowVelocity = z.lowVelocity;
    r.highVelocity = z.highVelocity;
    r.rootKey = z.rootKey;
    r.fadeLowVelo = z.fadeLowVelo;
    r.fadeHighVelo = z.fadeHighVelo;
    r.fadeLowKey = z.fadeLowKey;
    r.fadeHighKey = z.fadeHighKey;
    r.zoneVolume = z.zoneVolume;
    r.zonePan = z.zonePan;
    r.zoneTune = z.zoneTune;
    r.frameCount = z.frameCount;
    r.loops = z.loops;
    // A group is a head pair of record index and marker count, followed by the markers. It goes in
    // before the record, while m_records.size() is still the index that record will get: the third
    // zone with two markers adds the head {2, 2} and two pairs. A zone with hasMarkers set but no
    // markers still gets a head, so zoneAt can tell the two cases apart.
    if (z.hasMarkers) {
        m_extras.push_back(
            {static_cast<std::int32_t>(m_records.size()), static_cast<std::int32_t>(z.markers.size())});
        m_extras.insert(m_extras.end(), z.markers.begin(), z.markers.end());
    }
    m_records.push_back(r);
    return true;
}

bool ZoneClipboard::zoneAt(std::size_t index, ZoneClipboardFields& out) const
{
    if (index >= m_records.size())
        return false;
    const ZoneRecord& r = m_records[index];
    // Resets out first, so markers from an earlier use don't stay when this zone has none.
    out = ZoneClipboardFields{};
    out.location = r.locationText();
    out.sampleStart = r.sampleStart;
    out.sampleEnd = r.sampleEnd;
    out.lowKey = static_cast<std::uint8_t>(r.lowKey);
    out.highKey = static_cast<std::uint8_t>(r.highKey);
    out.lowVelocity = static_cast<std::uint8_t>(r.lowVelocity);
    out.highVelocity = static_cast<std::uint8_t>(r.highVelocity);
    out.rootKey = static_cast<std::uint8_t>(r.rootKey);
    out.fadeLowVelo = static_cast<std::uint8_t>(r.fadeLowVelo);
    out.fadeHighVelo = static_cast<std::uint8_t>(r.fadeHighVelo);
    out.fadeLowKey = static_cast<std::uint8_t>(r.fadeLowKey);
    out.fadeHighKey = static_cast<std::uint8_t>(r.fadeHighKey);
    out.zoneVolume = r.zoneVolume;
    out.zonePan = r.zonePan;
    out.zoneTune = r.zoneTune;
    out.frameCount = r.frameCount;
    out.loops = r.loops;
    // Groups were checked when the block was read: each spans its count.
    for (std::size_t i = 0; i < m_extras.size();) {
        const ZoneExtra head = m_extras[i];
        const std::size_t count = static_cast<std::size_t>(head.second);
        // A head that names another record is skipped with its markers. With groups of 2 and 1
        // markers, the heads lie at entries 0 and 3.
        if (static_cast<std::size_t>(head.first) == index) {
            out.hasMarkers = true;
            out.markers.assign(m_extras.begin() + static_cast<long>(i) + 1,
                m_extras.begin() + static_cast<long>(i + 1 + count));
            break;
        }
        i += 1 + count;
    }
    return true;
}

std::vector<unsigned char> ZoneClipboard::encode() const
{
    const std::size_t n = m_records.size(), m = m_extras.size();
    // The second count is written even when there are no pairs, because decode requires both
    // headers.
    std::vector<unsigned char> block(2 * kHeaderSize + ZoneRecord::kSize * n + kExtraSize * m, 0);
    unsigned char* p = block.data();
    bytes::storeLE32(p, static_cast<std::uint32_t>(n));
    p += kHeaderSize;
    for (const ZoneRecord& r : m_records) {
        r.encode(p);
        p += ZoneRecord::kSize;
    }
    bytes::storeLE32(p, static_cast<std::uint32_t>(m));
    p += kHeaderSize;
    for (const ZoneExtra& e : m_extras) {
        bytes::storeLE32(p, static_cast<std::uint32_t>(e.first));
        bytes::storeLE32(p + 4, static_cast<std::uint32_t>(e.second));
        p += kExtraSize;
    }
    return block;
}

// Fills the lists from a block, or leaves them empty and returns false when the sizes don't add
// up. Bad marker groups alone don't fail it; the records are still taken.
bool ZoneClipboard::decode(const unsigned char* data, std::size_t size)
{
    clear();
    if (!data || size < 2 * kHeaderSize)
        return false;
    const std::int32_t n = static_cast<std::int32_t>(bytes::loadLE32(data));
    if (n < 0)
        return false;
    // Computed in 64 bits so that a huge n can't wrap around and pass the size check. That check
    // must come before the second count is read, and it also bounds the reserve below by the real
    // size of the block.
    const std::uint64_t recordBytes = std::uint64_t(ZoneRecord::kSize) * std::uint64_t(n);
    if (recordBytes + 2 * kHeaderSize > size)
        return false;
    const unsigned char* second = data + kHeaderSize + recordBytes;
    const std::int32_t m = static_cast<std::int32_t>(bytes::loadLE32(second));
    // The size must match exactly, so a block with bytes left over is refused as well.
    if (m < 0 || recordBytes + 2 * kHeaderSize + kExtraSize * std::uint64_t(m) != size)
        return false;

    // Built in locals and moved over at the end, so the members stay empty if an allocation throws
    // halfway.
    std::vector<ZoneRecord> records;
    std::vector<ZoneExtra> extras;
    records.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        records.push_back(ZoneRecord::decode(data + kHeaderSize + ZoneRecord::kSize * std::size_t(i)));

    // Marker groups: a group that names no record (or one named before) is
    // dropped with its pairs; a count that runs past the entries, or is
    // negative, drops everything from there on.
    const unsigned char* e = second + kHeaderSize;
    std::set<std::int32_t> seen;
    for (std::int64_t i = 0; i < m;) {
        const std::int32_t index = static_cast<std::int32_t>(bytes::loadLE32(e + kExtraSize * i));
        const std::int32_t count = static_cast<std::int32_t>(bytes::loadLE32(e + kExtraSize * i + 4));
        // Behind the head at i there are m - i - 1 entries: with m 5 and i 3 that is one, so a
        // count of 2 ends the loop.
        if (count < 0 || count > m - i - 1)
            break;
        // The range tests come first, so seen holds valid indexes only. Later groups for the same
        // record would be out of reach anyway, as zoneAt stops at the first match.
        const bool keep = index >= 0 && index < n && seen.insert(index).second;
        if (keep) {
            extras.push_back({index, count});
            for (std::int32_t k = 0; k < count; ++k) {
                const unsigned char* pair = e + kExtraSize * (i + 1 + k);
                extras.push_back({static_cast<std::int32_t>(bytes::loadLE32(pair)),
                    static_cast<std::int32_t>(bytes::loadLE32(pair + 4))});
            }
        }
        i += 1 + std::int64_t(count);
    }
    m_records = std::move(records);
    m_extras = std::move(extras);
    return true;
}

// Returns false with the clipboard untouched when no zones were added. The collected zones are
// cleared only after the block was set, so they are still there after a failure.
bool ZoneClipboard::copy(const void* /*owner*/)
{
    if (m_records.empty())
        return false;
    oslayer::ui::ClipboardSession clipboard;
    if (!clipboard.open())
        return false;
    clipboard.empty();
    // The old clipboard contents have been emptied by now, so a failure here doesn't bring them
    // back.
    if (!clipboard.set(format(), encode()))
        return false;
    clear();
    return true;
}

bool ZoneClipboard::paste(const void* /*owner*/)
{
    // Earlier zones go first, so a failed paste leaves no zones rather than old ones.
    clear();
    oslayer::ui::ClipboardSession clipboard;
    if (!clipboard.open())
        return false;
    // format() registers the format when needed, so paste works without an earlier registerFormat
    // or copy.
    const auto block = clipboard.get(format());
    if (!block)
        return false;
    return decode(block->data(), block->size());
}

} // namespace zorvik
