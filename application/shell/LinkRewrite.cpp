#include "application/shell/LinkRewrite.h"

#include <vector>

namespace zorvik {

namespace {
constexpr const char kScheme[] = "instdir://";
constexpr std::size_t kSchemeLength = sizeof kScheme - 1;
} // namespace

bool rewriteInstallLink(std::string& text, const std::string& installDir)
{
    if (text.compare(0, kSchemeLength, kScheme) != 0)
        return true;
    const std::string rest = text.substr(kSchemeLength);
    // Absolute ("/x", "\x") or drive ("C:") locations are refused.
    if (rest.empty() || rest[0] == '/' || rest[0] == '\\' || rest.find(':') != std::string::npos) {
        text.clear();
        return false;
    }
    std::vector<std::string> parts;
    std::string part;
    // The extra pass at i == rest.size() closes the last part, which has no separator after it.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '/' || rest[i] == '\\') {
            // Refused at any depth, even where the path would stay inside, as in "a/../b".
            if (part == "..") {
                text.clear();
                return false;
            }
            // Doubled separators and "." drop out: "a//./b\c" is joined as "a/b/c".
            if (!part.empty() && part != ".")
                parts.push_back(part);
            part.clear();
        } else {
            part += rest[i];
        }
    }
    std::string joined;
    for (const std::string& p : parts)
        joined += (joined.empty() ? "" : "/") + p;
    text = "file:///" + installDir + "/" + joined;
    return true;
}

} // namespace zorvik
