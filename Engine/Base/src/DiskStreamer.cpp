/*
 * Feeds the sample rings of voices from disk on a single background thread. A ring has four
 * quarters, and a quarter whose wanted position differs from its loaded one needs a read.
 * requestRefill flags a voice and its engine, wake rouses the thread, and run calls refillStreams
 * on flagged engines, which collects the reads, sorts them by file and position, and updates
 * loaded after each read. Atomics carry this state between threads, while the engine list has no
 * lock and is edited between pause and resume. start has to come before addEngine, which does
 * nothing without it.
 */
#include "Engine/Base/DiskStreamer.h"

#include "Engine/Base/ProgramSettings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace zorvik {

namespace {

double highResolutionTime()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Negative values are refused too, because the results are stored as 32-bit byte offsets into a
// sample.
bool fitsInt32(std::int64_t v)
{
    return v >= 0 && v <= std::numeric_limits<std::int32_t>::max();
}

} // namespace

// Puts a hash of the path in the upper 32 bits and adds the file position below it, so that
// sorting brings reads of one file together in rising order. Positions of 4 GiB and more carry
// into the hash part.
std::int64_t segmentSortKey(const std::string& pathText, std::int64_t position)
{
    std::uint32_t hash = 0;
    std::uint32_t k = 0;
    for (char ch : pathText) {
        const auto c = static_cast<std::int32_t>(static_cast<signed char>(ch));
        // The weights run 1, 4, 7 and so on: "ab" gives 97 * 1 + 98 * 4 = 489. Unsigned arithmetic
        // lets a long path wrap without undefined behaviour; bytes above 127 count as negative.
        hash += static_cast<std::uint32_t>(c) * (1u + 3u * k);
        ++k;
    }
    const std::uint64_t key = static_cast<std::uint64_t>(position)
        + (static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(hash))) << 32);
    return static_cast<std::int64_t>(key);
}

// ---------------------------------------------------------------------------

bool loadStreamingExtension()
{
    if (!bindStreamingExtension())
        return false;
    DiskStreamer::instance().start(gProgramSettings.enableQVT.load(std::memory_order_relaxed) != 0);
    // True means that the extension was bound, even when the setting keeps the thread from
    // starting.
    return true;
}

void unloadStreamingExtension()
{
    // The thread calls into the extension, so it is told to end before the extension is released.
    DiskStreamer::instance().shutdown();
    releaseStreamingExtension();
}

StreamingEngine::StreamingEngine(std::size_t voiceCount)
    : m_voices(voiceCount)
{
}

void StreamingEngine::loadSizesFromSettings()
{
    voiceBufferSize.store(ProgramSettings::streamingVoiceBufferSize(), std::memory_order_relaxed);
    preloadSize.store(ProgramSettings::streamingBufferSize(), std::memory_order_relaxed);
    voicesInUse.store(ProgramSettings::streamingVoices(), std::memory_order_relaxed);
}

bool StreamingEngine::registerStreamingClient()
{
    if (!m_functions || !m_functions->initialize)
        return false;
    // The extension answers -1 when its client table is full.
    const std::int32_t id = m_functions->initialize();
    // Any negative answer is stored as -1, the value unregisterStreamingClient also leaves behind.
    client.store(id >= 0 ? id : -1, std::memory_order_relaxed);
    return id >= 0;
}

void StreamingEngine::unregisterStreamingClient()
{
    if (m_functions && m_functions->terminate)
        m_functions->terminate(client.load(std::memory_order_relaxed));
    client.store(-1, std::memory_order_relaxed);
}

void StreamingEngine::setStreamingBufferSize(std::int32_t bytes)
{
    if (m_functions && m_functions->setBufferSize)
        m_functions->setBufferSize(
            client.load(std::memory_order_relaxed), bytes, pageLock.load(std::memory_order_relaxed));
}

// The offset counts from the start of the sample's data, and dataOffset turns it into a file
// position. Without the extension's function the result is 0, which refillStreams handles like a
// read that gave nothing.
std::int32_t StreamingEngine::loadStreamSegment(
    const StreamedSample& s, std::int32_t offset, std::int32_t length)
{
    if (!m_functions || !m_functions->loadSegment)
        return 0;
    return m_functions->loadSegment(
        client.load(std::memory_order_relaxed), s.fileHandle, s.dataOffset + offset, length, s.sectorSize);
}

