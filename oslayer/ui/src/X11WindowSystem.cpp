#include "oslayer/ui/WindowSystem.h"
namespace oslayer::ui {
std::unique_ptr<WindowSystem> openX11WindowSystem(const char*) { return nullptr; }
std::vector<std::string> parseUriList(const std::string&) { return {}; }
}
