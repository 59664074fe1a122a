// The library frame: the global object made when the library is loaded and
// destroyed (with every loop still open) when it is unloaded, and the 14
// exports, each forwarding to the global object. No new-handler is
// installed: operator new already throws, and a handler of ours would replace
// the program's and dangle once the library is unloaded.

#include <dlfcn.h>

#include <memory>

#include "loopslice/core/DspTables.h"
#include "loopslice/core/QLXDLL.h"
#include "loopslice/interface/QLXInterface.h"

// Written into ".zorvik.version" at build time (zorvik_version_stamp).
extern "C" const char zorvik_version_record_qlx_shared_library[] __attribute__((weak));

namespace {

struct LibraryFrame {
    std::unique_ptr<qlx::CQLXDLL> dll;

    LibraryFrame()
    {
        // The tables cache must outlive the loops the global object deletes.
        qlx::CDSPTablesCache::instance();
        try {
            Dl_info self{};
            if (dladdr(reinterpret_cast<void*>(&QLXCreate), &self) == 0 || !self.dli_fname)
                return;
            dll = std::make_unique<qlx::CQLXDLL>(self.dli_fname, zorvik_version_record_qlx_shared_library);
        } catch (...) {
            dll.reset(); // loads without its global object; Open reports false
        }
    }
};

LibraryFrame gFrame;

} // namespace

extern "C" {

uint8_t Open(void)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d && d->open() ? 1 : 0;
}

void Close(void)
{
    if (qlx::CQLXDLL* d = qlx::getQLXDLL())
        d->close();
}

int32_t QLXCreate(
    QLXLoopHandle* handle, const void* buffer, int32_t size, QLXProgressCallback callback, intptr_t userData)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->create(handle, buffer, size, callback, userData) : QLX_FAILED;
}

void QLXDelete(QLXLoopHandle* handle)
{
    if (qlx::CQLXDLL* d = qlx::getQLXDLL())
        d->destroyLoop(handle);
}

int32_t QLXGetInfo(QLXLoopHandle handle, uint32_t recordSize, QLXLoopInfo* info)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->getInfo(handle, recordSize, info) : QLX_FAILED;
}

int32_t QLXGetInfoFromBuffer(int32_t size, const void* buffer, uint32_t recordSize, QLXLoopInfo* info)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->getInfoFromBuffer(size, buffer, recordSize, info) : QLX_FAILED;
}

int32_t QLXGetCreatorInfo(QLXLoopHandle handle, uint32_t recordSize, QLXCreatorStrings* strings)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->getCreatorInfo(handle, recordSize, strings) : QLX_FAILED;
}

int32_t QLXGetSliceInfo(QLXLoopHandle handle, int32_t index, uint32_t recordSize, QLXSliceRecord* slice)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->getSliceInfo(handle, index, recordSize, slice) : QLX_FAILED;
}

int32_t QLXSetOutputSampleRate(QLXLoopHandle handle, int32_t rate)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->setOutputSampleRate(handle, rate) : QLX_FAILED;
}

int32_t QLXRenderSlice(QLXLoopHandle handle, int32_t index, int32_t capacity, QLXOutputBuffers* buffers)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->renderSlice(handle, index, capacity, buffers) : QLX_FAILED;
}

int32_t QLXStartPreview(QLXLoopHandle handle)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->startPreview(handle) : QLX_FAILED;
}

int32_t QLXStopPreview(QLXLoopHandle handle)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->stopPreview(handle) : QLX_FAILED;
}

int32_t QLXRenderPreviewBatch(QLXLoopHandle handle, int32_t frames, QLXOutputBuffers* buffers)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->renderPreviewBatch(handle, frames, buffers) : QLX_FAILED;
}

int32_t QLXSetPreviewTempo(QLXLoopHandle handle, int32_t tempo)
{
    qlx::CQLXDLL* d = qlx::getQLXDLL();
    return d ? d->setPreviewTempo(handle, tempo) : QLX_FAILED;
}

} // extern "C"
