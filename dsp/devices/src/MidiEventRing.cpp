#include "dsp/devices/MidiEventRing.h"

#include <cstring>
#include <thread>

TMidiEventRing::TMidiEventRing()
    : slots_(new Slot[kCapacity])
{
    for (int32_t i = 0; i < kCapacity; ++i)
        for (auto& w : slots_[i].words)
            w.store(0, std::memory_order_relaxed);
}

TMidiEventRing::~TMidiEventRing()
{
    delete[] slots_;
}

uint64_t TMidiEventRing::write(const TMidiEvent& event)
{
    while (writing_.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
    const uint64_t n = written_.load(std::memory_order_relaxed);
    Slot& slot = slots_[n % kCapacity];
    uint64_t words[8];
    std::memcpy(words, &event, sizeof words);
    slot.sequence.store(2 * n + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < 8; ++i)
        slot.words[i].store(words[i], std::memory_order_relaxed);
    slot.sequence.store(2 * (n + 1), std::memory_order_release);
    written_.store(n + 1, std::memory_order_release);
    writing_.clear(std::memory_order_release);
    return n;
}

bool TMidiEventRing::peek(uint64_t* readCount, TMidiEvent* out) const
{
    for (;;) {
        const uint64_t w = written_.load(std::memory_order_acquire);
        uint64_t r = *readCount;
        if (r > w)
            r = w; // a count from before a reset: start at the present
        if (w - r > uint64_t(kCapacity)) {
            lapped_.fetch_add(w - kCapacity - r, std::memory_order_relaxed);
            r = w - kCapacity;
        }
        *readCount = r;
        if (r == w)
            return false;
        const Slot& slot = slots_[r % kCapacity];
        const uint64_t expected = 2 * (r + 1);
        const uint64_t before = slot.sequence.load(std::memory_order_acquire);
        if (before != expected) {
            // Overwritten (or being overwritten) since we looked: skip past it.
            lapped_.fetch_add(1, std::memory_order_relaxed);
            *readCount = r + 1;
            continue;
        }
        uint64_t words[8];
        for (int i = 0; i < 8; ++i)
            words[i] = slot.words[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) != expected) {
            lapped_.fetch_add(1, std::memory_order_relaxed);
            *readCount = r + 1;
            continue;
        }
        std::memcpy(out, words, sizeof words);
        return true;
    }
}
