#pragma once
// Loads the built "QLX Shared Library.so" once per test program and binds
// its 14 exports by name, the way the program does.

#include <dlfcn.h>

#include <new>

#include "loopslice/QLXInterface.h"

struct QlxExports {
    void* module = nullptr;
    std::new_handler handlerBeforeLoad = nullptr;
    std::new_handler handlerAfterLoad = nullptr;
    decltype(&::Open) open = nullptr;
    decltype(&::Close) close = nullptr;
    decltype(&::QLXCreate) create = nullptr;
    decltype(&::QLXDelete) destroy = nullptr;
    decltype(&::QLXGetInfo) getInfo = nullptr;
    decltype(&::QLXGetInfoFromBuffer) getInfoFromBuffer = nullptr;
    decltype(&::QLXGetCreatorInfo) getCreatorInfo = nullptr;
    decltype(&::QLXGetSliceInfo) getSliceInfo = nullptr;
    decltype(&::QLXSetOutputSampleRate) setOutputSampleRate = nullptr;
    decltype(&::QLXRenderSlice) renderSlice = nullptr;
    decltype(&::QLXStartPreview) startPreview = nullptr;
    decltype(&::QLXStopPreview) stopPreview = nullptr;
    decltype(&::QLXRenderPreviewBatch) renderPreviewBatch = nullptr;
    decltype(&::QLXSetPreviewTempo) setPreviewTempo = nullptr;
};

inline void testNewHandler() {}

/// The loaded library (loaded on first use; Open has been called).
inline QlxExports& loadedLibrary()
{
    static QlxExports e = [] {
        QlxExports x;
        std::set_new_handler(&testNewHandler);
        x.handlerBeforeLoad = std::get_new_handler();
        x.module = dlopen(QLX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        x.handlerAfterLoad = std::get_new_handler();
        std::set_new_handler(nullptr);
        if (!x.module)
            return x;
        auto bind = [&](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(x.module, name)); };
        bind(x.open, "Open");
        bind(x.close, "Close");
        bind(x.create, "QLXCreate");
        bind(x.destroy, "QLXDelete");
        bind(x.getInfo, "QLXGetInfo");
        bind(x.getInfoFromBuffer, "QLXGetInfoFromBuffer");
        bind(x.getCreatorInfo, "QLXGetCreatorInfo");
        bind(x.getSliceInfo, "QLXGetSliceInfo");
        bind(x.setOutputSampleRate, "QLXSetOutputSampleRate");
        bind(x.renderSlice, "QLXRenderSlice");
        bind(x.startPreview, "QLXStartPreview");
        bind(x.stopPreview, "QLXStopPreview");
        bind(x.renderPreviewBatch, "QLXRenderPreviewBatch");
        bind(x.setPreviewTempo, "QLXSetPreviewTempo");
        if (x.open)
            x.open();
        return x;
    }();
    return e;
}
