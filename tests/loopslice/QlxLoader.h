#pragma once
// Loads the built "QLX Shared Library.so" once per test program and binds
// its 14 exports by name, the way the program does.

#include <dlfcn.h>

#include <new>

#include "loopslice/interface/QLXEntryPoints.h"

struct QlxExports : QLXEntryPoints {
    void* module = nullptr;
    std::new_handler handlerBeforeLoad = nullptr;
    std::new_handler handlerAfterLoad = nullptr;
};

inline void testNewHandler() { }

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
        x.bind([&](const char* name) { return dlsym(x.module, name); });
        if (x.open)
            x.open();
        return x;
    }();
    return e;
}
