// QPAC decoding beside its peer, libFLAC, on the same 10 s of 44.1 kHz audio
// in the same run: items_per_second is decoded samples (all channels) per
// CPU-second for both, so the rows of a signal compare directly. QPAC runs
// once with each of its decoding loops (path: 0 portable, 1 SSE2, 2 AVX2;
// the last one the processor has is what the library chooses).
// libFLAC encodes at its default level 5 and decodes from memory into
// interleaved 16-bit frames, as QPAC decodes.

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "loopslice/LoopFixtures.h"
#include "loopslice/core/Qpac.h"
#include "loopslice/kestrum/Media.h"

namespace {

// Encodes the same generated signal once per row, then times only the decoding, from memory to
// interleaved 16-bit samples. The QPAC side pulls fixed steps from a decoder object, while libFLAC
// pushes decoded blocks into a callback, with a FlacSource carrying the position and output
// between its callbacks. Both sides report their work through countSamples, so channel count and
// length enter the rates in the same way.
enum Signal { Silence, Noise, Sine };

constexpr size_t kFrames = 441000; // 10 s at 44.1 kHz
constexpr uint32_t kRate = 44100;

// Here n counts values over all channels, not frames: callers pass kFrames times the channel
// count. The noise seed is fixed, so both decoders get identical input.
std::vector<int16_t> signal(Signal s, size_t n)
{
    switch (s) {
    case Silence:
        return fixtures::silence(n);
    case Noise:
        return fixtures::noise(n, 7);
    default:
        return fixtures::sineMix(n, kRate);
    }
}

// One iteration decodes 441000 frames, so a stereo row counts 882000 items for it.
void countSamples(benchmark::State& state, int channels)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kFrames) * channels);
}

