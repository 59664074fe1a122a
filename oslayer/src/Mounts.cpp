#include "oslayer/Mounts.h"

#include <fstream>
#include <sstream>

namespace oslayer {
namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

} // namespace

std::vector<MountPoint> parseMountInfo(const std::string& text)
{
    std::vector<MountPoint> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string f;
        while (fields >> f)
            parts.push_back(f);
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        std::size_t dash = 0;
        for (std::size_t i = 6; i < parts.size(); ++i) {
            if (parts[i] == "-") {
                dash = i;
                break;
            }
        }
        if (dash == 0 || dash + 2 >= parts.size())
            continue;
        MountPoint m;
        m.mountPath = unescape(parts[4]);
        m.fileSystem = parts[dash + 1];
        m.device = unescape(parts[dash + 2]);
        if (m.device.compare(0, 5, "/dev/") != 0 || m.mountPath.empty() || m.mountPath[0] != '/')
            continue;
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::vector<MountPoint> localMounts()
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseMountInfo(text.str());
}

} // namespace oslayer
