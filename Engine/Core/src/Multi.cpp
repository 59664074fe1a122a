/*
 * Keeps up to kSlots instruments, each built by placement new inside its slot's memory block and
 * published through an atomic pointer. A slot is filled by building the object first and storing
 * its pointer with release order last, so a reader that acquires the pointer finds a finished
 * object. It is emptied the other way round, pointer first and block second. The slot functions
 * raise slotsChanged before they check the slot number. The bank's output counts are read from
 * name and value pairs and written back as XML together with the instruments.
 */
#include "Engine/Core/Multi.h"

#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/String.h"

#include <new>

namespace zorvik {

// The block holds raw memory, so the destructor has to run before that memory goes. An allocated
// block must therefore hold a built Instrument whenever this is called.
void InstrumentSlotBlock::free() noexcept
{
    if (isAllocated())
        static_cast<Instrument*>(data())->~Instrument();
    AlignedMemoryBlock::free();
}

Multi::Multi()
{
    voiceLimits.maxNumVoices = 256;
    for (auto& s : m_slots)
        s.lockPages();
}

Multi::~Multi()
{
    clear();
}

void Multi::clear()
{
    slotsChanged.store(1, std::memory_order_relaxed);
    modified.store(0, std::memory_order_relaxed);
    for (std::int32_t i = 0; i < kSlots; ++i) {
        m_instruments[i].store(nullptr, std::memory_order_release);
        m_slots[i].free();
    }
    name = kNewName;
}

void Multi::refreshSlot(std::int32_t slot)
{
    slotsChanged.store(1, std::memory_order_relaxed);
    if (slot < 0 || slot >= kSlots)
        return;
    m_instruments[slot].store(nullptr, std::memory_order_release);
    m_slots[slot].free();
}

// Expects a slot number already in range. The object comes back unpublished, so the caller can set
// its fields before it stores the pointer.
Instrument* Multi::buildIn(std::int32_t slot)
{
    InstrumentSlotBlock& b = m_slots[slot];
    if (b.isAllocated())
        b.free(); // a block without its pointer is a leftover: start clean
    if (b.allocate(static_cast<std::uint32_t>(sizeof(Instrument)), true) != kMemoryOk || !b.data())
        return nullptr;
    b.lockPages();
    try {
        return new (b.data()) Instrument;
    } catch (const std::bad_alloc&) {
        // The block is freed without running a destructor for an object
        // that was never built.
        b.AlignedMemoryBlock::free();
        return nullptr;
    }
}

Instrument* Multi::createSlot(
    std::int32_t slot, float sampleRate, float tempo, SamplePool* pool, std::int32_t fingerPrint)
{
    slotsChanged.store(1, std::memory_order_relaxed);
    // An occupied slot is refused here, whereas prepareSlot reuses the object in it.
    if (slot < 0 || slot >= kSlots || instrument(slot))
        return nullptr;
    Instrument* ins = buildIn(slot);
    if (!ins)
        return nullptr;
    ins->samplePool = pool;
    ins->fingerPrint = fingerPrint;
    ins->addDefaultGroup(sampleRate, tempo);
    m_instruments[slot].store(ins, std::memory_order_release);
    return ins;
}

Instrument* Multi::prepareSlot(std::int32_t slot, SamplePool* pool, bool autoMute, std::int32_t fingerPrint,
    bool keepOldSettings, std::int32_t productVariant)
{
    slotsChanged.store(1, std::memory_order_relaxed);
    if (slot < 0 || slot >= kSlots)
        return nullptr;
    // Reuse keeps the object and its published pointer; pool, autoMute and productVariant have no
    // effect on this path.
    if (Instrument* ins = instrument(slot)) {
        ins->clear(keepOldSettings);
        ins->fingerPrint = fingerPrint;
        return ins;
    }
    Instrument* ins = buildIn(slot);
    if (!ins)
        return nullptr;
    ins->samplePool = pool;
    ins->fingerPrint = fingerPrint;
    if (productVariant == 1 && autoMute)
        ins->muteMode.store(1, std::memory_order_relaxed);
    m_instruments[slot].store(ins, std::memory_order_release);
    return ins;
}

std::int32_t Multi::readBankParameters(ValuePairList pairs, std::uint16_t)
{
    // Unknown names are skipped, and a count that is absent from the list keeps its present value.
    for (const ValuePairNode& p : pairs) {
        if (p.name == "numOutStereo")
            numOutStereo = patchInt(p.value);
        else if (p.name == "numOutMono")
            numOutMono = patchInt(p.value);
    }
    return 0;
}

bool Multi::writeBankElement(CompressedStream& out, std::int32_t indent)
{
    String escaped(name.c_str());
    escaped.escapeXml();
    // Both numbers print in hex, so 0 and 0x60 give the version "0.60".
    bool ok
        = writeXmlLine(out, indent, "<VmSS_Bank name=\"%s\" version=\"%x.%x\">", escaped.c_str(), 0, 0x60);
    ok = ok && writeXmlLine(out, indent + 1, "<Parameters>");
    ok = ok && writeXmlLine(out, indent + 2, "<V name=\"%s\" value=\"%d\"/>", "numOutStereo", numOutStereo);
    ok = ok && writeXmlLine(out, indent + 2, "<V name=\"%s\" value=\"%d\"/>", "numOutMono", numOutMono);
    ok = ok && writeXmlLine(out, indent + 1, "</Parameters>");
    for (std::int32_t s = 0; ok && s < kSlots; ++s)
        if (Instrument* ins = instrument(s))
            ok = ins->writeProgram(out, s, indent + 1);
    ok = ok && writeXmlLine(out, indent, "</VmSS_Bank>");
    // A failed write skips the rest and leaves modified as it was, so the bank still counts as
    // unsaved.
    if (ok)
        modified.store(0, std::memory_order_relaxed);
    return ok;
}

} // namespace zorvik
