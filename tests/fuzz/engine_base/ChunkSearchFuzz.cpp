// RIFF and IFF chunk walks over hostile files.
#include "Engine/Base/File.h"

#include "MemoryFile.h"

#include <cstdint>

using namespace zorvik;

// Walks each input twice, as a little-endian WAVE file and as a big-endian AIFF file, and looks
// for chunks in the form and inside every chunk found. Results are dropped, so only a crash, hang
// or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint32_t ids[]
        = {fourCC("fmt "), fourCC("data"), fourCC("smpl"), fourCC("COMM"), fourCC("SSND"), fourCC("LIST")};
    for (int big = 0; big < 2; ++big) {
        fuzz::MemoryFile f(data, size);
        ChunkInfo form;
        form.id = big ? fourCC("FORM") : fourCC("RIFF");
        form.formType = big ? fourCC("AIFF") : fourCC("WAVE");
        // Without a matching outer form there is no range to search, so the other layout is tried.
        if (!f.findForm(form, big != 0, big ? 2 : 0))
            continue;
        for (uint32_t id : ids) {
            for (int typed = 0; typed < 2; ++typed) {
                ChunkInfo c;
                c.id = id;
                c.formType = fourCC("INFO");
                if (f.findChunk(c, form, big != 0, typed != 0, big ? 2 : 0)) {
                    ChunkInfo inner;
                    inner.id = fourCC("INAM");
                    f.findChunk(inner, c, big != 0, false, 2);
                }
            }
        }
    }
    return 0;
}
