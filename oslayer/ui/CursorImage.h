#pragma once
// The program's own cursor pictures (resource type "CURSOR"), in a small text
// form of ours:
//   CURSOR <id> <width> <height> <hot x> <hot y>
//   |<width characters>|          one line per row, top row first:
//                                 '#' black, '.' white, ' ' transparent
// '#' starts a comment line outside the rows. A display backend turns them
// into real cursors; the headless backend only names the shape.

#include "oslayer/Resources.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace oslayer::ui {

struct CursorImage {
    enum Pixel : std::uint8_t { Transparent = 0, Black = 1, White = 2 };
    std::uint16_t id = 0;
    int width = 0, height = 0;
    int hotX = 0, hotY = 0;
    std::vector<std::uint8_t> pixels; ///< width * height, rows top first
    Pixel at(int x, int y) const
    {
        return static_cast<Pixel>(pixels[static_cast<std::size_t>(y * width + x)]);
    }
};

/// Empty when the text does not follow the form (sizes 1..64, hot spot inside).
std::optional<CursorImage> parseCursorImage(const char* text, std::size_t size);
std::optional<CursorImage> loadCursorImage(ModuleHandle module, std::uint16_t id);

} // namespace oslayer::ui
