/*
 * Holds OSC traffic on its way in and out: a ring of outgoing datagrams, a table of known hosts
 * and a pool of records for received messages. A sender reserves a slot, writes its packet in
 * place and commits it, and a later flush hands committed slots to the socket in order. The
 * functions here change the host table under its mutex, and entries are hidden and reused rather
 * than moved, so a host pointer can outlive the host it was fetched for.
 */
#include "dsp/osc/OscContainers.h"

#include <cstring>

// ---------------------------------------------------------------- output ring

TOSCOutputRing::TOSCOutputRing(size_t slots, int bufferSize)
    : ring_(slots)
    , bufferSize_(bufferSize > 0 ? bufferSize : 1)
{
    // All slots share this one block, and each keeps a raw pointer into it, so the block must not
    // be resized afterwards. With 1024-byte buffers, slot 2 starts at byte 2048.
    storage_.assign(ring_.size() * size_t(bufferSize_), 0);
    for (size_t i = 0; i < ring_.size(); ++i) {
        Slot& s = ring_.place(i);
        s.buffer = storage_.data() + i * size_t(bufferSize_);
        s.capacity = bufferSize_;
    }
}

// Gives the buffer of the next free slot without advancing the ring, so a second reserve() before
// commit() returns the same slot. Null means a missing destination or a full ring; only the full
// ring counts as a drop.
uint8_t* TOSCOutputRing::reserve(const TUdpAddress& destination)
{
    if (destination.isMissing())
        return nullptr;
    Slot* s = ring_.writePlace();
    if (!s) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    s->destination = destination;
    s->length = 0;
    return s->buffer;
}

// Asks the ring for the same write place that reserve() filled and publishes it. After a rejected
// length the place stays free for the next reserve().
void TOSCOutputRing::commit(int length)
{
    Slot* s = ring_.writePlace();
    if (!s || length <= 0 || length > s->capacity)
        return; // nothing reserved, or a packet that did not fit: dropped
    // The length must be stored before commitWrite(), which hands the slot to the reading side.
    s->length = length;
    ring_.commitWrite();
}

void TOSCOutputRing::flush(IUdpSender& socket)
{
    while (Slot* s = ring_.readPlace()) {
        const int rc = socket.send(s->buffer, s->length, s->destination);
        // The slot is not released, so the packet keeps its place at the head and the sending
        // order holds.
        if (rc == kUdpWouldBlock)
            return; // try again at the next flush
        // Other errors use up the packet, so one destination that cannot be reached does not hold
        // back those queued behind it.
        if (rc < 0)
            dropped_.fetch_add(1, std::memory_order_relaxed);
        else
            sent_.fetch_add(1, std::memory_order_relaxed);
        ring_.commitRead();
    }
}

// ---------------------------------------------------------------- host list

TOSCHostList::TOSCHostList()
    : entries_(new TOSCHost[kCapacity])
{
}

// Makes an identifier storable: '|', control characters and DEL become '_', and text beyond
// kMaxIdentifier bytes is cut, so "a|b" is stored as "a_b". Null gives an empty string. The out
// array needs kMaxIdentifier + 1 bytes. Lookups pass through here too, so they compare the same
// form that was stored.
void TOSCHostList::sanitise(const char* in, char* out)
{
    size_t n = 0;
    if (in) {
        for (; in[n] && n < TOSCHost::kMaxIdentifier; ++n) {
            const unsigned char c = static_cast<unsigned char>(in[n]);
            out[n] = (c == '|' || c < 0x20 || c == 0x7F) ? '_' : char(c);
        }
    }
    out[n] = 0;
}

// Compares active entries only, so a hidden host is not found under its old name. The identifier
// must already be sanitised.
TOSCHost* TOSCHostList::findLocked(const char* identifier) const
{
    const int n = count_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        TOSCHost& h = entries_[i];
        if (h.isActive() && std::strcmp(h.identifier_, identifier) == 0)
            return &h;
    }
    return nullptr;
}

// The entry is marked inactive before its address is cleared, and its place in the array stays,
// ready for placeForLocked() to hand out again.
void TOSCHostList::hideLocked(TOSCHost& host)
{
    host.active_.store(false, std::memory_order_release);
    host.setAddress(TUdpAddress());
}

