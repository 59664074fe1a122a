/*
 * Lists the mount paths of local volumes; update() ignores its arguments and isEnabled() is a
 * constant false.
 */
#include "gp/DriveList.h"

#include "oslayer/Mounts.h"

namespace DriveList {

void update(int32_t, const DriveEntry&) { }

bool isEnabled()
{
    return false;
}

std::vector<std::string> volumes()
{
    std::vector<std::string> out;
    for (const oslayer::MountPoint& m : oslayer::localMounts())
        out.push_back(m.mountPath);
    return out;
}

} // namespace DriveList
