// Location paths in their one-line form, and patch bodies through the
// compressed stream: the two roads every patch, sample reference and setting
// passes through.
#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/LocationPath.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace zorvik;

namespace {

// Times a LocationPath turned into text and back, and a body of 5000 zones written to and read
// from a CompressedMemoryStream. Both path benchmarks start from the same path, and both stream
// benchmarks get their text from composeBody. A stream is opened in memory, filled and closed
// before its data and length are used, whether for a figure or as the source of a reading stream.
LocationPath typicalSamplePath()
{
    LocationPath p;
    p.fromText(String("C:\\Libraries\\Orchestral Strings\\Violins\\Sustain\\vln_sus_C4_mf.wav"), 0);
    return p;
}

void BM_LocationPathSerialize(benchmark::State& state)
{
    const LocationPath p = typicalSamplePath();
    for (auto _ : state) {
        String s = p.serialize();
        benchmark::DoNotOptimize(s.buffer());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("paths");
}
BENCHMARK(BM_LocationPathSerialize);

void BM_LocationPathDeserialize(benchmark::State& state)
{
    // Serialized once ahead of the loop, so that only parsing into a fresh path is timed.
    const String form = typicalSamplePath().serialize();
    for (auto _ : state) {
        LocationPath p;
        benchmark::DoNotOptimize(p.deserialize(form));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("paths");
}
BENCHMARK(BM_LocationPathDeserialize);

// A patch body of about 1 MB of indented lines, as the patch writers produce.
void composeBody(CompressedMemoryStream& s, int zones)
{
    for (int z = 0; z < zones; ++z) {
        // The modulo keeps keys within 0 to 127: zone 130 gets lowKey and highKey 2, while its
        // name still says 130.
        writeXmlLine(s, 2, "<Zone name=\"zone %d\" lowKey=\"%d\" highKey=\"%d\" rootKey=\"%d\">", z, z % 128,
            z % 128, 60);
        writeXmlLine(s, 3, "<Sample path=\"@v001Cd009Librariesf020vln_sus_C4_mf_%05d.wav\"/>", z);
        writeXmlLine(s, 3, "<Value name=\"zoneVolume\" value=\"%.6f\"/>", z * 0.001);
        writeXmlLine(s, 2, "</Zone>");
    }
}

void BM_CompressedWrite(benchmark::State& state)
{
    createEngineHeap();
    std::size_t bytes = 0;
    for (auto _ : state) {
        CompressedMemoryStream s;
        s.openMemory(nullptr, 0, true);
        // The temporary string lives until the call returns, so the pointer to its 36 zero bytes
        // stays valid for the write. The probe further down has no such prefix and can be reopened
        // from its first byte.
        s.writeRaw(std::string(36, '\0').data(), 36);
        composeBody(s, 5000);
        s.close();
        bytes = s.length();
        benchmark::DoNotOptimize(s.data());
    }
    // Throughput in text bytes composed.
    CompressedMemoryStream probe;
    // The stream's length is its compressed size, so the text size is found by composing the same
    // body once more, outside the timing, and counting what comes back out.
    probe.openMemory(nullptr, 0, true);
    composeBody(probe, 5000);
    probe.close();
    CompressedMemoryStream back;
    back.openMemory(probe.data(), probe.length(), false);
    std::size_t text = 0;
    char buf[1024];
    for (std::size_t n; (n = back.read(buf, sizeof buf)) > 0;)
        text += n;
    state.counters["text_bytes"] = static_cast<double>(text);
    state.counters["compressed_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text));
}
BENCHMARK(BM_CompressedWrite)->Unit(benchmark::kMillisecond);

void BM_CompressedRead(benchmark::State& state)
{
    createEngineHeap();
    CompressedMemoryStream w;
    w.openMemory(nullptr, 0, true);
    composeBody(w, 5000);
    w.close();
    std::size_t text = 0;
    for (auto _ : state) {
        CompressedMemoryStream r;
        r.openMemory(w.data(), w.length(), false);
        char buf[1024];
        // Reset for each pass so that it ends as the size of one body; the throughput below
        // multiplies it by the iterations.
        text = 0;
        for (std::size_t n; (n = r.read(buf, sizeof buf)) > 0;)
            text += n;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text));
}
BENCHMARK(BM_CompressedRead)->Unit(benchmark::kMillisecond);

} // namespace