// Where a new identifier goes (list lock held); null when nowhere.
TOSCHost* TOSCHostList::placeForLocked(uint32_t address, Origin origin)
{
    const int n = count_.load(std::memory_order_relaxed);
    // A sender with its share of learnt entries gives up its oldest one.
    if (origin == kDiscovered) {
        int fromSender = 0;
        TOSCHost* oldest = nullptr;
        for (int i = 0; i < n; ++i) {
            TOSCHost& h = entries_[i];
            if (!h.isActive() || !h.isDiscovered() || h.address().address != address)
                continue;
            ++fromSender;
            if (!oldest || h.lastSeen_ < oldest->lastSeen_)
                oldest = &h;
        }
        // Reusing the sender's own oldest entry keeps one address from filling the table with
        // made-up names and pushing out other hosts.
        if (fromSender >= kMaxPerSender)
            return oldest;
    }
    if (n < kCapacity) {
        // The count only grows up to kCapacity; hidden entries stay inside it and are reused once
        // the table is full.
        count_.store(n + 1, std::memory_order_release);
        return &entries_[n];
    }
    TOSCHost* oldest = nullptr;
    for (int i = 0; i < n; ++i) {
        TOSCHost& h = entries_[i];
        if (!h.isActive())
            return &h; // a hidden entry first
        if (h.isDiscovered() && (!oldest || h.lastSeen_ < oldest->lastSeen_))
            oldest = &h;
    }
    // Still null when every entry is active and none was discovered: hosts entered by hand are not
    // evicted.
    return oldest;
}

// Adds a host or refreshes a listed one. With tryOnly it gives up with kRefusedBusy instead of
// waiting for the lock, as the audio thread needs. Every return after locking must unlock by hand.
int TOSCHostList::update(const char* identifier, const TUdpAddress& address, bool tryOnly, Origin origin)
{
    char safe[TOSCHost::kMaxIdentifier + 1];
    sanitise(identifier, safe);
    if (safe[0] == 0)
        return kRefusedEmpty;
    if (tryOnly) {
        if (!mutex_.tryLock())
            return kRefusedBusy;
    } else {
        mutex_.lock();
    }
    int result = kUpdated;
    TOSCHost* host = findLocked(safe);
    // A learnt answer never takes a listed name to another endpoint, another
    // computer or another port of the same one: the name alone proves
    // nothing. The listed host keeps its address and port; a host that
    // really moved is learnt anew once its old entry has expired.
    const TUdpAddress listed = host ? host->address() : TUdpAddress();
    if (host && origin == kDiscovered && (listed.address != address.address || listed.port != address.port)) {
        mutex_.unlock();
        return kRefusedMoved;
    }
    if (!host) {
        host = placeForLocked(address.address, origin);
        if (!host) {
            mutex_.unlock();
            return kRefusedFull;
        }
        // A reused entry is hidden while it changes hands.
        hideLocked(*host);
        std::memcpy(host->identifier_, safe, sizeof safe);
        host->discovered_.store(origin == kDiscovered, std::memory_order_release);
        result = kAdded;
    } else if (origin == kEntered) {
        // Entering a learnt host by hand makes it permanent: from now on neither ping rounds nor a
        // full table remove it. The reverse does not happen, as a discovered answer leaves the
        // flag alone.
        host->discovered_.store(false, std::memory_order_release);
    }
    // Both stamps are needed: lastSeen_ orders entries by age for eviction, while lastRound_ tells
    // beginPingRound() when the host last answered.
    host->lastSeen_ = ++changes_;
    host->lastRound_ = round_.load(std::memory_order_relaxed);
    host->setAddress(address);
    // Activated last, once name, origin and address are in place, because readers such as
    // hasAddress() go through the table without the lock.
    host->active_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    // Listeners run under the list lock; on the audio thread they are only tried.
    if (tryOnly) {
        // If the listeners are busy this call is skipped, but generation_ has already moved on.
        if (listeners_.tryLock()) {
            listeners_.callLocked(this);
            listeners_.unlock();
        }
    } else {
        listeners_.call(this);
    }
    mutex_.unlock();
    return result;
}

