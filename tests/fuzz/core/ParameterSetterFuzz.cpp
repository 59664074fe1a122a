// Parameter setter calls from arbitrary bytes on a five-group instrument:
// whatever the id, value word, modulator slot, group and second index, every
// call returns 0, leaves no suspend bracket open and no window on screen, and
// the read-back of every id answers without touching memory it does not own.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace zorvik;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

std::int32_t word(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<std::int32_t>(v);
}

/// Small numbers, their neighbours past the ends and the extremes, from one byte.
std::int32_t index(std::uint8_t b)
{
    switch (b >> 5) {
    case 0:
        return b & 31;
    case 1:
        return 128 + (b & 31) - 16;
    case 2:
        return -1 - (b & 3);
    case 3:
        return 4096 + (b & 7) - 4;
    default:
        return b & 7;
    }
}

SamplerEngine& engine()
{
    if (!engineHeapExists())
        createEngineHeap();
    static SamplerEngine* e = new SamplerEngine();
    return *e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SamplerEngine& e = engine();
    e.multi().refreshSlot(0);
    Instrument* ins = e.multi().createSlot(0, 44100.0f, 120.0f, nullptr, 0);
    if (!ins)
        return 0;
    for (int g = 1; g < 5; ++g)
        ins->addGroup(g % 2 ? 0 : -1, 44100.0f, 120.0f);
    // Give the groups modulators, routes and effects to match and rebuild.
    for (int g = 0; g < 5; ++g) {
        Group* group = ins->group(g);
        group->selectedForEdit = static_cast<std::uint8_t>(g != 3);
        for (int s = 0; s < 4; ++s) {
            group->intMods[s].kind = (s + g) % 6 + 1;
            group->intMods[s].routing.entries[0].target = static_cast<std::int16_t>(s == 0 ? 11 : 3);
            group->intMods[s].routing.entries[0].targetModIdx = 1;
            group->extMods[s].state = 1;
            group->extMods[s].source = static_cast<std::uint8_t>(s + 1);
        }
    }

    // 11 bytes per call: id (2), value (4), modulator slot, group, second index, read mode.
    constexpr std::size_t kCall = 11;
    for (std::size_t at = 0; at + kCall <= size && at < 64 * kCall; at += kCall) {
        const std::uint8_t* p = data + at;
        const std::int32_t id = static_cast<std::int32_t>((p[0] | p[1] << 8) % 600) - 8;
        const ParameterWord value = ParameterWord::ofInt(word(p + 2));
        const std::int32_t mod = index(p[6]);
        const std::int32_t group = static_cast<std::int32_t>(p[7] % 7) - 1;
        const std::int32_t second = index(p[8]);
        check(e.setParameter(0, id, value, mod, group, second) == 0);
        check(e.suspendDepth() == 0 && !e.processingSuspended());
        check(ProgressWindow::openCount() == 0);
        const ParameterReading r = e.getParameter(0, id, p[9] % 4, mod, group, second);
        if (r.text)
            check(std::strlen(r.text) < 64);
    }
    return 0;
}
