/*
 * Passes message texts between two threads through two growing counters, each taken modulo 64 to
 * pick a slot. The writer fills a slot before it releases m_write; the reader copies the slots
 * before it releases m_read, so neither touches one the other still uses. This holds only with one
 * thread calling push and one calling take, which also owns the mode and the shown text.
 */
#include "application/osc/OscMonitor.h"

#include "dsp/osc/OscPacket.h"

#include <charconv>
#include <cstring>

namespace zorvik {

bool OscMonitor::handler(void* monitor, TOSCPacketReader* reader) noexcept
{
    if (monitor && reader)
        static_cast<OscMonitor*>(monitor)->push(*reader);
    return false;
}

bool OscMonitor::push(TOSCPacketReader& reader) noexcept
{
    const std::size_t w = m_write.load(std::memory_order_relaxed);
    // The difference is the number of waiting texts: 70 written and 6 read leaves 64, a full ring.
    if (w - m_read.load(std::memory_order_acquire) >= kSlots) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    Slot& slot = m_slots[w % kSlots];
    char* out = slot.text.data();
    char* const end = out + kTextSize;
    const char* address = reader.hasAddress() ? reader.address() : "";
    const std::size_t n = std::min(std::strlen(address), kTextSize - 2);
    std::memcpy(out, address, n);
    out += n;
    *out++ = ' ';
    while (reader.argumentsLeft() > 0) {
        const char tag = reader.nextTag();
        double value = 0.0;
        // Returning before m_write advances leaves the half-filled slot unpublished, and the next
        // message overwrites it.
        if ((tag != 'i' && tag != 'f') || !reader.tryReadNumber(value))
            return false; // not shown, as a message that cannot be read
        // Six significant digits, as a text stream writes a double.
        const std::to_chars_result r = std::to_chars(out, end, value, std::chars_format::general, 6);
        if (r.ec != std::errc() || r.ptr >= end)
            break; // the text is full: what fits is shown
        out = r.ptr;
        *out++ = ' ';
    }
    slot.length = static_cast<std::size_t>(out - slot.text.data());
    m_write.store(w + 1, std::memory_order_release);
    return true;
}

void OscMonitor::setMode(int mode)
{
    // Clear is not stored as the mode, so later lines follow the mode set before it.
    if (mode == kClear)
        m_text.clear();
    else if (mode >= kNewLine && mode <= kOff)
        m_mode = mode;
}

bool OscMonitor::take()
{
    bool changed = false;
    std::size_t r = m_read.load(std::memory_order_relaxed);
    const std::size_t w = m_write.load(std::memory_order_acquire);
    // Off matches neither branch below, yet its texts are still consumed and free their slots.
    for (; r != w; ++r) {
        const Slot& slot = m_slots[r % kSlots];
        const std::string line(slot.text.data(), slot.length);
        if (m_mode == kNewLine) {
            m_text = line + "\n";
            changed = true;
        } else if (m_mode == kAppendLine) {
            m_text += line + "\n";
            std::size_t lines = 0;
            for (char c : m_text)
                lines += c == '\n';
            // A sixth line makes this erase the text through its first newline, leaving five.
            while (lines > static_cast<std::size_t>(kShownLines)) {
                m_text.erase(0, m_text.find('\n') + 1);
                --lines;
            }
            changed = true;
        }
    }
    m_read.store(r, std::memory_order_release);
    return changed;
}

} // namespace zorvik
