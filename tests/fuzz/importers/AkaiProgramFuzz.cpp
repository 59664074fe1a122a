// AKAI programs from hostile records: keygroup counts, zone counts, names
// without terminators, filter and envelope bytes of any value, sample headers
// whose play range lies anywhere. The records come from the input; samples
// cannot be read (there is no medium), so every zone ends at its load.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/importers/Importers.h"
#include "fuzz/FuzzBytes.h"
#include "oslayer/ui/Alert.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using namespace zorvik;

namespace {

// Answers the importer's record requests with bytes drawn from the fuzz input, so a whole import
// runs without a medium. The entry point below first imports through this class, then calls the
// keygroup conversion directly on records copied from the raw input and checks the resulting
// group. The reader is held by reference and must outlive this object.
class FuzzAccess : public AkaiImporter::AkaiAccess {
public:
    explicit FuzzAccess(fuzzing::ByteReader& in)
        : m_in(in)
    {
    }
    // Success is reported every time and the item is always a program, so the import gets past
    // path resolution and on to the keygroups.
    bool resolve(const LocationPath&, std::int32_t& device, AkaiVolumeInfo& volume, bool& isProgram,
        AkaiProgram& program) override
    {
        device = 0;
        volume.partition = 0;
        volume.volume = 0;
        isProgram = true;
        fill(program);
        return true;
    }
    bool keygroup(const AkaiProgram&, std::int32_t, AkaiKeygroup& out) override
    {
        // The record is filled before the result byte is drawn, so a reported failure still leaves
        // arbitrary bytes in the output.
        fill(out);
        return m_in.next<std::uint8_t>() != 0;
    }
    bool sampleHeader(const AkaiVolumeInfo&, const char*, AkaiSampleHeader& out) override
    {
        fill(out);
        return m_in.next<std::uint8_t>() != 0;
    }
    bool sampleLoops(const AkaiSampleHeader&, std::int32_t& count, AkaiLoop* loops) override
    {
        // The count may be negative or far above kAkaiMaxLoops, while only kAkaiMaxLoops entries
        // are written, so the importer must limit it itself.
        count = m_in.next<std::int32_t>();
        for (int i = 0; i < kAkaiMaxLoops; ++i)
            fill(loops[i]);
        return m_in.next<std::uint8_t>() != 0;
    }

private:
    template <class T> void fill(T& record)
    {
        unsigned char bytes[sizeof(T)];
        for (unsigned char& b : bytes)
            b = m_in.next<std::uint8_t>();
        std::memcpy(&record, bytes, sizeof(T));
    }
    fuzzing::ByteReader& m_in;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initialiser runs once per process, and the heap is created before the first
    // SamplerEngine.
    static const bool ready = [] {
        createEngineHeap();
        oslayer::ui::headless::setEcho(false);
        return true;
    }();
    (void)ready;
    fuzzing::ByteReader in(data, size);
    FuzzAccess access(in);
    SamplerEngine engine;
    LocationPath path;
    path.makeAkaiPath(0, 0, 0, nullptr, nullptr, "FUZZ");
    AkaiImporter::import(engine, 1, path, false, access);
    oslayer::ui::headless::reset();

    // The conversion on its own, every record from the input.
    AkaiProgram program{};
    // Zeroed records keep a defined tail when the input is too short to fill them.
    AkaiKeygroup keygroup{};
    AkaiKeygroupZone zone{};
    if (size > 0)
        std::memcpy(program.parameters, data, std::min(size, sizeof program.parameters));
    if (size > sizeof program.parameters)
        std::memcpy(keygroup.head, data + sizeof program.parameters,
            std::min(size - sizeof program.parameters, sizeof keygroup.head));
    if (size > 8)
        std::memcpy(zone.zoneBytes, data + size - 8, sizeof zone.zoneBytes);
    Group group;
    AkaiImporter::keygroupToGroup(group, program, keygroup, zone);
    for (const InternalModulatorSlot& m : group.intMods)
        fuzzing::check(std::isfinite(m.envelope.attack) && std::isfinite(m.envelope.sustain)
            && m.envelope.sustain <= 1.0f);
    // Comparisons with NaN are false, so this also rejects a NaN cutoff.
    fuzzing::check(group.inserts.filter.cutoff >= 0.0f && group.inserts.filter.cutoff <= 1.0f);
    return 0;
}
