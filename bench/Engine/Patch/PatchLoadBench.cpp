// Patch text scanning and parsing of a large instrument, beside its
// references in the same run: counting line feeds with memchr (the least any
// pass over the text costs) and zlib's inflate of the same body (the floor of
// a whole-file load).
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Patch/PatchLoader.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zorvik;

namespace {

// Builds the patch text in memory, so the benchmarks need no file on disk. Each group adds 24
// parameters plus its module elements. With the 4096 groups that text() asks for, the groups alone
// hold 4096 * 24 = 98,304 name/value pairs.
std::string bigProgram(int groups)
{
    std::string g;
    std::string out
        = "<?xml version=\"1.0\"?>\n<VmSS_Program index=\"0\" name=\"Big\" version=\"0.60\">\n"
          "  <Parameters>\n    <V name=\"volume\" value=\"0.8\"/>\n  </Parameters>\n"
          "  <Polyphony>\n    <VoiceGroup index=\"0\" version=\"0.1\">\n      <V name=\"v\" value=\"16\"/>\n"
          "    </VoiceGroup>\n  </Polyphony>\n  <FXDelay version=\"0.1\"/>\n  <FXChorus version=\"0.1\"/>\n"
          "  <FXFlanger version=\"0.1\"/>\n  <FXPhaser version=\"0.1\"/>\n  <FXReverb version=\"0.1\"/>\n"
          "  <Groups>\n";
    for (int i = 0; i < groups; ++i) {
        out += "    <VmSS_Group index=\"" + std::to_string(i) + "\" name=\"Group " + std::to_string(i)
            + "\" version=\"0.60\">\n      <Parameters>\n";
        // The value has 24 digits after the point, more than a float can hold, so reading each
        // number has a long run of digits to get through.
        for (int v = 0; v < 24; ++v)
            out += "        <V name=\"param" + std::to_string(v)
                + "\" value=\"0.123456789012345678901234\"/>\n";
        out += "      </Parameters>\n      <PlayPosOffset version=\"0.1\"/>\n      <LoopOffset "
               "version=\"0.1\"/>\n"
               "      <SendLevels version=\"0.1\"/>\n      <Grain version=\"0.1\"/>\n      <Filter "
               "version=\"0.1\"/>\n"
               "      <FXCompressor version=\"0.1\"/>\n      <FXLoFi version=\"0.1\"/>\n      <FXShaper "
               "version=\"0.1\"/>\n"
               "      <FXStereo version=\"0.1\"/>\n      <FXDistortion version=\"0.1\"/>\n      "
               "<IntModulators/>\n"
               "      <ExtModulators/>\n    </VmSS_Group>\n";
    }
    out += "  </Groups>\n  <Zones/>\n</VmSS_Program>\n";
    return out;
}

// The text is built on the first call and shared from then on. The benchmarks reach it before
// their timed loops, directly or through file(), so building it is not measured.
const std::string& text()
{
    static const std::string t = bigProgram(4096);
    return t;
}

// Lays out a patch file in memory: the header first, then the zlib stream from byte 36.
// BM_ReferenceInflate skips the same 36 bytes, so the two must change together.
std::vector<unsigned char> file()
{
    const std::string& t = text();
    // compressBound() gives the worst-case size. compress() takes it as the capacity and
    // overwrites it with the length really written, which the resize below uses to trim the
    // buffer.
    uLongf size = compressBound(t.size());
    std::vector<unsigned char> out(36 + size);
    PatchFileHeader h = PatchFileHeader::forWriting(PatchKind::Instrument, 0x70, 1, 0, 0);
    unsigned char head[PatchFileHeader::kSize];
    h.toBytes(head);
    std::memcpy(out.data(), head, sizeof head);
    compress(out.data() + 36, &size, reinterpret_cast<const Bytef*>(t.data()), t.size());
    out.resize(36 + size);
    return out;
}

// Does as little as possible with each element, so the timings show the loader and not its
// receiver. An element without values adds nothing.
struct CountingHandler : PatchElementHandler {
    std::size_t pairs = 0;
    void moduleElement(const PatchModuleElement& e) override
    {
        pairs += e.values != nullptr ? e.values->size() : 0;
    }
};

void BM_ParseText(benchmark::State& state)
{
    const std::string& t = text();
    CountingHandler handler;
    for (auto _ : state) {
        // A new loader per iteration keeps one pass from profiting from the last; its construction
        // and destruction are timed too.
        PatchLoader loader;
        benchmark::DoNotOptimize(loader.loadPlainText(t, &handler));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * t.size())); // two passes
}
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);

void BM_ReferenceCountLines(benchmark::State& state)
{
    const std::string& t = text();
    for (auto _ : state) {
        std::size_t n = 0;
        // Each hit moves p just past the line feed. The text ends in one, so the last search
        // covers zero bytes, returns null and ends the loop.
        for (const char* p = t.data();
             (p = static_cast<const char*>(std::memchr(p, '\n', t.data() + t.size() - p))); ++p)
            ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ReferenceCountLines)->Unit(benchmark::kMillisecond);

void BM_LoadFile(benchmark::State& state)
{
    createEngineHeap();
    const std::vector<unsigned char> f = file();
    CountingHandler handler;
    for (auto _ : state) {
        PatchLoader loader;
        benchmark::DoNotOptimize(loader.loadPatchData(f.data(), f.size(), PatchKind::Instrument, &handler));
    }
    // The rate counts uncompressed text, not file bytes, and counts it twice as BM_ParseText does,
    // so the figures compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * text().size()));
}
BENCHMARK(BM_LoadFile)->Unit(benchmark::kMillisecond);

void BM_ReferenceInflate(benchmark::State& state)
{
    const std::vector<unsigned char> f = file();
    std::vector<unsigned char> out(text().size());
    for (auto _ : state) {
        // uncompress() reads size as the room available and replaces it with the bytes produced,
        // so it must be set again before each call.
        uLongf size = out.size();
        uncompress(out.data(), &size, f.data() + 36, f.size() - 36);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * text().size())); // as two passes
}
BENCHMARK(BM_ReferenceInflate)->Unit(benchmark::kMillisecond);

} // namespace
