#pragma once
// The logical drive list.
//
// Present but never enabled in this program: DriveList::update returns at once
// without touching any state, no list is built and no listener is called. The
// volumes it would hold are the local block-device mounts of the mount table
// (oslayer/Mounts.h), which DriveList::volumes reports for whoever asks.
// update is called on the main thread.

#include <cstdint>
#include <string>
#include <vector>

enum DriveListEvent : int32_t {
    DriveListVolumeArrived = 0,
    DriveListVolumeRemoved = 1,
};

struct DriveEntry {
    std::string text; ///< the volume's text
    char letter = 0;
};

namespace DriveList {

/// Never enabled here: returns without effect.
void update(int32_t event, const DriveEntry& entry);
/// Always false in this program.
bool isEnabled();
/// Mount points of the local volumes, from the mount table.
std::vector<std::string> volumes();

} // namespace DriveList
