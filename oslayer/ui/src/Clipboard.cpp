/*
 * Gives access to a clipboard through a session object and a replaceable backend, with an
 * in-process store as the fallback, and hands out ids for named formats. A ClipboardSession must
 * be opened before empty(), set() or get() have an effect, and its destructor closes it. The
 * format registry is separate from the backends, so changing the backend leaves the ids as they
 * are.
 */
#include "oslayer/ui/Clipboard.h"

#include <map>
#include <mutex>

namespace oslayer::ui {
namespace {

constexpr ClipboardFormat kFirstFormat = 0xC000;

struct Formats {
    std::mutex lock;
    std::map<std::string, ClipboardFormat> byName;
    std::map<ClipboardFormat, std::string> byId;
};

Formats& formats()
{
    static Formats f;
    return f;
}

class InProcessClipboard final : public ClipboardBackend {
public:
    bool open() override
    {
        std::lock_guard<std::mutex> guard(lock);
        // One-shot: the flag set by failNextOpen() is used up here, so the open after the failed
        // one succeeds.
        if (failOpen) {
            failOpen = false;
            return false;
        }
        return true;
    }
    void close() override { }
    void empty() override
    {
        std::lock_guard<std::mutex> guard(lock);
        blocks.clear();
    }
    bool set(ClipboardFormat format, std::vector<unsigned char> data) override
    {
        // 0 is what registerClipboardFormat() returns for an empty name, so it is not accepted as
        // a key.
        if (format == 0)
            return false;
        std::lock_guard<std::mutex> guard(lock);
        blocks[format] = std::move(data);
        return true;
    }
    std::optional<std::vector<unsigned char>> get(ClipboardFormat format) override
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = blocks.find(format);
        if (it == blocks.end())
            return std::nullopt;
        return it->second;
    }

    std::mutex lock;
    std::map<ClipboardFormat, std::vector<unsigned char>> blocks;
    bool failOpen = false;
};

InProcessClipboard& inProcess()
{
    static InProcessClipboard c;
    return c;
}

ClipboardBackend* g_backend = nullptr;

ClipboardBackend& backend()
{
    return g_backend ? *g_backend : inProcess();
}

} // namespace

ClipboardFormat registerClipboardFormat(const std::string& name)
{
    if (name.empty())
        return 0;
    Formats& f = formats();
    std::lock_guard<std::mutex> guard(f.lock);
    auto it = f.byName.find(name);
    if (it != f.byName.end())
        return it->second;
    // Ids follow the number of names: the first gets 0xC000, the second 0xC001. They stay unique
    // only as long as no entry is erased from byName.
    const ClipboardFormat id = kFirstFormat + static_cast<ClipboardFormat>(f.byName.size());
    f.byName.emplace(name, id);
    f.byId.emplace(id, name);
    return id;
}

std::string clipboardFormatName(ClipboardFormat format)
{
    Formats& f = formats();
    std::lock_guard<std::mutex> guard(f.lock);
    auto it = f.byId.find(format);
    return it == f.byId.end() ? std::string() : it->second;
}

void setClipboardBackend(ClipboardBackend* b)
{
    g_backend = b;
}

ClipboardSession::~ClipboardSession()
{
    if (m_backend)
        m_backend->close();
}

bool ClipboardSession::open()
{
    // A repeated open does not reach the backend again, so the single close() in the destructor
    // matches it.
    if (m_backend)
        return true;
    ClipboardBackend& b = backend();
    if (!b.open())
        return false;
    // Both the open flag and the backend to close: the session stays with this backend even if
    // setClipboardBackend() is called meanwhile, so the backend must outlive the session.
    m_backend = &b;
    return true;
}

void ClipboardSession::empty()
{
    if (m_backend)
        m_backend->empty();
}

bool ClipboardSession::set(ClipboardFormat format, std::vector<unsigned char> data)
{
    return m_backend && m_backend->set(format, std::move(data));
}

std::optional<std::vector<unsigned char>> ClipboardSession::get(ClipboardFormat format)
{
    if (!m_backend)
        return std::nullopt;
    return m_backend->get(format);
}

namespace inprocess {

void put(ClipboardFormat format, std::vector<unsigned char> data)
{
    // Emptied first so that the new block is the only one left. Both calls take the lock
    // themselves and it is not recursive, so it must not be held here.
    inProcess().empty();
    inProcess().set(format, std::move(data));
}

void clear()
{
    inProcess().empty();
}

void failNextOpen()
{
    std::lock_guard<std::mutex> guard(inProcess().lock);
    inProcess().failOpen = true;
}

} // namespace inprocess

} // namespace oslayer::ui
