// The marker side file read from hostile bytes, at offset 0 and behind the
// first byte; whatever is read must write back to the same block and answer
// the searches without leaving the list.
#include "Engine/Analysis/MarkerFile.h"

#include "fuzz/engine_base/MemoryFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zorvik;

namespace {

// Collects what MarkerFile::write sends, appending each block to bytes. It keeps no position: seek
// succeeds without effect and tell stays at 0.
class Sink : public File {
public:
    int open(const LocationPath&, bool, bool, bool, int) override { return kFileRefused; }
    bool isOpen() const override { return true; }
    std::int64_t tell() override { return 0; }
    int seek(std::int64_t, bool) override { return kFileOk; }
    std::int64_t size() override { return 0; }
    void close() override { }
    bool atEnd() override { return true; }
    std::size_t read(void*, std::size_t, int) override { return 0; }
    std::size_t write(const void* buffer, std::size_t count) override
    {
        const auto* p = static_cast<const unsigned char*>(buffer);
        bytes.insert(bytes.end(), p, p + count);
        return count;
    }
    std::vector<unsigned char> bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A function-local static, so the engine heap is created once, at the first input, and serves
    // all later ones.
    static const bool heap = createEngineHeap() == 0;
    (void)heap;
    for (std::int64_t offset : {std::int64_t{0}, std::int64_t{1}}) {
        fuzz::MemoryFile f(data, size);
        MarkerList list;
        const int r = MarkerFile::read(list, f, offset);
        // A failed read must leave the list unallocated.
        if (r != MarkerFile::kOk) {
            if (list.isAllocated())
                std::abort();
            continue;
        }
        const std::int32_t n = list.count();
        // The count must fit the bytes behind the offset, at 16 for the header and 8 per marker.
        // With 40 bytes, offset 0 allows 3 markers and offset 1 only 2. The 64-bit sums keep a
        // huge count from overflowing.
        if (16 + 8 * static_cast<std::int64_t>(n) > static_cast<std::int64_t>(size) - offset)
            std::abort();
        Sink out;
        if (MarkerFile::write(list, out) != MarkerFile::kOk
            || out.bytes.size() != 16 + 8 * static_cast<std::size_t>(n))
            std::abort();
        // Probes positions at the start, before it and far beyond, up to the largest 32-bit value.
        for (std::int32_t p : {0, 1, -1, 1000, 0x7FFFFFFF}) {
            for (std::uint8_t mode = 0; mode < 3; ++mode) {
                const std::int32_t i = list.findNearest(p, mode);
                const std::int32_t j = list.findNearestIndex(p, i, mode);
                // An empty list has no valid index, so both searches still run on it but their
                // answers are not judged.
                if (n > 0 && (i < 0 || i >= n || j < 0 || j >= n))
                    std::abort();
            }
        }
    }
    return 0;
}