// Decodes 10 s in the reader's steps of 4096 frames.
void BM_QpacDecode(benchmark::State& state)
{
    using Path = qlx::COptimizedQPACDecompressor::Path;
    const Path path = Path(state.range(2));
    // Checked before the path is switched, so a skipped row leaves the library's choice untouched.
    if (!qlx::COptimizedQPACDecompressor::pathAvailable(path)) {
        state.SkipWithError("this processor lacks the decoding loop");
        return;
    }
    // The path is a static setting shared by all decoders. It is put back after the loop, so this
    // row's choice doesn't leak into whatever runs next.
    const Path saved = qlx::COptimizedQPACDecompressor::path();
    qlx::COptimizedQPACDecompressor::setPath(path);
    const int channels = int(state.range(0));
    const std::vector<int16_t> in = signal(Signal(state.range(1)), kFrames * size_t(channels));
    fixtures::QpacEncoder enc;
    const fixtures::Bytes bytes = channels == 2 ? enc.encodeStereo(in) : enc.encodeMono(in);
    // Sized for a stereo step; mono fills only half.
    std::vector<int16_t> out(4096 * 2);
    for (auto _ : state) {
        // A fresh medium and decoder make every iteration start at the first frame. Constructing
        // them is part of the measured time.
        NSKestrum::CMemoryMedia media(int64_t(bytes.size()), bytes.data());
        qlx::COptimizedQPACDecompressorFromMedia d(media);
        for (size_t done = 0; done < kFrames; done += 4096) {
            // 441000 is not a multiple of 4096: after 107 full steps, the last one asks for the
            // remaining 2728 frames.
            const int32_t n = int32_t(std::min<size_t>(4096, kFrames - done));
            if (channels == 2)
                d.decodeStereo(n, out.data());
            else
                d.decodeMono(n, out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    qlx::COptimizedQPACDecompressor::setPath(saved);
    countSamples(state, channels);
    state.counters["bytes"] = double(bytes.size());
}

// ---- libFLAC ----

FLAC__StreamEncoderWriteStatus collect(
    const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t, void* client)
{
    // The client pointer is the byte vector that flacEncode passed in. The encoder's output is
    // appended in the order it arrives.
    auto* out = static_cast<fixtures::Bytes*>(client);
    out->insert(out->end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// Returns an empty vector if the encoder can't be initialized, which the caller takes as failure.
fixtures::Bytes flacEncode(const std::vector<int16_t>& interleaved, int channels)
{
    fixtures::Bytes out;
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, uint32_t(channels));
    FLAC__stream_encoder_set_bits_per_sample(e, 16);
    FLAC__stream_encoder_set_sample_rate(e, kRate);
    FLAC__stream_encoder_set_compression_level(e, 5);
    // With no seek callback, libFLAC can't go back to complete the stream header after encoding,
    // so the output is written strictly forwards.
    if (FLAC__stream_encoder_init_stream(e, collect, nullptr, nullptr, nullptr, &out)
        != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        FLAC__stream_encoder_delete(e);
        return {};
    }
    // libFLAC takes samples as 32-bit integers whatever their depth, hence the widened copy.
    const std::vector<FLAC__int32> wide(interleaved.begin(), interleaved.end());
    // The length is given per channel: 882000 stereo values are 441000 samples.
    FLAC__stream_encoder_process_interleaved(e, wide.data(), uint32_t(interleaved.size() / size_t(channels)));
    // Flushes the last, partly filled block through collect, so it has to run before the bytes are
    // returned.
    FLAC__stream_encoder_finish(e);
    FLAC__stream_encoder_delete(e);
    return out;
}

// State shared by the read and write callbacks of one decoding run. It keeps only a pointer to the
// encoded bytes, so they must outlive it.
struct FlacSource {
    explicit FlacSource(const fixtures::Bytes& b)
        : bytes(&b)
    {
    }
    const fixtures::Bytes* bytes;
    size_t at = 0;
    std::vector<int16_t> frames; // interleaved, one decoded block
    size_t decoded = 0;
};

FLAC__StreamDecoderReadStatus readFromMemory(
    const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client)
{
    auto* s = static_cast<FlacSource*>(client);
    // On entry *bytes is the room in the buffer, on return the amount delivered. Once everything
    // is read, n is 0 and the end of the stream is reported.
    const size_t n = std::min(*bytes, s->bytes->size() - s->at);
    std::memcpy(buffer, s->bytes->data() + s->at, n);
    s->at += n;
    *bytes = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus writeFrames(
    const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[], void* client)
{
    auto* s = static_cast<FlacSource*>(client);
    const uint32_t n = frame->header.blocksize, channels = frame->header.channels;
    s->frames.resize(size_t(n) * channels);
    // libFLAC delivers one array per channel; this interleaves them. In stereo, frame 3 of the
    // right channel goes to index 7.
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            s->frames[size_t(i) * channels + c] = int16_t(buffer[c][i]);
    // Counts frames, not samples, because the total is compared with kFrames after decoding.
    s->decoded += n;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC requires an error callback, so this one can't be replaced by a null pointer.
void ignoreError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) { }

void BM_FlacDecode(benchmark::State& state)
{
    const int channels = int(state.range(0));
    const std::vector<int16_t> in = signal(Signal(state.range(1)), kFrames * size_t(channels));
    const fixtures::Bytes bytes = flacEncode(in, channels);
    if (bytes.empty()) {
        state.SkipWithError("libFLAC could not encode");
        return;
    }
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    // Keeps checksum work out of the timing. It has to be set before the decoder is initialized.
    FLAC__stream_decoder_set_md5_checking(d, false);
    for (auto _ : state) {
        FlacSource source(bytes);
        FLAC__stream_decoder_init_stream(d, readFromMemory, nullptr, nullptr, nullptr, nullptr, writeFrames,
            nullptr, ignoreError, &source);
        FLAC__stream_decoder_process_until_end_of_stream(d);
        // Returns the decoder to its uninitialized state, which lets the next iteration initialize
        // the same object again.
        FLAC__stream_decoder_finish(d);
        // Leaving by break still reaches the delete below, so the decoder is released on this path
        // too.
        if (source.decoded != kFrames) {
            state.SkipWithError("libFLAC decoded a different frame count");
            break;
        }
        benchmark::DoNotOptimize(source.frames.data());
    }
    FLAC__stream_decoder_delete(d);
    countSamples(state, channels);
    state.counters["bytes"] = double(bytes.size());
}

} // namespace

// Two channel counts, three signals and three paths give 18 rows; paths the processor lacks show
// up as skipped.
BENCHMARK(BM_QpacDecode)
    ->ArgsProduct({{1, 2}, {Silence, Noise, Sine}, {0, 1, 2}})
    ->ArgNames({"channels", "signal", "path"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacDecode)
    ->ArgsProduct({{1, 2}, {Silence, Noise, Sine}})
    ->ArgNames({"channels", "signal"})
    ->Unit(benchmark::kMillisecond);
