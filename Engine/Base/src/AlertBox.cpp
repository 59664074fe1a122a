#include "Engine/Base/AlertBox.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace zorvik {

namespace {

char g_caption[256] = "Velmora";
std::atomic<bool> g_showing{false};

} // namespace

void AlertBox::setCaption(const char* text)
{
    if (!text)
        text = "";
    std::strncpy(g_caption, text, sizeof g_caption - 1);
    g_caption[sizeof g_caption - 1] = '\0';
}

const char* AlertBox::caption()
{
    return g_caption;
}

bool AlertBox::isShowing()
{
    return g_showing.load(std::memory_order_relaxed);
}

int AlertBox::show(const AlertBox& box, const String& message, unsigned char flags)
{
    g_showing.store(true, std::memory_order_relaxed);
    const char* caption = box.title.isEmpty() ? g_caption : box.title.c_str();
    std::fprintf(stderr, "[%s] %s\n", caption, message.c_str());
    g_showing.store(false, std::memory_order_relaxed);
    (void)flags;
    return kOk;
}

} // namespace zorvik
