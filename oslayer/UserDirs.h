#pragma once
// The user's well-known folders, from $XDG_CONFIG_HOME/user-dirs.dirs (or
// $HOME/.config/user-dirs.dirs). Lines read XDG_DESKTOP_DIR="$HOME/Desktop";
// only "$HOME/..." and absolute paths are taken, as the format allows. A
// missing file or entry falls back to $HOME/Desktop and $HOME/Documents.
// The file is outside input: malformed lines are skipped.

#include <string>

namespace oslayer {

enum class UserDir { Desktop, Documents };

/// The folder of `which` from user-dirs text, with `home` for $HOME; empty
/// when the text has no usable entry for it.
std::string parseUserDir(const std::string& text, UserDir which, const std::string& home);

/// The folder of `which` for this user (the fallback when not configured);
/// empty without a home folder.
std::string userDir(UserDir which);

} // namespace oslayer
