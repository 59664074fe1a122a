/*
 * Collects slice entries from the application chunk signed "QLX " in an AIFF file. The path form
 * opens the file and hands it to the open-file form, which walks the APPL chunks, loads the signed
 * one whole and decodes its big-endian records. Each failure returns -1 before anything is
 * appended, so the caller's list is then unchanged; on 0 the entries follow whatever the list
 * already held.
 */
#include "Engine/Samples/AiffLoopSlices.h"

#include "Engine/Base/File.h"
#include "gp/ByteOrder.h"

#include <memory>
#include <vector>

namespace zorvik {

namespace {

constexpr std::size_t kCountOffset = 11;
constexpr std::size_t kFirstRecord = 1020;
constexpr std::size_t kRecordBytes = 12;

std::int32_t be32(const unsigned char* p)
{
    return static_cast<std::int32_t>(bytes::loadBE32(p));
}

} // namespace

int readQlxAiffData(
    const SampleData& sample, ChainedList<QlxAiffSliceEntry>& entries, const LocationPath& path)
{
    DiskFile file;
    if (file.open(path, false, false, false) != kFileOk)
        return -1;
    return readQlxAiffData(sample, entries, file);
}

int readQlxAiffData(const SampleData& sample, ChainedList<QlxAiffSliceEntry>& entries, File& file)
{
    if (file.seek(0, false) != kFileOk)
        return -1;
    ChunkInfo form;
    form.id = fourCC("FORM");
    form.formType = fourCC("AIFF");
    if (!file.findForm(form, true, 2))
        return -1;
    // The form's size counts its type; its chunks start at the data position.
    ChunkInfo body = form;
    body.size -= 4;
    // Application chunks one after another until the one signed "QLX ". The
    // plain walk (no signature read) also steps over chunks shorter than a
    // signature.
    ChunkInfo appl;
    ChunkInfo rest = body;
    const std::int64_t end = body.position + body.size;
    for (;;) {
        appl = ChunkInfo{};
        appl.id = fourCC("APPL");
        // The check against the file's size also bounds the buffer allocated below, and the
        // minimum of 4 keeps the later subtraction from going negative.
        if (!file.findChunk(appl, rest, true, false, 2) || appl.size < 4
            || appl.position + appl.size > file.size())
            return -1;
        unsigned char signature[4];
        if (file.read(signature, 4) != 4)
            return -1;
        if (be32(signature) == static_cast<std::int32_t>(fourCC("QLX ")))
            break;
        // Chunks are padded to even length: a 7-byte payload advances by 8.
        const std::int64_t next = appl.position + appl.size + (appl.size & 1);
        if (next >= end)
            return -1;
        rest.position = next;
        rest.size = static_cast<std::int32_t>(end - next);
    }
    appl.position += 4;
    appl.size -= 4;
    std::vector<unsigned char> data(static_cast<std::size_t>(appl.size));
    if (file.seek(appl.position, false) != kFileOk
        || (!data.empty() && file.read(data.data(), data.size()) != data.size()))
        return -1;

    const std::int32_t frames = sample.frames;
    const unsigned count = data.size() > kCountOffset ? data[kCountOffset] : 0;
    std::int32_t prev = 0;
    std::int32_t last = 0;
    // A record must fit whole, so the first needs 1032 bytes of data, whatever the count byte
    // says.
    for (std::size_t k = 0; k < count && kFirstRecord + kRecordBytes * (k + 1) <= data.size(); ++k) {
        const unsigned char* r = data.data() + kFirstRecord + kRecordBytes * k;
        auto entry = std::make_unique<QlxAiffSliceEntry>();
        entry->length = be32(r);
        entry->second = be32(r + 4);
        entry->boundary = prev;
        const std::int32_t w2 = be32(r + 8);
        prev = w2;
        // A boundary comes from the preceding record's third word, and a zero word puts its own
        // record at the sample's end. With 1000 frames, third words 400, 700, 0 give boundaries 0,
        // 400, 1000.
        if (w2 == 0)
            entry->boundary = frames;
        last = entry->boundary;
        if (entry->boundary > frames)
            break;
        entries.append(entry.release());
    }
    // Without records this adds a single entry at the sample's end, provided the sample has
    // frames.
    if (last < frames)
        entries.append(new QlxAiffSliceEntry{0, 0, frames});
    return 0;
}

} // namespace zorvik