void StreamingEngine::requestRefill(std::size_t voiceIndex)
{
    if (voiceIndex >= m_voices.size())
        return;
    // The voice's flag goes up before the engine's: a thread that sees refillPending through its
    // acquire load then also sees this voice's request. The thread itself is not woken here.
    m_voices[voiceIndex].refillRequested.store(1, std::memory_order_release);
    refillPending.store(1, std::memory_order_release);
}

// The sizes of a voice's ring for its sample: bytes per sample word and per
// frame, the ring's bytes (V), a quarter's bytes and a quarter's frames (Q).
struct StreamingEngine::RingShape {
    std::int32_t word = 0;
    std::int32_t frameBytes = 0;
    std::int32_t ringBytes = 0;
    std::int32_t quarterBytes = 0;
    std::int32_t quarterFrames = 0;
};

// Fails for anything but mono or stereo, for a zero word size, and for a ring too small to hold
// one frame per quarter.
bool StreamingEngine::ringShape(const StreamedSample& s, RingShape& shape) const
{
    if (s.channels != 1 && s.channels != 2)
        return false;
    shape.word = s.bytesPerWord();
    shape.frameBytes = shape.word * s.channels;
    if (shape.frameBytes == 0)
        return false;
    shape.ringBytes = voiceBufferSize.load(std::memory_order_relaxed);
    shape.quarterBytes = shape.ringBytes >> 2;
    // Rounded down to whole frames: a ring of 65536 bytes has quarters of 16384 bytes, which hold
    // 2730 frames of 6 bytes (24-bit stereo).
    shape.quarterFrames = shape.quarterBytes / shape.frameBytes;
    return shape.quarterFrames > 0;
}

// Copies the preload to the front of the ring, behind the guard frames. Returns true only if that
// filled the whole ring; otherwise it queues one read for the rest and the voice stays
// uninitialised until refillStreams has carried it out.
bool StreamingEngine::startRing(std::size_t i, const RingShape& ring, std::vector<SegmentRequest>& requests)
{
    StreamingVoice& v = m_voices[i];
    const StreamedSample& s = *v.sample;
    const std::int32_t B = ring.frameBytes;
    const std::int32_t V = ring.ringBytes;
    const std::int32_t Q = ring.quarterFrames;
    const std::int32_t P = std::max(preloadSize.load(std::memory_order_relaxed), 0);
    // The preload copied into the ring: never more than the ring holds (a
    // stored preload size may exceed the ring size) nor than the preload has.
    std::int64_t copyFrames = std::min<std::int64_t>(std::min(P, V) / B, 4 * std::int64_t(Q));
    copyFrames = std::min<std::int64_t>(copyFrames, std::max(s.preloadBytesPerChannel, 0) / ring.word);
    void* buffers[2] = {v.buffer1, v.buffer2};
    for (int c = 0; c < s.channels; ++c) {
        if (buffers[c] && s.preload[c] && copyFrames > 0)
            std::memcpy(static_cast<unsigned char*>(buffers[c]) + StreamingVoice::kGuardFrames * ring.word,
                s.preload[c], static_cast<std::size_t>(copyFrames * ring.word));
    }
    if (P >= V) {
        // The preload fills the whole ring: its quarters hold the frames from
        // the preload's start on.
        for (int k = 0; k < 4; ++k) {
            v.wanted[k].store(s.preloadStart + k * Q, std::memory_order_relaxed);
            v.loaded[k].store(s.preloadStart + k * Q, std::memory_order_release);
        }
        // Published after the samples and the quarter positions, so that an acquire load that sees
        // the flag sees them as well.
        v.initialised.store(1, std::memory_order_release);
        return true;
    }
    // The rest of the first half (a preload of at most a quarter of the ring)
    // or of the whole ring comes from the file.
    const bool half = std::int64_t(V) >= 4 * std::int64_t(P);
    // With V = 32768, P = 8192 and 2-byte frames, half is true and Vp is 16384: the read takes
    // 8192 bytes, or 4096 frames, placed after the 4096 preloaded ones, and completes quarters 0
    // and 1.
    const std::int32_t Vp = half ? V / 2 : V;
    const int n = half ? 2 : 4;
    const std::int64_t offset = std::int64_t(s.preloadStart) * B + P;
    if (!fitsInt32(offset))
        return false;
    SegmentRequest r;
    r.voice = static_cast<std::int32_t>(i);
    r.offset = static_cast<std::int32_t>(offset);
    r.length = Vp - P;
    r.firstFrame = P / B + StreamingVoice::kGuardFrames;
    r.frameCount = (Vp - P) / B;
    // Stays 0 unless the sample has fewer frames than the part being filled. In the example above,
    // a sample of 6000 frames gives 6000 - 4096 = 1904.
    r.endInfo = s.frames < P / B + (Vp - P) / B ? s.frames - P / B : 0;
    r.firstFill = true;
    // The voice's own wanted and loaded are left alone here; refillStreams stores the new
    // positions once the samples are in the ring.
    for (int k = 0; k < n; ++k) {
        r.quarters[k] = true;
        r.newWanted[k] = s.preloadStart + k * Q;
        r.forWanted[k] = r.newWanted[k];
    }
    requests.push_back(r);
    return false;
}

