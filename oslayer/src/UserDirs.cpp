/*
 * Finds the user's desktop or documents folder from the XDG user-dirs.dirs file. userDir picks the
 * file from the environment, reads it whole and hands the text with the home path to parseUserDir,
 * which touches neither disk nor environment. An empty result from the parser means no usable
 * entry, and userDir then falls back to a fixed folder name under home, or to an empty string
 * without HOME.
 */
#include "oslayer/UserDirs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace oslayer {

std::string parseUserDir(const std::string& text, UserDir which, const std::string& home)
{
    const std::string key = which == UserDir::Desktop ? "XDG_DESKTOP_DIR" : "XDG_DOCUMENTS_DIR";
    std::istringstream lines(text);
    std::string line, found;
    while (std::getline(lines, line)) {
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] == '#' || line.compare(i, key.size(), key) != 0)
            continue;
        i += key.size();
        // The equals sign must follow the key directly, so a longer name that merely begins with
        // the key is skipped.
        if (i >= line.size() || line[i] != '=' || i + 1 >= line.size() || line[i + 1] != '"')
            continue;
        // Up to the closing quote; a backslash escapes the next character.
        std::string unescaped;
        bool closed = false;
        for (std::size_t k = i + 2; k < line.size(); ++k) {
            if (line[k] == '"') {
                closed = true;
                break;
            }
            if (line[k] == '\\' && k + 1 < line.size())
                ++k;
            unescaped.push_back(line[k]);
        }
        if (!closed)
            continue;
        // $HOME counts only as a whole path component: with home /home/u, "$HOME/Desk" gives
        // /home/u/Desk, while "$HOMES/Desk" is ignored and an earlier match stays.
        if (unescaped.rfind("$HOME", 0) == 0 && (unescaped.size() == 5 || unescaped[5] == '/')) {
            if (home.empty())
                continue;
            found = home + unescaped.substr(5);
        } else if (!unescaped.empty() && unescaped[0] == '/')
            found = unescaped;
        // The last valid line wins, as the shell that sources the file sees it.
    }
    // The size check keeps a bare "/" intact; "/data//" becomes "/data".
    while (found.size() > 1 && found.back() == '/')
        found.pop_back();
    return found;
}

std::string userDir(UserDir which)
{
    const char* homeEnv = std::getenv("HOME");
    const std::string home = homeEnv ? homeEnv : "";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string file;
    // A relative XDG_CONFIG_HOME is treated as unset, so the file under home is used instead.
    if (config && config[0] == '/')
        file = std::string(config) + "/user-dirs.dirs";
    else if (!home.empty())
        file = home + "/.config/user-dirs.dirs";
    if (!file.empty()) {
        std::ifstream in(file);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            const std::string dir = parseUserDir(text.str(), which, home);
            if (!dir.empty())
                return dir;
        }
    }
    if (home.empty())
        return {};
    return home + (which == UserDir::Desktop ? "/Desktop" : "/Documents");
}

} // namespace oslayer
