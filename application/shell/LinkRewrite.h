// Links into the installation folder ("instdir://" + a relative path), as
// the downloaded information files of the content library write them.
#pragma once

#include <string>

namespace zorvik {

/// Rewrites an "instdir://" link in place to "file:///" + installDir + "/" +
/// the relative path joined with "/"; any other text stays as it is. The
/// link comes from outside: a path that climbs ("..") or names an absolute
/// or drive location cannot leave the installation folder, the text is
/// emptied instead (and nothing opens). True unless it was refused.
bool rewriteInstallLink(std::string& text, const std::string& installDir);

} // namespace zorvik