// Compares wanted with loaded for each quarter and queues reads for those that differ. It works on
// a snapshot, since wanted can move on while the requests wait; forWanted keeps the position each
// read was made for.
bool StreamingEngine::refillQuarters(
    std::size_t i, const RingShape& ring, std::vector<SegmentRequest>& requests)
{
    StreamingVoice& v = m_voices[i];
    const StreamedSample& s = *v.sample;
    const std::int32_t Q = ring.quarterFrames;
    std::int32_t wanted[4], loaded[4];
    for (int k = 0; k < 4; ++k) {
        wanted[k] = v.wanted[k].load(std::memory_order_acquire);
        loaded[k] = v.loaded[k].load(std::memory_order_acquire);
    }
    // Gives -1 for a read from the sample's start, the frames left from first when the sample ends
    // inside the read, and 0 otherwise. With Q = 4096 and 10000 frames, a quarter at 8192 gives
    // 10000 - 8192 = 1808.
    auto endInfo = [&](std::int32_t first, std::int32_t last) {
        std::int32_t e = first == 0 ? -1 : 0;
        if (std::int64_t(s.frames) < std::int64_t(last) + Q)
            e = s.frames - first;
        return e;
    };
    bool added = false;
    auto addRequest = [&](int from, int count) {
        const std::int64_t offset = std::int64_t(wanted[from]) * ring.frameBytes;
        if (!fitsInt32(offset))
            return false; // a position the sample cannot hold
        SegmentRequest r;
        r.voice = static_cast<std::int32_t>(i);
        r.offset = static_cast<std::int32_t>(offset);
        r.length = count * ring.quarterBytes;
        r.firstFrame = from * Q + StreamingVoice::kGuardFrames;
        r.frameCount = count * Q;
        r.endInfo = endInfo(wanted[from], wanted[from + count - 1]);
        for (int k = from; k < from + count; ++k) {
            r.quarters[k] = true;
            r.forWanted[k] = wanted[k];
        }
        requests.push_back(r);
        added = true;
        return true;
    };

    bool covered[4] = {false, false, false, false};
    for (int pair = 0; pair < 4; pair += 2) {
        // Two neighbouring quarters become one read when both are out of date and their positions
        // follow on directly. Only quarters 0 and 1 or 2 and 3 can pair up, so a read never wraps
        // around the ring's end.
        if (wanted[pair] != loaded[pair] && wanted[pair + 1] != loaded[pair + 1]
            && std::int64_t(wanted[pair + 1]) - wanted[pair] == Q) {
            // If the pair's offset is refused, both quarters stay uncovered and the loop below
            // tries each alone. A pair wanted at -Q and 0 can thus still get its second quarter.
            if (addRequest(pair, 2))
                covered[pair] = covered[pair + 1] = true;
            break; // at most one pair per call
        }
    }
    for (int k = 0; k < 4; ++k) {
        if (!covered[k] && wanted[k] != loaded[k])
            addRequest(k, 1);
    }
    return added;
}

// Adds the reads one voice needs to the shared list. Voices without a pending request or without a
// sample add nothing.
void StreamingEngine::computeStreamSegments(std::size_t i, std::vector<SegmentRequest>& requests)
{
    if (i >= m_voices.size())
        return;
    StreamingVoice& v = m_voices[i];
    if (!v.refillRequested.load(std::memory_order_acquire) || !v.sample)
        return;
    RingShape ring;
    if (!ringShape(*v.sample, ring))
        return;
    const std::size_t before = requests.size();
    // A ring filled whole from the preload needs nothing more unless a quarter moved on.
    const bool filledFromPreload
        = !v.initialised.load(std::memory_order_acquire) && startRing(i, ring, requests);
    const bool quartersAdded = refillQuarters(i, ring, requests);
    // With reads queued the flag stays up, and refillStreams lowers it at the end of its pass.
    if (filledFromPreload && !quartersAdded && requests.size() == before)
        v.refillRequested.store(0, std::memory_order_release);
}

