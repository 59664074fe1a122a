/*
 * Loads one wave of a DLS collection into a sample record. The record's own DLS reader is wrapped
 * as a wave source, and a Giga stream opened over it turns the path into a wave index. That index
 * selects the wave whose header fills the record, while the PCM bytes are pulled through the
 * stream by readPcmData. Loops come last, because they are scaled and trimmed by the rate ratio
 * and frame count that loading leaves behind.
 */
#include "Engine/Samples/GigaSampleReader.h"

#include "Engine/Base/SampleStreams.h"

#include <algorithm>

namespace zorvik {

namespace {

// The Giga file stream's view of the DLS reader.
class DlsWaveSource final : public GigaWaveSource {
public:
    explicit DlsWaveSource(DlsReader& reader)
        : m_reader(reader)
    {
    }
    int read(const LocationPath& path) override { return m_reader.read(path); }
    int waveCount() const override
    {
        const DlsCollection* c = m_reader.collection();
        return c ? c->waveCount() : 0;
    }
    const char* waveName(int index) const override
    {
        const DlsCollection* c = m_reader.collection();
        const DlsWave* w = c ? c->wave(index) : nullptr;
        return w ? w->name.c_str() : nullptr;
    }
    bool decodeWave(int index) override
    {
        // Cleared before decoding, so a failed decode leaves an empty list rather than the
        // previous wave's segments.
        m_segments.clear();
        if (!m_reader.decodeWave(index))
            return false;
        for (const WaveSegment& s : m_reader.segments()) {
            GigaSegment g;
            g.format = s.mode;
            g.size = static_cast<std::uint32_t>(s.payloadBytes);
            g.offset = s.fileOffset;
            // Each compressed channel starts from its two stored values.
            g.leftValue = s.start0a;
            g.leftSlope = s.start0b;
            g.rightValue = s.start1a;
            g.rightSlope = s.start1b;
            m_segments.push_back(g);
        }
        return true;
    }
    const std::vector<GigaSegment>& segments() const override { return m_segments; }

private:
    DlsReader& m_reader;
    std::vector<GigaSegment> m_segments;
};

} // namespace

int readGigaSample(SampleData& sample, const LocationPath& path, bool loadData, std::uint32_t featureFlags)
{
    if ((featureFlags & kFeatureGigaDls) == 0)
        return kSampleNotThisFormat;
    DlsReader* reader = sample.dlsReader;
    if (!reader)
        return kSampleCannotOpen;
    DlsWaveSource source(*reader);
    // Declared after the source it points to, so it is destroyed first.
    GigaFileStream stream(&source);
    if (stream.open(path, false, false, false) != kFileOk || stream.sampleIndex() < 0)
        return kSampleCannotOpen;
    const int index = stream.sampleIndex();
    const DlsWave* wave = reader->collection() ? reader->collection()->wave(index) : nullptr;
    if (!wave)
        return kSampleCannotOpen;

    // The failures above return with the record unwritten; from here on its old buffers are gone,
    // whatever the result.
    sample.releaseBuffers();
    sample.format = kSampleFormatNone;
    sample.frames = 0;
    sample.channels = 0;

    sample.channels = wave->channels;
    sample.bits = wave->bitsPerSample;
    if (wave->samplesPerSecond < 1000)
        return kSampleCorrupt;
    sample.rate = wave->samplesPerSecond;
    sample.frames = reader->waveFrameCount(index);
    sample.rootKey = static_cast<std::uint16_t>(wave->unityNote);
    // Reset because readPcmData sets the ratio only when it resamples, and the loop code below
    // divides by it.
    sample.rateRatio = 1.0;
    // Zero rules out a preload in readPcmData, so the wave is loaded whole.
    sample.preloadLimit = 0;
    sample.inContainer = true;
    if (loadData) {
        const std::int64_t bytes
            = static_cast<std::int64_t>(sample.frames) * sample.channels * (sample.bits / 8);
        // The false stands for little-endian words and also makes 8-bit data count as unsigned.
        if (sample.readPcmData(PcmSource::decoding(stream), bytes, false, 0) != kSampleOk) {
            sample.releaseBuffers();
            return kSampleCannotLoad;
        }
    }

    const std::uint32_t held = static_cast<std::uint32_t>(std::max(sample.frames, 0));
    const int n = std::clamp(wave->loopCount, 0, 8);
    for (int i = 0; i < n && static_cast<std::size_t>(i) < wave->loops.size(); ++i) {
        const DlsWaveLoop& l = wave->loops[static_cast<std::size_t>(i)];
        const double ratio = sample.rateRatio > 0.0 ? sample.rateRatio : 1.0;
        const double s = static_cast<double>(static_cast<std::uint32_t>(l.start)) / ratio;
        // The end frame is inclusive: start 100 and end 199 give 100 frames, or 50 at a ratio of
        // 2.
        const double len = (static_cast<double>(l.end) - static_cast<double>(l.start) + 1.0) / ratio;
        if (s > held || len < 0.0)
            continue;
        const std::uint32_t start = static_cast<std::uint32_t>(s);
        std::uint64_t length = static_cast<std::uint64_t>(len);
        // Trims to the frames held: start 900 and length 200 with 1000 held leave 100. A start
        // equal to the held count leaves 0, which the next check drops.
        if (start + length >= held)
            length = held - start;
        if (length <= 3)
            continue;
        SampleLoop& loop = sample.loops[i];
        loop.start = static_cast<std::int32_t>(start);
        loop.length = static_cast<std::int32_t>(length);
        loop.playCount = l.playCount;
        loop.alternate = 0;
        loop.tuning = 1.0f;
        loop.mode = 3;
    }
    return kSampleOk;
}

} // namespace zorvik
