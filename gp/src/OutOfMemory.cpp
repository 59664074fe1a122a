/*
 * Installs a handler for failed operator new calls that can give up a reserve block once, so the
 * allocation is tried again with that memory free. Without a reserve, the failure ends in
 * std::bad_alloc. The reserve must be set again after each use, and restoring the previous handler
 * frees it too.
 */
#include "gp/OutOfMemory.h"

#include <cstdlib>
#include <new>

namespace {

std::new_handler g_previous = nullptr;
bool g_installed = false;
void* g_reserve = nullptr;

void handlerThunk()
{
    // Decline when there is no reserve to give back: the allocation fails with
    // std::bad_alloc (and the nothrow forms return null).
    if (gpOutOfMemoryHandler() == 0)
        throw std::bad_alloc();
}

} // namespace

bool gpInstallNewHandler()
{
    if (g_installed)
        return true;
    std::new_handler replaced = std::set_new_handler(handlerThunk);
    // Keeping our own thunk as the previous handler would make gpRestoreNewHandler install it
    // again.
    g_previous = replaced == handlerThunk ? nullptr : replaced;
    g_installed = true;
    return true;
}

void gpRestoreNewHandler()
{
    gpSetOutOfMemoryReserve(0);
    if (!g_installed)
        return;
    std::set_new_handler(g_previous);
    g_previous = nullptr;
    g_installed = false;
}

void gpSetOutOfMemoryReserve(int32_t kilobytes)
{
    std::free(g_reserve);
    g_reserve = nullptr;
    if (kilobytes > 0)
        g_reserve = std::malloc(static_cast<std::size_t>(kilobytes) * 1024u);
}

int gpOutOfMemoryHandler()
{
    if (g_reserve) {
        gpSetOutOfMemoryReserve(0);
        return 1;
    }
    return 0;
}

bool gpNewHandlerInstalled()
{
    return g_installed && std::get_new_handler() == handlerThunk;
}
