// Helpers for the modulation tests: objects built in zero-filled slot memory
// (as the group builds them), voice copies, and the engine heap.
#pragma once

#include "Engine/Base/MemoryBlock.h"
#include "Engine/Modulation/Modulator.h"
#include "Engine/Modulation/ModulatorIsa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zorvik::test {

/// Creates the engine heap once for the whole program.
inline void ensureHeap()
{
    if (!engineHeapExists())
        createEngineHeap();
}

/// A modulator built in place in zeroed, 64-byte aligned memory; destroyed
/// like a group slot destroys it.
template <class T> class Built {
public:
    Built()
    {
        std::memset(m_storage, 0, sizeof(m_storage));
        m_object = new (m_storage) T();
    }
    ~Built() { m_object->~T(); }
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
    T* operator->() { return m_object; }
    T& operator*() { return *m_object; }
    T* get() { return m_object; }

private:
    alignas(64) unsigned char m_storage[sizeof(T)];
    T* m_object;
};

/// A voice's copy of a master (cloneInto); never destroyed, as a voice leaves
/// it (it owns nothing).
template <class T> class VoiceCopy {
public:
    explicit VoiceCopy(const T& master)
    {
        m_object = static_cast<T*>(master.cloneInto(m_storage, sizeof(m_storage)));
    }
    T* operator->() { return m_object; }
    T& operator*() { return *m_object; }
    T* get() { return m_object; }

private:
    alignas(64) unsigned char m_storage[sizeof(T)];
    T* m_object = nullptr;
};

/// Runs body(fused) with the portable modulator render, then with the fused
/// one where the processor has it: in 256-bit vectors, and again with its
/// 512-bit calls where the processor has those too. The render the program
/// chose comes back afterwards, and a fatal failure ends the walk.
template <class Body> void forEachRenderPath(Body&& body)
{
    const bool saved = modulatorFmaEnabled();
    const bool savedWide = modulatorWideVectorsEnabled();
    for (const int path : {0, 1, 2}) {
        const bool fused = path > 0;
        if ((fused && !modulatorFmaAvailable()) || (path == 2 && !modulatorWideVectorsAvailable()))
            continue;
        setModulatorFmaEnabled(fused);
        setModulatorWideVectorsEnabled(path == 2);
        SCOPED_TRACE(path == 0 ? "portable" : path == 1 ? "256-bit vectors" : "512-bit vectors");
        body(fused);
        if (::testing::Test::HasFatalFailure())
            break;
    }
    setModulatorFmaEnabled(saved);
    setModulatorWideVectorsEnabled(savedWide);
}

inline std::vector<float> filled(std::size_t n, float v)
{
    return std::vector<float>(n, v);
}

} // namespace zorvik::test
