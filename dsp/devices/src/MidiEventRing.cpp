#include "dsp/devices/MidiEventRing.h"

#include <cstring>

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

TMidiEventRing::Claim TMidiEventRing::claim()
{
    Claim c;
    c.count = written_.fetch_add(1, std::memory_order_acq_rel);
    Slot& slot = slots_[c.count % kCapacity];
    const uint64_t mine = 2 * c.count + 1;
    // The slot is free for this event when it holds a finished event of an
    // earlier lap. A writer of an earlier lap still in it (odd), or a later
    // lap already there, is not waited for: the event is given up instead.
    uint64_t seq = slot.sequence.load(std::memory_order_acquire);
    if ((seq & 1) == 0 && seq < mine
        && slot.sequence.compare_exchange_strong(
            seq, mine, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        c.slot = &slot;
        return c;
    }
    // Readers pass over the event. Another writer can only raise the mark,
    // so each retry follows a change that made progress.
    uint64_t mark = slot.givenUp.load(std::memory_order_relaxed);
    while (mark < c.count + 1
        && !slot.givenUp.compare_exchange_strong(
            mark, c.count + 1, std::memory_order_release, std::memory_order_relaxed)) { }
    return c;
}

void TMidiEventRing::publish(const Claim& c, const TMidiEvent& event)
{
    if (!c.slot)
        return;
    uint64_t words[8];
    std::memcpy(words, &event, sizeof words);
    // The odd sequence is visible before any word changes: a reader that saw
    // the old event whole checks the sequence again and drops its copy.
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < 8; ++i)
        c.slot->words[i].store(words[i], std::memory_order_relaxed);
    c.slot->sequence.store(2 * (c.count + 1), std::memory_order_release);
}

uint64_t TMidiEventRing::write(const TMidiEvent& event)
{
    const Claim c = claim();
    publish(c, event);
    return c.count;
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
        if (before < expected) {
            // Its writer is still at work (or has not taken the slot yet):
            // the event is read on the next look, unless it was given up.
            if (before != expected - 1 && slot.givenUp.load(std::memory_order_acquire) > r) {
                lapped_.fetch_add(1, std::memory_order_relaxed);
                *readCount = r + 1;
                continue;
            }
            return false;
        }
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
