// The program's constant product record: names, feature word, menu command
// of the audio setup and the skin of the main window. Nothing writes it at
// run time.
#pragma once

#include <cstdint>

namespace zorvik::ProductConfiguration {

/// Name of the settings key of all settings.
constexpr const char* productKey = "Zorvik";
/// Caption of every alert; the text after "About" in the About dialog.
constexpr const char* caption = "Zorvik";
/// The main window's title: the maker, one blank, the display name.
constexpr const char* fullName = "Velmora Zorvik";
/// First words of the sample-rate message.
constexpr const char* pluginName = "Zorvik";
/// 1: stand-alone with its own audio devices and network sync.
constexpr std::int32_t hostMode = 1;
constexpr std::int32_t productVariant = 0;
/// Set: no browser, no network sync, no Sync menu.
constexpr bool embedded = false;
/// Bit 0: check the content library file at start; bit 2: network sync offered.
constexpr std::uint32_t featureFlags = 0x27;
constexpr std::int32_t setupCommand = 106;
constexpr std::int32_t pictureMapId = 1;
constexpr std::int32_t fontMapId = 1;
constexpr std::int32_t iconId = 127;

constexpr bool networkSyncOffered()
{
    return (featureFlags & 4u) != 0 && hostMode == 1 && !embedded && productVariant == 0;
}

} // namespace zorvik::ProductConfiguration
