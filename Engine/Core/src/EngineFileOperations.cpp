// The engine's entries into file loading and module presets: they forward to
// the operations the patch library installs, so that the core never depends
// on the patch files.
#include "Engine/Core/SamplerEngine.h"

#include <atomic>

namespace zorvik {

namespace {

// Null until setEngineFileOperations installs something; as atomics they can be read on one thread
// while another installs.
std::atomic<decltype(EngineFileOperations::loadFile)> g_loadFile{nullptr};
std::atomic<decltype(EngineFileOperations::writeModulePreset)> g_writeModulePreset{nullptr};
std::atomic<decltype(EngineFileOperations::replaceFile)> g_replaceFile{nullptr};
std::atomic<decltype(EngineFileOperations::loadModulePreset)> g_loadModulePreset{nullptr};

} // namespace

// Replaces the four pointers one by one, not as a set, so a concurrent reader may see new and old
// ones mixed. A null member takes that operation out again. Release pairs with the acquire loads
// below: whatever the installer wrote beforehand is visible to whoever gets the pointer.
void setEngineFileOperations(const EngineFileOperations& operations)
{
    g_loadFile.store(operations.loadFile, std::memory_order_release);
    g_writeModulePreset.store(operations.writeModulePreset, std::memory_order_release);
    g_replaceFile.store(operations.replaceFile, std::memory_order_release);
    g_loadModulePreset.store(operations.loadModulePreset, std::memory_order_release);
}

// Reads member by member, so the result is one consistent set only while no install is running.
EngineFileOperations engineFileOperations()
{
    EngineFileOperations ops;
    ops.loadFile = g_loadFile.load(std::memory_order_acquire);
    ops.writeModulePreset = g_writeModulePreset.load(std::memory_order_acquire);
    ops.replaceFile = g_replaceFile.load(std::memory_order_acquire);
    ops.loadModulePreset = g_loadModulePreset.load(std::memory_order_acquire);
    return ops;
}

std::int32_t SamplerEngine::loadFile(std::int32_t slot, const LocationPath& path, std::int32_t akaiOption,
    bool skipConversion, bool checkOutputs, bool noProgress)
{
    // Loaded once, so the pointer tested is the pointer called even if an install comes between.
    const auto load = g_loadFile.load(std::memory_order_acquire);
    return load != nullptr ? load(*this, slot, path, akaiOption, skipConversion, checkOutputs, noProgress)
                           : 10;
}

std::int32_t SamplerEngine::writeModulePreset(std::int32_t slot, std::int32_t group, std::int32_t modulator,
    std::int32_t kind, const LocationPath& path)
{
    const auto write = g_writeModulePreset.load(std::memory_order_acquire);
    // With no writer installed this does nothing and returns 0, where loadFile returns 10.
    return write != nullptr ? write(*this, slot, group, modulator, kind, path) : 0;
}

} // namespace zorvik
