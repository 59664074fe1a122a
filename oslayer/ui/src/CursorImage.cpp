/*
 * Reads a cursor from text: a CURSOR line with id, size and hot spot, then one line per pixel row
 * between bars. loadCursorImage() finds the text among a module's resources and parseCursorImage()
 * checks it; malformed text gives nullopt, not a partly filled image.
 */
#include "oslayer/ui/CursorImage.h"

#include <cstdio>
#include <sstream>
#include <string>

namespace oslayer::ui {

std::optional<CursorImage> parseCursorImage(const char* text, std::size_t size)
{
    if (!text)
        return std::nullopt;
    std::istringstream in(std::string(text, size));
    std::string line;
    CursorImage c;
    bool header = false;
    int rows = 0;
    while (std::getline(in, line)) {
        // getline leaves the '\r' of a CRLF ending, which would make a pixel row one character too
        // long.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!header) {
            if (line.empty() || line[0] == '#')
                continue;
            unsigned id = 0;
            int w = 0, h = 0, hx = 0, hy = 0;
            char extra = 0;
            // The last %c catches trailing text: a proper line converts five values, one with an
            // extra word six. The hot spot must lie inside the image, so a width of 32 allows hotX
            // from 0 to 31.
            if (std::sscanf(line.c_str(), "CURSOR %u %d %d %d %d %c", &id, &w, &h, &hx, &hy, &extra) != 5
                || id > 65535 || w < 1 || w > 64 || h < 1 || h > 64 || hx < 0 || hx >= w || hy < 0 || hy >= h)
                return std::nullopt;
            c.id = static_cast<std::uint16_t>(id);
            c.width = w;
            c.height = h;
            c.hotX = hx;
            c.hotY = hy;
            c.pixels.reserve(static_cast<std::size_t>(w * h));
            header = true;
            continue;
        }
        if (rows == c.height) {
            if (line.empty() || line[0] == '#')
                continue;
            return std::nullopt; // more rows than the header gives
        }
        // A width of 3 needs 5 characters: "|# .|" gives black, transparent, white. Blank lines
        // and # lines are not skipped between rows; they fail here.
        if (line.size() != static_cast<std::size_t>(c.width) + 2 || line.front() != '|' || line.back() != '|')
            return std::nullopt;
        for (int x = 0; x < c.width; ++x) {
            switch (line[static_cast<std::size_t>(x) + 1]) {
            case ' ':
                c.pixels.push_back(CursorImage::Transparent);
                break;
            case '#':
                c.pixels.push_back(CursorImage::Black);
                break;
            case '.':
                c.pixels.push_back(CursorImage::White);
                break;
            default:
                return std::nullopt;
            }
        }
        ++rows;
    }
    if (!header || rows != c.height)
        return std::nullopt;
    return c;
}

std::optional<CursorImage> loadCursorImage(ModuleHandle module, std::uint16_t id)
{
    const ResourceEntry* e = findResource(module, "CURSOR", id);
    if (!e || !e->data)
        return std::nullopt;
    auto c = parseCursorImage(reinterpret_cast<const char*>(e->data), e->size);
    // The id stands in the resource table and in the text, and the two must agree.
    if (c && c->id != id)
        return std::nullopt;
    return c;
}

} // namespace oslayer::ui
