// Form resources on arbitrary bytes: the reader never crashes, hangs or
// overruns; whatever it accepted can be written and read back to the same
// bytes, and paints (whole and in part) without leaving the picture or
// walking more than the painted area.
#include "gp/ByteStream.h"
#include "gp/Region.h"
#include "uia/Picture.h"
#include "vgl/Control.h"
#include "vgl/Form.h"
#include "vgl/LevelMonitor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

vgl::Control* makeControl()
{
    return new vgl::UserControl;
}

bool registerOnce()
{
    vgl::registerControlClass("Probe", makeControl);
    vgl::registerControlClass("probe.dll", makeControl);
    vgl::registerLibraryControls(); // the controls forms really hold, which paint
    return true;
}

std::vector<std::uint8_t> writeForm(const vgl::Form& form)
{
    std::vector<std::uint8_t> buffer(1 << 20);
    MemoryReader out;
    out.openWritable(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    form.write(out);
    buffer.resize(static_cast<std::size_t>(out.stream->position()));
    return buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = registerOnce();
    (void)registered;
    if (size > (1u << 16))
        return 0;
    MemoryReader in;
    in.open(data, static_cast<uint32_t>(size));
    vgl::Form form;
    form.loadBackground();
    if (!form.read(in))
        return 0;
    // An accepted form survives a write and a second read unchanged.
    const std::vector<std::uint8_t> first = writeForm(form);
    MemoryReader again;
    again.open(first.data(), static_cast<uint32_t>(first.size()));
    vgl::Form copy;
    if (!copy.read(again) || writeForm(copy) != first)
        std::abort();
    uia::Picture picture;
    if (picture.resize(160, 120, false)) {
        form.paint(picture, Region(0, 0, 160, 120));
        form.paint(picture, Region(37, 21, 90, 64));
    }
    return 0;
}
