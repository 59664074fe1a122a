// zrender <location> <in.mid> <out.wav>
//
// Loads the location into slot 0 as the program's file loader does (a
// SoundFont preset is written "<file.sf2>/p/<preset name>"), plays the MIDI
// file through it offline in blocks of 64 frames at 44.1 kHz and writes the
// stereo output as a 32-bit float WAV file. Every channel message goes to the
// one instrument, whatever its channel. The settings are the program's own
// defaults, as a fresh configuration has them (stereo pairs combined, for
// one), read from an empty store in a temporary folder, so the user's own
// are neither read nor changed. Only the conversion for streaming is off: it
// asks where to write the converted files, and nobody is there to answer.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "gp/Settings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Turns a MIDI file into a list of channel messages timed in seconds, feeds them block by block to
// an engine that has loaded one instrument, and writes the collected stereo output to disk.
// Parsing comes first, so a bad MIDI file ends the run before any engine setup. Tempo changes and
// messages of all tracks are merged by tick before ticks become seconds. The engine lives in an
// inner scope, between the creation and the destruction of the heap and settings it depends on.
constexpr int kRate = 44100;
constexpr int kBlock = 64;
constexpr double kTailSeconds = 1.0; // after the last event: releases ring out

// The status holds only the message kind with the channel bits cleared, and data2 is 0 for
// messages with one data byte.
struct TimedEvent {
    double seconds;
    std::uint8_t status, data1, data2;
};

// Each byte adds seven bits, and a clear top bit ends the number: 81 48 gives 1 * 128 + 72 = 200.
// It stops after four bytes or at end, and leaves at behind the last byte read.
std::uint32_t readVarLen(const std::string& d, std::size_t& at, std::size_t end)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4 && at < end; ++i) {
        const auto c = static_cast<std::uint8_t>(d[at++]);
        v = (v << 7) | (c & 0x7F);
        if ((c & 0x80) == 0)
            break;
    }
    return v;
}

// Reads a number with its highest byte first. It does not check the length of d, so callers make
// sure that the bytes exist.
std::uint32_t be(const std::string& d, std::size_t at, int bytes)
{
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | static_cast<std::uint8_t>(d[at + static_cast<std::size_t>(i)]);
    return v;
}