// Runs one pass over the engine's voices on the streaming thread: gather all reads first, sort
// them, then carry them out one by one. Gathering first is what lets reads of different voices
// from the same file follow each other.
void StreamingEngine::refillStreams()
{
    m_requests.clear();
    const std::size_t n
        = std::min<std::size_t>(std::max(voicesInUse.load(std::memory_order_relaxed), 0), m_voices.size());
    for (std::size_t i = 0; i < n; ++i)
        computeStreamSegments(i, m_requests);
    for (SegmentRequest& r : m_requests) {
        const StreamedSample& s = *m_voices[static_cast<std::size_t>(r.voice)].sample;
        r.sortKey = segmentSortKey(s.pathText, s.dataOffset + r.offset);
    }
    // A stable sort keeps requests with equal keys in voice order.
    std::stable_sort(m_requests.begin(), m_requests.end(),
        [](const SegmentRequest& a, const SegmentRequest& b) { return a.sortKey < b.sortKey; });

    const std::int32_t cl = client.load(std::memory_order_relaxed);
    for (const SegmentRequest& r : m_requests) {
        StreamingVoice& v = m_voices[static_cast<std::size_t>(r.voice)];
        if (v.hold.load(std::memory_order_acquire))
            continue;
        const StreamedSample& s = *v.sample;
        const std::int32_t got = loadStreamSegment(s, r.offset, r.length);
        if (got == 0) {
            // A read that gave nothing still marks its quarters with the requested position, so
            // that an ordinary refill does not ask for the same spot again and again.
            for (int k = 0; k < 4; ++k)
                if (r.quarters[k])
                    v.loaded[k].store(r.forWanted[k], std::memory_order_release);
            continue;
        }
        // Checked a second time because the voice may have been put on hold during the read, and
        // the next call writes into its buffers.
        if (v.hold.load(std::memory_order_acquire) || !m_functions || !m_functions->getSegment)
            continue;
        const std::int32_t bits = s.format == 1 ? 16 : s.format == 2 ? 24 : 32;
        m_functions->getSegment(cl, s.bigEndian ? 1 : 0, bits, v.buffer1,
            s.channels == 2 ? v.buffer2 : nullptr, r.firstFrame, r.frameCount, s.dataOffset + r.offset,
            r.endInfo, 0, 0);
        v.lastFetchTime.store(highResolutionTime(), std::memory_order_relaxed);
        for (int k = 0; k < 4; ++k) {
            if (!r.quarters[k])
                continue;
            // A first fill sets wanted as well, and does so before the release store to loaded, so
            // that a reader who sees the new loaded also sees the matching wanted.
            if (r.firstFill)
                v.wanted[k].store(r.newWanted[k], std::memory_order_relaxed);
            // The quarter now holds the frames the request was made for.
            v.loaded[k].store(r.firstFill ? r.newWanted[k] : r.forWanted[k], std::memory_order_release);
        }
        if (r.firstFill)
            v.initialised.store(1, std::memory_order_release);
    }
    // Covers skipped requests too: a voice on hold keeps its old loaded positions and needs a new
    // requestRefill.
    for (const SegmentRequest& r : m_requests)
        m_voices[static_cast<std::size_t>(r.voice)].refillRequested.store(0, std::memory_order_release);
    refillPending.store(0, std::memory_order_release);
    m_lastPass = m_requests;
}

// ---------------------------------------------------------------------------

DiskStreamer& DiskStreamer::instance()
{
    static DiskStreamer streamer;
    return streamer;
}

