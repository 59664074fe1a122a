// Container file directories from outside.
#include "Engine/Base/ContainerFile.h"

#include "MemoryFile.h"

#include <cstdint>

using namespace zorvik;

// Treats the input as a whole container file and takes each path in turn through lookup, opening a
// sample header, opening a patch header, then listing and counting items for types 0 to 3. No
// result is checked, so a run can fail only by crashing, hanging or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::MemoryFile f(data, size);
    // The last path, a/a/b/a, ends in a file that shares its name with two of its directories.
    const LocationPath paths[] = {
        LocationPath(),
        LocationPath(String("a"), false),
        [] {
            LocationPath p;
            p.appendItem(LocationItem(LocationItem::kDirectory, String("a")));
            p.appendItem(LocationItem(LocationItem::kDirectory, String("a")));
            p.appendItem(LocationItem(LocationItem::kDirectory, String("b")));
            p.appendItem(LocationItem(LocationItem::kFile, String("a")));
            return p;
        }(),
    };
    for (const LocationPath& p : paths) {
        std::int64_t offset = 0;
        ContainerFile::findItem(f, p, offset);
        ContainerFile::SampleHeader sh;
        ContainerFile::PatchHeader ph;
        ContainerFile::openSample(f, p, sh, offset);
        ContainerFile::openPatch(f, p, ph, offset);
        ChainedList<String> names;
        for (int type = 0; type <= 3; ++type) {
            ContainerFile::listItems(f, p, type, names);
            ContainerFile::countItems(f, p, type);
        }
    }
    return 0;
}