/// The channel messages of a Standard MIDI File in time order (tempo
/// changes of any track apply to all); false for a file that is not one.
bool readMidiFile(const std::string& path, std::vector<TimedEvent>& out)
{
    std::ifstream in(path, std::ios::binary);
    const std::string d((std::istreambuf_iterator<char>(in)), {});
    if (d.size() < 14 || d.compare(0, 4, "MThd") != 0)
        return false;
    const std::uint32_t division = be(d, 12, 2);
    // A set top bit means time code frames instead of ticks per quarter note, which the tempo
    // arithmetic below does not cover; zero would be a division by zero.
    if (division == 0 || (division & 0x8000) != 0)
        return false;
    // Either a tempo change, with value in microseconds per quarter note, or a channel message.
    // Both share one list so that sorting puts them in the order in which they take effect.
    struct Tick {
        std::uint64_t tick;
        int order;
        bool tempo;
        std::uint32_t value;
        std::uint8_t status, data1, data2;
    };
    std::vector<Tick> ticks;
    // Uses the stored header length, normally 6, so a longer header is skipped correctly.
    std::size_t at = 8 + be(d, 4, 4);
    int order = 0;
    while (at + 8 <= d.size()) {
        const std::size_t length = be(d, at + 4, 4);
        const std::size_t start = at + 8;
        // A track that claims more bytes than the file has is read as far as the data goes.
        const std::size_t end = std::min(d.size(), start + length);
        if (d.compare(at, 4, "MTrk") == 0) {
            std::uint64_t tick = 0;
            std::uint8_t running = 0;
            std::size_t p = start;
            while (p < end) {
                tick += readVarLen(d, p, end);
                if (p >= end)
                    break;
                std::uint8_t status = static_cast<std::uint8_t>(d[p]);
                if (status == 0xFF) {
                    if (p + 2 > end)
                        break;
                    const std::uint8_t type = static_cast<std::uint8_t>(d[p + 1]);
                    p += 2;
                    const std::uint32_t n = readVarLen(d, p, end);
                    // Tempo is the one meta event that matters for timing; the others are stepped
                    // over by their length.
                    if (type == 0x51 && n == 3 && p + 3 <= end)
                        ticks.push_back({tick, order++, true, be(d, p, 3), 0, 0, 0});
                    p += n;
                    continue;
                }
                if (status == 0xF0 || status == 0xF7) {
                    ++p;
                    // System exclusive data carries its own length and is skipped; its delta time
                    // has already been added to tick.
                    p += readVarLen(d, p, end);
                    continue;
                }
                if (status & 0x80) {
                    running = status;
                    ++p;
                } else {
                    // A data byte in place of a status byte means that the previous channel status
                    // still applies, so p stays on that byte.
                    status = running;
                }
                const int kind = status & 0xF0;
                // Program change and channel pressure carry one data byte, the other channel
                // messages two.
                const int count = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
                // Without a complete message or a valid status the position in the track is lost,
                // so the rest of this track is dropped and the next one is read.
                if (p + static_cast<std::size_t>(count) > end || status < 0x80)
                    break;
                const std::uint8_t a = static_cast<std::uint8_t>(d[p]);
                const std::uint8_t b = count == 2 ? static_cast<std::uint8_t>(d[p + 1]) : 0;
                p += static_cast<std::size_t>(count);
                ticks.push_back({tick, order++, false, 0, static_cast<std::uint8_t>(kind), a, b});
            }
        }
        at = start + length;
    }
    // The sort must be stable: events of one tick keep their file order, so a tempo change in the
    // first track still precedes notes of later tracks.
    std::stable_sort(
        ticks.begin(), ticks.end(), [](const Tick& x, const Tick& y) { return x.tick < y.tick; });
    // Until a tempo event comes, a quarter note lasts 0.5 seconds, which is 120 beats per minute.
    double seconds = 0.0, perTick = 0.5 / division;
    std::uint64_t last = 0;
    for (const Tick& t : ticks) {
        // The time since the last event passes at the old tempo, before a new one is applied. With
        // 480 ticks per quarter, a change to 1000000 at tick 480 and a note at tick 960 give 0.5 +
        // 1.0 = 1.5 seconds.
        seconds += static_cast<double>(t.tick - last) * perTick;
        last = t.tick;
        if (t.tempo)
            perTick = t.value / 1e6 / division;
        else
            out.push_back({seconds, t.status, t.data1, t.data2});
    }
    return true;
}

// Both channels must have the same length, since the frame count is taken from left alone.
bool writeFloatWav(const std::string& path, const std::vector<float>& left, const std::vector<float>& right)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const auto frames = static_cast<std::uint32_t>(left.size());
    // A frame is two channels of four bytes.
    const std::uint32_t data = frames * 8;
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    // The size counts everything after this field: 36 more header bytes and the samples.
    u32(36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    // Format 3 is IEEE float; the fields after it are channels, rate, bytes per second, bytes per
    // frame and bits per sample.
    u16(3);
    u16(2);
    u32(kRate);
    u32(kRate * 8);
    u16(8);
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(data);
    for (std::uint32_t i = 0; i < frames; ++i) {
        std::fwrite(&left[i], 4, 1, f);
        std::fwrite(&right[i], 4, 1, f);
    }
    return std::fclose(f) == 0;
}