DiskStreamer::~DiskStreamer()
{
    shutdown();
    // A thread left running by a shut-down that timed out still uses the
    // streamer: give it a bounded time to finish before the members go.
    const auto giveUp = std::chrono::steady_clock::now() + kShutdownStepTime;
    while (m_inRoutine.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_running.close();
    m_thread.stop();
}

// Does nothing when already started or when streaming is switched off. After a failed thread start
// m_started stays false, so a later call can try again.
void DiskStreamer::start(bool streamingEnabled)
{
    if (m_started || !streamingEnabled)
        return;
    m_stop.store(false);
    m_quit.store(false);
    // m_wake lets one wait through per signal. The other two stay signalled until reset, so pause
    // and resume also notice a state reached before they began to wait.
    m_wake.create(false, false);
    m_idle.create(true, false);
    m_running.create(true, false);
    // Raised before the thread exists: threadRoutine lowers it at the end, and a store made after
    // the start could overwrite that.
    m_inRoutine.store(true, std::memory_order_release);
    if (!m_thread.start(&DiskStreamer::threadRoutine, this)) {
        m_inRoutine.store(false, std::memory_order_release);
        return;
    }
    m_thread.setPriority(Win32Thread::kBelowNormal);
    m_started = true;
}

std::uint32_t DiskStreamer::threadRoutine(void* self)
{
    auto* streamer = static_cast<DiskStreamer*>(self);
    const std::uint32_t result = streamer->run();
    // The routine's last touch of the streamer.
    streamer->m_inRoutine.store(false, std::memory_order_release);
    return result;
}

// Alternates between a working phase, with m_running set, and a parked phase, with m_idle set. A
// stop request ends the working phase; a quit request ends the thread, but only from the parked
// phase, which is why shutdown goes through pause.
std::uint32_t DiskStreamer::run()
{
    for (;;) {
        m_idle.reset();
        m_running.set();
        if (!m_stop.load()) {
            bool refilledBefore = false;
            bool first = true;
            for (;;) {
                bool stopSeen = false;
                // A pass that refilled something is followed by another without waiting, which
                // picks up requests made in the meantime. Only a pass that found nothing goes back
                // to sleep.
                if (first || !refilledBefore) {
                    m_wake.wait();
                    stopSeen = m_stop.load();
                }
                first = false;
                bool refilled = false;
                for (std::size_t i = 0; !stopSeen && i < m_engines.size(); ++i) {
                    StreamingEngine* e = m_engines[i];
                    if (e->refillPending.load(std::memory_order_acquire)) {
                        e->refillStreams();
                        refilled = true;
                        // Looked at after each engine's refill, so a pause waits for at most the
                        // refill under way and not for the remaining engines.
                        stopSeen = m_stop.load();
                    }
                }
                if (refilled)
                    m_refills.fetch_add(1, std::memory_order_relaxed);
                if (stopSeen)
                    break;
                refilledBefore = refilled;
            }
        }
        // m_idle comes last because it releases the caller of pause. If m_running were still set
        // then, a resume right after could return on the old signal before the thread had moved
        // on.
        m_wake.reset();
        m_running.reset();
        m_idle.set();
        // Parked: only resume (which clears stop) or quit moves the thread on;
        // a wake from an audio thread meanwhile does not.
        while (m_stop.load() && !m_quit.load())
            m_wake.wait();
        if (m_quit.load())
            return 0;
    }
}

// Returns true once the thread is parked. On a timeout it returns false and the stop request stays
// in force until resume. Called on the streaming thread itself it could only time out, as run has
// to park first.
bool DiskStreamer::pause(std::chrono::milliseconds timeout)
{
    if (!m_started)
        return false;
    m_stop.store(true);
    m_wake.set();
    return m_idle.waitTimeout(timeout);
}

bool DiskStreamer::resume(std::chrono::milliseconds timeout)
{
    if (!m_started)
        return false;
    m_stop.store(false);
    m_wake.set();
    return m_running.waitTimeout(timeout);
}

void DiskStreamer::sync()
{
    if (!m_started)
        return;
    // Parking and releasing the thread makes the caller wait until a refill in progress has
    // finished, within the limits of the two timeouts.
    pause();
    resume();
}

void DiskStreamer::wake()
{
    if (m_started)
        m_wake.trySet();
}

// Keeps only the pointer, and a second registration of the same engine changes nothing. The engine
// has to be removed before it is destroyed, as run goes on using the pointer.
void DiskStreamer::addEngine(StreamingEngine* engine)
{
    if (!m_started || !engine)
        return;
    pause();
    if (std::find(m_engines.begin(), m_engines.end(), engine) == m_engines.end())
        m_engines.push_back(engine);
    resume();
}

void DiskStreamer::removeEngine(StreamingEngine* engine)
{
    if (!m_started)
        return;
    pause();
    auto it = std::find(m_engines.begin(), m_engines.end(), engine);
    if (it != m_engines.end())
        m_engines.erase(it);
    resume();
}

void DiskStreamer::shutdown()
{
    if (!m_started)
        return;
    // Set before pause raises the stop flag, so that the thread finds it when it parks and returns
    // instead of waiting for a resume.
    m_quit.store(true);
    // Two steps, each with its own time limit: the thread parks, then its routine ends. The handle
    // is closed only if both succeed.
    const bool ended = pause(kShutdownStepTime) && m_thread.wait(kShutdownStepTime, true);
    if (!ended) {
        std::fprintf(stderr, "disk streaming thread did not end within its time\n");
        m_thread.terminate(true);
        // The events stay: the thread left running may still use them.
    } else {
        m_wake.close();
        m_idle.close();
    }
    m_started = false;
}

} // namespace zorvik