bool TOSCHostList::deactivate(const char* identifier)
{
    char safe[TOSCHost::kMaxIdentifier + 1];
    sanitise(identifier, safe);
    OSC::TOSCLockGuard hold(mutex_);
    TOSCHost* host = findLocked(safe);
    if (!host)
        return false;
    hideLocked(*host);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

bool TOSCHostList::hasAddress(uint32_t address) const
{
    const int n = count_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (entries_[i].isActive() && entries_[i].address().address == address)
            return true;
    return false;
}

// Turns a learnt host into a kept one, which ping rounds and eviction pass over. The name and
// address stay as they are.
void TOSCHostList::keep(TOSCHost* host)
{
    if (!host)
        return;
    OSC::TOSCLockGuard hold(mutex_);
    host->discovered_.store(false, std::memory_order_release);
}

// Starts a new round and hides learnt hosts that have been silent too long, returning how many. If
// kMissedRounds were 3, a host last seen in round 5 would survive round 8 (8 - 5 = 3) and be
// hidden in round 9.
int TOSCHostList::beginPingRound()
{
    OSC::TOSCLockGuard hold(mutex_);
    const uint64_t round = round_.load(std::memory_order_relaxed) + 1;
    round_.store(round, std::memory_order_release);
    int hidden = 0;
    const int n = count_.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        TOSCHost& h = entries_[i];
        // Rounds lastRound_ + 1 .. round - 1 went by without an answer.
        if (h.isActive() && h.isDiscovered() && round - h.lastRound_ > uint64_t(kMissedRounds)) {
            hideLocked(h);
            ++hidden;
        }
    }
    if (hidden > 0) {
        generation_.fetch_add(1, std::memory_order_acq_rel);
        listeners_.call(this);
    }
    return hidden;
}

// Takes no lock. The returned pointer stays inside the table, but its entry may later be hidden or
// given to another host.
TOSCHost* TOSCHostList::find(const char* identifier) const
{
    if (!identifier)
        return nullptr;
    char safe[TOSCHost::kMaxIdentifier + 1];
    sanitise(identifier, safe);
    return findLocked(safe);
}

int TOSCHostList::activeHosts(TOSCHost** out, int max) const
{
    const int n = count_.load(std::memory_order_acquire);
    int found = 0;
    for (int i = 0; i < n && found < max; ++i)
        if (entries_[i].isActive())
            out[found++] = &entries_[i];
    return found;
}

std::vector<TOSCHost*> TOSCHostList::activeHosts() const
{
    // Sized for the largest possible result first, then shrunk to the number found.
    std::vector<TOSCHost*> result(kCapacity);
    result.resize(size_t(activeHosts(result.data(), kCapacity)));
    return result;
}

// ---------------------------------------------------------------- message pool

TOSCMessagePool::TOSCMessagePool(int records)
    : records_(records > 0 ? records : 1)
    , messages_(new TOSCMessage[size_t(records_)])
    , buffers_(new uint8_t[size_t(records_) * kDatagramSize])
    , free_(size_t(records_) + 1, nullptr)
{
    // Each record learns its pool here, which is how TOSCMessage::dispose() knows to recycle it
    // instead of deleting it.
    for (int i = 0; i < records_; ++i) {
        messages_[i].pool_ = this;
        free_.push(&messages_[i]);
    }
}

TOSCMessagePool::~TOSCMessagePool() = default;

// Null when all records are out; the pool does not grow.
TOSCMessage* TOSCMessagePool::take()
{
    TOSCMessage* m = nullptr;
    return free_.pop(m) ? m : nullptr;
}

// Record and buffer share an index, so record 3 owns the bytes from 3 * kDatagramSize on. The
// message must come from this pool.
uint8_t* TOSCMessagePool::bufferOf(TOSCMessage* m) const
{
    return buffers_.get() + size_t(m - messages_.get()) * kDatagramSize;
}

// Pointers outside the record array are ignored. A record must come back once per take(), or two
// later callers would be given the same one.
void TOSCMessagePool::recycle(TOSCMessage* m)
{
    if (m >= messages_.get() && m < messages_.get() + records_)
        free_.push(m);
}
