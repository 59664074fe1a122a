// The network setup dialog's monitor of received OSC messages.
//
// The port manager calls the handler on the audio thread: it formats the
// message ("address arg arg ") with to_chars into one fixed 256-byte slot of
// a single-producer, single-consumer ring, and never allocates, locks or
// throws; a full ring drops the text and counts it. The dialog's timer tick
// (main thread) takes the texts and applies the monitor mode to the shown
// text: New Line shows the last message, Append Line keeps the last five
// lines, Off leaves it, Clear empties it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class TOSCPacketReader;

namespace zorvik {

class OscMonitor {
public:
    static constexpr std::size_t kTextSize = 256;
    static constexpr std::size_t kSlots = 64;
    static constexpr int kShownLines = 5;
    enum Mode : int { kNewLine = 0, kAppendLine = 1, kClear = 2, kOff = 3 };

    /// The port manager's message handler (audio thread): formats and
    /// queues; answers false, so every other handler keeps precedence.
    static bool handler(void* monitor, TOSCPacketReader* reader) noexcept;
    /// Formats one message into the ring; false when it was not queued (an
    /// argument other than 'i' or 'f', or the ring is full).
    bool push(TOSCPacketReader& reader) noexcept;

    /// Main thread: the menu's choice (Clear empties the text at once).
    void setMode(int mode);
    int mode() const { return m_mode; }
    /// Main thread, each tick: takes the queued texts; true when the shown
    /// text changed.
    bool take();
    const std::string& text() const { return m_text; }
    /// Texts dropped because the ring was full.
    std::uint64_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    struct Slot {
        std::array<char, kTextSize> text;
        std::size_t length;
    };
    std::array<Slot, kSlots> m_slots{};
    std::atomic<std::size_t> m_write{0}, m_read{0};
    std::atomic<std::uint64_t> m_dropped{0};
    int m_mode = kAppendLine;
    std::string m_text;
};

} // namespace zorvik
