/*
 * Keeps a process-wide pointer to the application object constructed last, set only after its
 * version record has parsed.
 */
#include "loopslice/kestrum/Application.h"

#include <cstdio>
#include <cstring>

#include "loopslice/kestrum/Exceptions.h"

namespace NSKestrum {

namespace {
CLowLevelApplication* gApplication = nullptr;
}

CLowLevelApplication::CLowLevelApplication(std::string modulePath, const char* record)
    : modulePath_(std::move(modulePath))
    , creator_(std::this_thread::get_id())
{
    // "ZVERSION FileVersion=a.b.c.d;ProductName=..."
    if (!record)
        throw XBase();
    const char* v = std::strstr(record, "FileVersion=");
    if (!v
        || std::sscanf(v, "FileVersion=%d.%d.%d.%d", &fileVersion_[0], &fileVersion_[1], &fileVersion_[2],
               &fileVersion_[3])
            != 4)
        throw XBase();
    const char* e = std::strchr(v, ';');
    productVersion_.assign(v + 12, e ? size_t(e - v - 12) : std::strlen(v + 12));
    gApplication = this;
}

CLowLevelApplication::~CLowLevelApplication()
{
    // A later object may have taken over the pointer, and its registration must survive.
    if (gApplication == this)
        gApplication = nullptr;
}

CLowLevelApplication* getApplication()
{
    return gApplication;
}

} // namespace NSKestrum