// Splits a SoundFont location into file and preset name. For "/a/b.sf2/p/Piano" cut is 4, so the
// file is the first 8 characters, "/a/b.sf2", and the preset starts at 11, "Piano". Text without
// the marker is taken as a plain file path.
zorvik::LocationPath locationOf(const std::string& text)
{
    using zorvik::LocationPath;
    LocationPath path;
    const std::size_t sf2 = text.find(".sf2/p/");
    const std::size_t SF2 = text.find(".SF2/p/");
    const std::size_t cut = sf2 != std::string::npos ? sf2 : SF2;
    if (cut == std::string::npos) {
        path.fromText(text.c_str(), text.size(), LocationPath::kSlash);
        return path;
    }
    const std::string file = text.substr(0, cut + 4);
    LocationPath filePath;
    filePath.fromText(file.c_str(), file.size(), LocationPath::kSlash);
    path.makeSf2ItemPath(filePath, nullptr, nullptr, text.substr(cut + 7).c_str());
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace zorvik;
    if (argc != 4) {
        std::fprintf(stderr,
            "usage: zrender <location> <in.mid> <out.wav>\n"
            "  renders with the program's default settings (no conversion for streaming)\n");
        return 2;
    }
    std::vector<TimedEvent> events;
    if (!readMidiFile(argv[2], events)) {
        std::fprintf(stderr, "zrender: %s is not a MIDI file\n", argv[2]);
        return 1;
    }
    // Made absolute before locationOf splits it, so a preset suffix simply stays at the end.
    const std::string absolute = std::filesystem::absolute(argv[1]).string();

    char folder[] = "/tmp/zrender-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return 1;
    // Must precede the creation of the settings, or they would not come from the temporary folder.
    setenv("ZORVIK_CONFIG_DIR", folder, 1);
    gpCreateSettings(kProductKeyName);
    ProgramSettings::resetToInitialState();
    ProgramSettings::load(); // an empty store: every option at the program's default
    // Comes after load, which would otherwise set the option again.
    gProgramSettings.enableQVT.store(0, std::memory_order_relaxed);
    createEngineHeap();
    installSampleReaders();
    installPatchFileSupport();

    int status = 0;
    {
        // Declared before the engine, which is given its address, so it is destroyed after the
        // engine.
        Sf2File sf2;
        SamplerEngine engine;
        engine.setSampleRate(kRate);
        engine.setRenderer(render::voiceRenderer());
        engine.setBatchRenderer(render::voicesRenderer());
        engine.voicePool().setContainerReaders(&sf2, nullptr);
        installImporters(sf2);
        const std::int32_t loaded = engine.loadFile(0, locationOf(absolute), 0, false, false, true);
        if (loaded != 0 || engine.multi().instrument(0) == nullptr) {
            std::fprintf(stderr, "zrender: %s did not load (%d)\n", argv[1], loaded);
            status = 1;
        } else {
            const Instrument& ins = *engine.multi().instrument(0);
            std::fprintf(stderr, "zrender: %s: %d groups, %d zones\n", ins.name.c_str(), ins.groupCount(),
                ins.zoneCount());
            engine.activate();
            const double length = (events.empty() ? 0.0 : events.back().seconds) + kTailSeconds;
            // Rounds up to whole blocks so that the last one fits the buffers. Without events the
            // length is 1 second: 44163 / 64 gives 690 blocks, or 44160 frames.
            const auto total = static_cast<std::size_t>((length * kRate + kBlock - 1) / kBlock) * kBlock;
            std::vector<float> left(total, 0.0f), right(total, 0.0f);
            std::vector<SamplerEngine::BlockMidiEvent> block;
            // Carries over from block to block, so each event is sent once; this relies on the
            // events being in time order.
            std::size_t next = 0;
            for (std::size_t frame = 0; frame < total; frame += kBlock) {
                block.clear();
                while (next < events.size()
                    && events[next].seconds * kRate < static_cast<double>(frame + kBlock)) {
                    const TimedEvent& e = events[next++];
                    // The position within this block. An event at 0.002 seconds falls on frame
                    // 88.2, so it goes into the block that starts at 64 with offset 24. The clamp
                    // keeps rounding from leaving 0 to 63.
                    const auto offset = static_cast<std::int32_t>(
                        std::clamp(e.seconds * kRate - static_cast<double>(frame), 0.0, kBlock - 1.0));
                    block.push_back({e.status, e.data1, e.data2, offset});
                }
                // The engine writes straight into the final buffers, each block at its own place.
                float* outs[2] = {left.data() + frame, right.data() + frame};
                engine.runBlock(
                    outs, 2, kBlock, block.data(), static_cast<std::int32_t>(block.size()), nullptr);
            }
            engine.deactivate();
            if (!writeFloatWav(argv[3], left, right)) {
                std::fprintf(stderr, "zrender: cannot write %s\n", argv[3]);
                status = 1;
            }
        }
        // Called while the Sf2File that the importers were installed with still exists.
        uninstallImporters();
    }
    // The scope above has closed, so the engine is gone before its heap and settings are.
    destroyEngineHeap();
    gpDestroySettings();
    std::filesystem::remove_all(folder);
    return status;
}
