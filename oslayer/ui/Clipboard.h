#pragma once
// The clipboard, independent of the display.
//
// Formats are registered by name (the same name gives the same identifier for
// the whole process; identifiers start at 0xC000). Content is a set of byte
// blocks, one per format, replaced as a whole by the owner that empties the
// clipboard. The in-process backend (the default, used by every test) keeps the
// blocks in memory; the display backend publishes them as the X11 CLIPBOARD
// selection with the format name as its target, so that other running copies
// of the program can paste them.
//
// Threads: main thread; the in-process store has a lock of its own.
//
// @code
//   auto fmt = oslayer::ui::registerClipboardFormat("__Marvok_clp_zone_");
//   oslayer::ui::ClipboardSession cb;
//   if (cb.open()) { cb.empty(); cb.set(fmt, bytes); }
// @endcode

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oslayer::ui {

using ClipboardFormat = std::uint32_t;

/// Registers (or finds) a format by name; 0 for an empty name.
ClipboardFormat registerClipboardFormat(const std::string& name);
/// The name of a registered format, empty when unknown.
std::string clipboardFormatName(ClipboardFormat format);

class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    /// Drops every block (the caller becomes the owner).
    virtual void empty() = 0;
    virtual bool set(ClipboardFormat format, std::vector<unsigned char> data) = 0;
    virtual std::optional<std::vector<unsigned char>> get(ClipboardFormat format) = 0;
};

/// Installs a backend (not owned). Null restores the in-process one.
void setClipboardBackend(ClipboardBackend* backend);

/// Open for the life of the object: the clipboard is closed when it ends.
class ClipboardSession {
public:
    ClipboardSession() = default;
    ~ClipboardSession();
    ClipboardSession(const ClipboardSession&) = delete;
    ClipboardSession& operator=(const ClipboardSession&) = delete;

    bool open();
    void empty();
    bool set(ClipboardFormat format, std::vector<unsigned char> data);
    std::optional<std::vector<unsigned char>> get(ClipboardFormat format);

private:
    ClipboardBackend* m_backend = nullptr;
};

/// The in-process store (tests).
namespace inprocess {
/// Puts a block on the clipboard as another program would.
void put(ClipboardFormat format, std::vector<unsigned char> data);
/// Drops everything.
void clear();
/// Makes the next open fail (the clipboard is held elsewhere).
void failNextOpen();
} // namespace inprocess

} // namespace oslayer::ui
