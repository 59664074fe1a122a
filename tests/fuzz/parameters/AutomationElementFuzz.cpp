// AutObj records from outside: "name=value" lines, a blank line between
// records, read into an instrument's and a group's table; the tables then take
// controller values and glide, and every object is written back. Nothing a
// record says may leave a table with an object whose slot, glide or
// level is out of range.
#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Parameters/AutomationTable.h"
#include "Engine/Patch/PatchAutomation.h"
#include "Engine/Patch/PatchTextWriter.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace zorvik;

namespace {

// Stands in for the engine behind the tables: values are only summed, the channel queries give
// fixed answers, and a malformed outgoing MIDI message stops the run.
class NullHost final : public AutomationHost {
public:
    void applyAutomation(AutomationFamily, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
        float value) noexcept override
    {
        sum += value;
    }
    std::int32_t instrumentMidiChannel(std::int32_t) const noexcept override { return -1; }
    std::int32_t groupMidiChannel(std::int32_t, std::int32_t) const noexcept override { return 17; }
    void sendMidiOut(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) noexcept override
    {
        // Only control changes may go out, status 0xB0 to 0xBF on the 16 channels, with both data
        // bytes within 7 bits.
        if (status < 0xB0 || status > 0xBF || d1 > 127 || d2 > 127)
            std::abort();
    }
    void sendHostAutomation(std::int32_t, float) noexcept override { }
    float sampleRate() const noexcept override { return 44100.0f; }
    float sum = 0.0f;
};

// Aborts when a table breaks its limits. It runs after reading and again after the index swap, the
// two steps that could leave a bad index behind.
void check(const AutomationTable& t)
{
    if (t.count() < 0 || t.count() > AutomationTable::kMaxObjects)
        std::abort();
    for (std::int32_t i = 0; i < t.count(); ++i) {
        const AutomationObject* o = t.entry(i);
        // Slots below count() may be empty.
        if (!o)
            continue;
        const AutomationFamily f = o->family();
        const float s = o->curve.smoothing;
        // The smoothing test is written as a negated range so that NaN fails as well: both
        // comparisons are false for NaN, while "s < 0 || s > 1" would let it pass. Internal
        // modulators go from 0 to 15, kExtMod from 0 to 31, and a family that needs a group must
        // have an index of at least 0.
        if (!(s >= 0.0f && s <= 1.0f) || o->modulatorIndex < 0 || (familyNeedsGroup(f) && o->groupIndex < 0)
            || (familyUsesInternalModulator(f) && o->modulatorIndex > 15)
            || (f == AutomationFamily::kExtMod && o->modulatorIndex > 31))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool heap = createEngineHeap() == 0;
    (void)heap;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::vector<ValuePairNode>> records(1);
    // The list starts with one record and stops growing at 600; text after that is left unread.
    while (!text.empty() && records.size() < 600) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (line.empty()) {
            // Two blank lines in a row leave an empty record between them, which is handed to the
            // readers like the others.
            records.emplace_back();
        } else {
            // The first '=' splits the line: "a=b=c" gives the name "a" and the value "b=c".
            // Without one, the whole line is the name and the value is empty.
            const std::size_t eq = line.find('=');
            records.back().push_back({std::string(line.substr(0, eq)),
                eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1))});
        }
        // The last line needs its own case: npos + 1 wraps to 0, so substr would return the same
        // text again and the loop would repeat it up to the record limit.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }

    // Declared before the tables that are given its address, so it is destroyed after them.
    NullHost host;
    AutomationTable instrument;
    AutomationTable group;
    for (const auto& r : records) {
        // Both tables get the same records; only the group argument differs, -1 for the instrument
        // and 0 for the group.
        readAutomationObject(instrument, r, 0x50, &host, -1, 0);
        readAutomationObject(group, r, 0x50, &host, 0, 0);
    }
    check(instrument);
    check(group);
    for (int block = 0; block < 64; ++block) {
        // Controller and value rise together, one step per block: block 0 sends 0 to controller 0,
        // block 63 sends 63/127, about 0.5, to controller 63. Each block smooths after its values
        // arrive, so glides are still under way when the next ones come.
        const std::int32_t cc = block % 130;
        const float v = static_cast<float>(block % 128) / 127.0f;
        instrument.receiveValue(cc, AutomationObject::kMidiController, v, false);
        group.receiveValue(cc, AutomationObject::kMidiController, v, true);
        group.receiveValue(cc, AutomationObject::kHostAutomation, v, true);
        instrument.smooth();
        group.smooth();
    }
    // Both indices lie within 0 to 15, so the swap must leave a table that still passes the check.
    group.swapModulatorIndices(1, 14);
    check(group);

    CompressedMemoryStream out;
    // Writing comes last, so the group's text is made from the swapped indices. The text itself is
    // not compared with anything.
    if (out.openMemory(nullptr, 0, true) == 0) {
        PatchTextWriter w(out);
        writeAutomationElement(instrument, w, 0);
        writeAutomationElement(group, w, 0);
        out.close();
    }
    return 0;
}
