/*
 * Turns the 36 stored bytes of a patch header into fields and back, and decides whether they fit
 * the kind the caller expects. checkPatchHeader is the reading path: it copies the bytes,
 * fromBytes loads them as little-endian, and check compares the magic with the pair from
 * patchKindLimits, swapping every field once when neither matches. The writing path runs from
 * forWriting to toBytes, which stores little-endian.
 */
#include "Engine/Patch/PatchFileHeader.h"

#include "gp/ByteOrder.h"

#include <cstring>
#include <initializer_list>

namespace zorvik {

PatchKindLimits patchKindLimits(PatchKind kind)
{
    switch (kind) {
    case PatchKind::Instrument:
        return {0x7fa89012u, 0xb36ee55eu, 0x80};
    case PatchKind::Multi:
        return {0xab85ef01u, 0xa4d6e55au, 0x80};
    case PatchKind::ModulePreset:
        return {0x10874353u, 0x74b5a69bu, 0x50};
    }
    return {0, 0, 0};
}

void PatchFileHeader::swapByteOrder()
{
    // Seven 32-bit and four 16-bit fields make up the 36 bytes; a field added to the header needs
    // a place in one of these two loops.
    for (std::uint32_t* w :
        {&magic, &headerSize, &reserved12, &reserved16, &timeWritten, &sizeShown, &fingerPrint})
        *w = __builtin_bswap32(*w);
    for (std::uint16_t* h : {&formatVersion, &subKind, &fixedValue, &reserved22})
        *h = __builtin_bswap16(*h);
}

PatchFileHeader::CheckResult PatchFileHeader::check(PatchKind kind)
{
    const PatchKindLimits limits = patchKindLimits(kind);
    const auto matches = [&] { return magic == limits.primaryMagic || magic == limits.secondMagic; };
    CheckResult result;
    if (!matches()) {
        // The swap is not undone when the second comparison fails too, so a NotAPatch header comes
        // back with reversed fields and swapped set.
        swapByteOrder();
        result.swapped = true;
        if (!matches()) {
            result.outcome = Check::NotAPatch;
            return result;
        }
    }
    // The limit itself still passes: for an instrument 0x80 is accepted and 0x81 is TooNew, for a
    // module preset 0x50 and 0x51. The version is compared after any swap.
    result.outcome = formatVersion > limits.highestVersion ? Check::TooNew : Check::Accepted;
    return result;
}

PatchFileHeader PatchFileHeader::fromBytes(const unsigned char (&b)[kSize])
{
    PatchFileHeader h;
    h.magic = bytes::loadLE32(b + 0);
    h.headerSize = bytes::loadLE32(b + 4);
    h.formatVersion = bytes::loadLE16(b + 8);
    h.subKind = bytes::loadLE16(b + 10);
    h.reserved12 = bytes::loadLE32(b + 12);
    h.reserved16 = bytes::loadLE32(b + 16);
    h.fixedValue = bytes::loadLE16(b + 20);
    h.reserved22 = bytes::loadLE16(b + 22);
    h.timeWritten = bytes::loadLE32(b + 24);
    h.sizeShown = bytes::loadLE32(b + 28);
    h.fingerPrint = bytes::loadLE32(b + 32);
    return h;
}

void PatchFileHeader::toBytes(unsigned char (&b)[kSize]) const
{
    bytes::storeLE32(b + 0, magic);
    bytes::storeLE32(b + 4, headerSize);
    bytes::storeLE16(b + 8, formatVersion);
    bytes::storeLE16(b + 10, subKind);
    bytes::storeLE32(b + 12, reserved12);
    bytes::storeLE32(b + 16, reserved16);
    bytes::storeLE16(b + 20, fixedValue);
    bytes::storeLE16(b + 22, reserved22);
    bytes::storeLE32(b + 24, timeWritten);
    bytes::storeLE32(b + 28, sizeShown);
    bytes::storeLE32(b + 32, fingerPrint);
}

PatchFileHeader PatchFileHeader::forWriting(PatchKind kind, std::uint16_t version, std::uint16_t subKindValue,
    std::uint32_t time, std::uint32_t print)
{
    PatchFileHeader h;
    // The fields not set here keep their defaults: headerSize 36, fixedValue 17, and sizeShown and
    // the reserved words 0.
    h.magic = patchKindLimits(kind).primaryMagic;
    h.formatVersion = version;
    h.subKind = subKindValue;
    h.timeWritten = time;
    h.fingerPrint = print;
    return h;
}

PatchFileHeader::CheckResult checkPatchHeader(
    const void* data, std::size_t size, PatchKind kind, PatchFileHeader* out)
{
    // The default result is NotAPatch, not swapped; out is left untouched on this path.
    if (data == nullptr || size < PatchFileHeader::kSize)
        return {};
    unsigned char raw[PatchFileHeader::kSize];
    std::memcpy(raw, data, sizeof raw);
    PatchFileHeader h = PatchFileHeader::fromBytes(raw);
    const PatchFileHeader::CheckResult r = h.check(kind);
    // Filled whatever the outcome, and after any swap, so the caller reads the fields in the order
    // that matched.
    if (out != nullptr)
        *out = h;
    return r;
}

} // namespace zorvik
