#pragma once
// Start-up and shut-down of the GUI control library.
//
// vglInit checks the version words its caller was built with (and those of the
// platform services and the windowing layer on its behalf) and prepares the
// region pool; vglExit empties the form and control registries and releases
// the pool. Failed checks are assertion reports from "vgl/src/Init_VGL".

#include <cstdint>

namespace vgl {

constexpr std::uint32_t kVglVersion = 0x03000003u;
constexpr std::uint32_t kBuildWord = 0x00060031u;

/// Test hook: when set, failed checks call it instead of ending the process.
using VersionFailureHook = void (*)(const char* path, int line);
void setVersionFailureHook(VersionFailureHook hook);

} // namespace vgl

bool vglInit(std::uint32_t version, std::uint32_t buildWord);
bool vglExit();
void vglCheckVersion(std::uint32_t version, std::uint32_t buildWord);
bool vglIsInitialised();
