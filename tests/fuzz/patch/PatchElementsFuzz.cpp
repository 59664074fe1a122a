// Element readers from outside: the values of one element, as "name=value"
// lines, handed to every reader of playback records, filters and effects, and
// the records written back. The first two bytes are the element's version.
#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Patch/PatchModules.h"
#include "Engine/Patch/PatchTextWriter.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Created on the first input and kept for the whole process, before any engine object below is
    // made.
    static const bool heap = createEngineHeap() == 0;
    (void)heap;
    if (size < 2)
        return 0;
    // High byte first: the bytes 01 42 give version 0x0142. The text starts at the third byte and
    // may be empty.
    const auto version = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::vector<ValuePairNode> pairs;
    // Unlike a record list, a blank line ends nothing here: it becomes a pair with an empty name
    // and value. At most 4096 pairs are kept.
    while (!text.empty() && pairs.size() < 4096) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::size_t eq = line.find('=');
        pairs.push_back({std::string(line.substr(0, eq)),
            eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1))});
        // After the last line the text is emptied explicitly, because npos + 1 is 0 and would
        // start over from the same line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }

    Group group;
    // All 16 kinds read the same pairs into one group, so later readers meet what earlier ones
    // left. The index comes from the version's low byte less 2, a range of -2 to 253 that includes
    // negative ones: 0x0142 gives 0x42 - 2 = 64.
    for (std::int32_t kind = 0; kind <= 15; ++kind)
        readGroupModule(group, kind, static_cast<std::int32_t>(version & 0xFF) - 2, pairs, version);
    DelayParameters delay;
    ChorusParameters chorus;
    FlangerParameters flanger;
    PhaserParameters phaser;
    ReverbParameters reverb;
    readDelayEffect(delay, pairs, version);
    readChorusEffect(chorus, pairs, version);
    readFlangerEffect(flanger, pairs, version);
    readPhaserEffect(phaser, pairs, version);
    readReverbEffect(reverb, pairs, version);
    FilterEffectParameters filterEffect;
    InternalModulatorSlot slot;
    // The type is the value of the first pair, so the input chooses it: a first line "x=abc" gives
    // "abc". That pair also stays in the list the readers get.
    const std::string type = pairs.empty() ? std::string() : pairs.front().value;
    // The five element readers share one slot without a reset between them, so the slot written
    // back below can mix settings from several of them.
    readLfoElement(slot, pairs, type);
    readEnvelopeElement(slot.envelope, pairs, type);
    readArpeggElement(slot, pairs, type, version);
    readEnvFollowElement(slot, pairs, type);
    readGlideElement(slot, pairs, type);
    // Flipping one bit makes the second version always differ from the first: 0x0142 is paired
    // with 0x0152.
    readFilterEffect(filterEffect, pairs, version, static_cast<std::uint16_t>(version ^ 0x10));

    CompressedMemoryStream out;
    if (out.openMemory(nullptr, 0, true) != 0)
        return 0;
    PatchTextWriter w(out);
    // Written once with each value of the last flag, so both forms of the record are produced from
    // the same playback settings.
    writePlaybackModeModule(group.playback, w, 1, false);
    writePlaybackModeModule(group.playback, w, 1, true);
    for (std::int32_t c = 0; c < Group::kStartCriteria; ++c)
        writeStartCriterion(group.startCriteria[c], c, w, 1);
    writePlayPosOffset(group.playPosOffset, w, 1);
    writeLoopOffset(group.loopOffset, w, 1);
    // Every insert is likewise written under both settings of the flag, from values the group
    // readers may have changed.
    for (const bool every : {false, true}) {
        writeFilterModule(group.inserts.filter, w, 1, true, every);
        writeCompressorEffect(group.inserts.compressor, w, 1, every);
        writeInverterEffect(group.inserts.inverter, w, 1, every);
        writeLoFiEffect(group.inserts.loFi, w, 1, every);
        writeShaperEffect(group.inserts.shaper, w, 1, every);
        writeStereoEffect(group.inserts.stereo, w, 1, every);
        writeDistortionEffect(group.inserts.distortion, w, 1, every);
        writeFilterEffect(filterEffect, w, 1, every);
    }
    // These take the shared slot in the state the last reader left it.
    writeLfoElement(slot, w, 1);
    writeEnvelopeElement(slot.envelope, w, 1);
    writeArpeggElement(slot, w, 1);
    writeEnvFollowElement(slot, w, 1);
    writeGlideElement(slot, w, 1);
    writeDelayEffect(delay, w, 1);
    writeChorusEffect(chorus, w, 1);
    writeFlangerEffect(flanger, w, 1);
    writePhaserEffect(phaser, w, 1);
    writeReverbEffect(reverb, w, 1);
    // The text is dropped unread; the writers only have to get through whatever values the readers
    // accepted.
    out.close();
    return 0;
}
