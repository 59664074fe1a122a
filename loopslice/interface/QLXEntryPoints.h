#pragma once
// The 14 exports of the QLX Shared Library as function pointers, bound by
// name from a module loaded at run time: the one binder of the program's
// loop-file binding and of the tests that load the built library.

#include "loopslice/interface/QLXInterface.h"

struct QLXEntryPoints {
#define QLX_ENTRY_POINT(result, name, parameters, member) decltype(&::name) member = nullptr;
    QLX_EXPORT_LIST(QLX_ENTRY_POINT)
#undef QLX_ENTRY_POINT

    /// Binds every export with resolve(name) (a dlsym over the module);
    /// true when all 14 were found. Missing ones stay null.
    template <class Resolve> bool bind(Resolve&& resolve)
    {
        bool all = true;
#define QLX_BIND_ENTRY_POINT(result, name, parameters, member)                                               \
    member = reinterpret_cast<decltype(&::name)>(resolve(#name));                                            \
    all = all && member != nullptr;
        QLX_EXPORT_LIST(QLX_BIND_ENTRY_POINT)
#undef QLX_BIND_ENTRY_POINT
        return all;
    }

    /// True when no export is bound.
    bool empty() const
    {
        bool none = true;
#define QLX_ENTRY_POINT_NULL(result, name, parameters, member) none = none && member == nullptr;
        QLX_EXPORT_LIST(QLX_ENTRY_POINT_NULL)
#undef QLX_ENTRY_POINT_NULL
        return none;
    }
};
