// The QuickSearch database over hostile record runs. Container files named by
// records are not opened (a record may name any file on this machine).
#include "Engine/Samples/QuickSearchDatabase.h"

#include "fuzz/engine_base/MemoryFile.h"

#include <cstdint>

using namespace zorvik;

namespace {

class FuzzSearch : public QuickSearchDatabase {
protected:
    std::unique_ptr<File> openContainer(const LocationPath&) override { return nullptr; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::MemoryFile db(data, size);
    LocationPath missing;
    missing.fromText(String("/nowhere/zorvik-fuzz-missing.wav"), LocationPath::kSlash);
    FuzzSearch search;
    int calls = 0;
    search.search(db, missing, [&](const char*, float) { return ++calls > 100000; });
    return 0;
}
