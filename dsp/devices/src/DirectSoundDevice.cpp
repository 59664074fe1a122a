/*
 * Streams audio through an ALSA playback PCM, optionally with a capture PCM, by polling from a
 * timer thread. acquire probes the PCMs and sizes the float blocks; prime opens the streams and
 * starts the thread, and needs acquire first because it counts the channels found there. Each tick
 * moves captured frames into a 16-bit ring, exchanges ring and block contents, runs the client
 * callback at block ends and pushes finished frames to the PCM. Ring positions are byte offsets
 * below bufferBytes_, and lock_ keeps a tick apart from the freeing of the streams.
 */
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "AlsaCommon.h"
#include "dsp/devices/AlsaDevices.h"
#include "dsp/devices/DeviceClock.h"
#include "dsp/pcm/SampleFormatConverter.h"
#include "gp/Assert.h"

namespace {

TDirectSoundDevice* dev(void* o)
{
    return static_cast<TDirectSoundDevice*>(o);
}

// Only the list shown to callers: SampleRate takes any positive rate and leaves the verdict to the
// probe in acquire.
constexpr float kDsRates[6] = {22050, 44100, 32000, 48000, 88200, 96000};

// Prints only negative codes, which is why acquire passes -EINVAL for a refusal that comes without
// an error code.
void traceError(const char* what, int error)
{
    if (error < 0)
        gpDebugPrint(
            "%s:%s\n", "DS Error:", (std::string(what) + ": " + dspPcmBackend()->errorText(error)).c_str());
}

} // namespace

std::string alsaDisplayName(const char* prefix, const TPcmDeviceInfo& pcm)
{
    std::string n = std::string(prefix) + pcm.name;
    if (!pcm.description.empty())
        n += " (" + pcm.description + ")";
    if (n.size() > 63)
        n.resize(63);
    return n;
}

// Rounds the latency down to whole 128-frame units and adds one more, so even an exact multiple
// moves up a unit. At 44100 Hz, 10 ms is 441 frames and 441 - 57 + 128 = 512; exactly 128 frames
// would give 256. kMaxBlock caps the result.
int32_t TDirectSoundDevice::blockRule(int32_t latencyMs, float rate)
{
    const int32_t frames = int32_t(double(latencyMs) * (0.001 * double(rate)));
    int32_t block = frames - frames % 128 + 128;
    return std::min(block, kMaxBlock);
}

TDirectSoundDevice::TDirectSoundDevice(const TPcmDeviceInfo& output, const TCaptureList* captures)
    : TAudioDevice(0)
    , output_(output)
    , captures_(captures)
    , name_(alsaDisplayName("ALSA timer ", output))
{
    bindProperties();
}

TDirectSoundDevice::~TDirectSoundDevice()
{
    // The timer thread works on this object, so it has to be joined before the members go.
    if (primed_)
        prime(false);
    if (acquired_)
        acquire(false);
}

// acquire calls this whenever it starts from the released state, so marks set through portsSet do
// not survive a release. The first two outputs start on and all inputs start off, which means
// prime opens no capture stream until a client has marked an input.
void TDirectSoundDevice::makeRecords()
{
    for (int i = 0; i < 16; ++i) {
        outRecords_[i].enabled = outRecords_[i].active = i < 2 ? 1 : 0;
        outRecords_[i].name = name_;
        inRecords_[i].enabled = inRecords_[i].active = 0;
        inRecords_[i].name = name_ + ",";
    }
}

int TDirectSoundDevice::acquire(bool on)
{
    if (!on) {
        // Done before locking: prime(false) takes lock_ itself, and one thread cannot lock a
        // std::mutex twice.
        prime(false);
        std::lock_guard<std::mutex> l(lock_);
        out_.reset();
        in_.reset();
        outFloat_.clear();
        inFloat_.clear();
        outPtrs_.clear();
        inPtrs_.clear();
        outNumbers_.clear();
        inNumbers_.clear();
        block_ = TDeviceIOBlock{};
        acquired_ = false;
        return 0;
    }
    if (acquired_)
        return 0;
    makeRecords();
    TPcmBackend* b = dspPcmBackend();
    const TPcmFormat stereo{int32_t(rate_), 2};
    bool accepted = false;
    // Three outcomes: a PCM that takes 16-bit stereo gives two outputs, one that answers but
    // refuses the format ends the acquire, and one that cannot be probed leaves zero outputs,
    // which is accepted here if the capture PCM gives two inputs.
    const bool haveOutput = b->probe(output_.name, false, &stereo, 1, &accepted);
    if (haveOutput && !accepted) {
        traceError("no 16-bit stereo output", -EINVAL);
        return kDspUnknownDevice;
    }
    outChannels_ = haveOutput ? 2 : 0;
    inChannels_ = 0;
    if (captureIndex_ >= 0 && captures_ && size_t(captureIndex_) < captures_->devices.size()) {
        bool inOk = false;
        if (b->probe(captures_->devices[size_t(captureIndex_)].name, true, &stereo, 1, &inOk) && inOk)
            inChannels_ = 2;
    }
    if (!haveOutput && inChannels_ == 0)
        return kDspUnknownDevice;
    block_ = TDeviceIOBlock{};
    block_.frames = block_.inputFrames = block_.outputFrames = blockFrames_;
    // Each channel gets kMaxBlock frames, the most that blockRule and BufferSize can set, so the
    // block can grow later without moving the buffers whose addresses outPtrs_ and inPtrs_ hold.
    outFloat_.assign(size_t(outChannels_), std::vector<float>(kMaxBlock, 0.0f));
    inFloat_.assign(size_t(inChannels_), std::vector<float>(kMaxBlock, 0.0f));
    outPtrs_.clear();
    inPtrs_.clear();
    for (auto& v : outFloat_)
        outPtrs_.push_back(v.data());
    for (auto& v : inFloat_)
        inPtrs_.push_back(v.data());
    outNumbers_.resize(size_t(outChannels_));
    inNumbers_.resize(size_t(inChannels_));
    for (size_t i = 0; i < outNumbers_.size(); ++i)
        outNumbers_[i] = int32_t(i);
    for (size_t i = 0; i < inNumbers_.size(); ++i)
        inNumbers_[i] = int32_t(i);
    block_.outputs = outPtrs_.empty() ? nullptr : outPtrs_.data();
    block_.inputs = inPtrs_.empty() ? nullptr : inPtrs_.data();
    block_.outputChannels = outNumbers_.empty() ? nullptr : outNumbers_.data();
    block_.inputChannels = inNumbers_.empty() ? nullptr : inNumbers_.data();
    acquired_ = true;
    return 0;
}

// A channel counts only when both marks are on. prime takes this count once, so later mark changes
// wait for the next prime.
int TDirectSoundDevice::activeCount(bool output) const
{
    const int32_t n = output ? outChannels_ : inChannels_;
    const TChannelRecord* r = output ? outRecords_ : inRecords_;
    int c = 0;
    for (int32_t i = 0; i < n; ++i)
        c += r[i].active && r[i].enabled;
    return c;
}

void TDirectSoundDevice::setLatency(int32_t ms)
{
    latency_ = ms;
    // Two bytes per sample, one sample per active output: 10 ms at 44100 Hz is 441 frames, or 1764
    // bytes with two outputs.
    latencyBytes_ = int32_t(double(ms) * double(rate_) * 0.001 * activeOut_ * 2);
}

void TDirectSoundDevice::setInLatency(int32_t ms)
{
    inLatency_ = ms;
    inLatencyBytes_ = int32_t(double(ms) * double(rate_) * 0.001 * activeOut_ * 2);
}

float TDirectSoundDevice::minLatencyMs() const
{
    return 1.0f / rate_ * 1000.0f * 128.0f;
}

int TDirectSoundDevice::prime(bool on)
{
    if (on == primed_.load())
        return 0;
    TPcmBackend* b = dspPcmBackend();
    if (!on) {
        // The order matters. With stopping_ set, ticks write zeros while the thread still runs,
        // and the sleep gives them the time of a whole ring to replace the sound: 4096 / 44 + 10 =
        // 103 ms at 44100 Hz. Only then is the thread joined and the streams dropped.
        stopping_ = true;
        // Below 1000 Hz the divisor in the sleep would truncate to 0.
        if (b->realTime() && rate_ >= 1000.0f)
            dspSleepMs(uint32_t(bufferFrames_ / int32_t(rate_ / 1000)) + 10);
        timerStop_ = true;
        if (timer_.joinable())
            timer_.join();
        std::lock_guard<std::mutex> l(lock_);
        if (out_)
            out_->drop();
        if (in_)
            in_->drop();
        out_.reset();
        in_.reset();
        primed_ = false;
        return 0;
    }
    activeOut_ = activeCount(true);
    activeIn_ = activeCount(false);
    stopping_ = false;
    // The output paces both directions: without it there is nothing to pace.
    if (activeOut_ == 0)
        return kDspUnknownProperty;
    blockFrames_ = blockRule(latency_, rate_);
    // The ring holds at least two blocks, so that a latency beyond the
    // default ring still leaves room for the block being written.
    bufferFrames_ = std::max<int32_t>(4096, 2 * blockFrames_);
    int err = 0;
    out_ = b->open(output_.name, false, true, &err);
    if (out_)
        err = out_->configure(int32_t(rate_), activeOut_, std::max(64, bufferFrames_ / 8), bufferFrames_);
    if (!out_ || err < 0) {
        traceError("output", err);
        out_.reset();
        return kDspUnknownProperty;
    }
    if (activeIn_ > 0 && inChannels_ > 0) {
        in_ = b->open(captures_->devices[size_t(captureIndex_)].name, true, true, &err);
        if (in_)
            err = in_->configure(int32_t(rate_), activeIn_, std::max(64, bufferFrames_ / 8), bufferFrames_);
        // Capture is optional: if it cannot be opened or configured, the device goes on with
        // output alone.
        if (!in_ || err < 0) {
            traceError("capture", err);
            in_.reset();
            activeIn_ = 0;
        }
    } else {
        activeIn_ = 0;
    }
    block_.outputCount = activeOut_;
    block_.inputCount = activeIn_;
    block_.frames = block_.outputFrames = block_.inputFrames = blockFrames_;
    // Both rings get this byte size, computed from the outputs. With one output and two inputs,
    // 4096 frames make 8192 bytes, which hold 2048 input frames; that is why pumpInput and
    // readInput divide by the input's own frame size.
    bufferBytes_ = bufferFrames_ * 2 * activeOut_;
    // The milliseconds are unchanged, but their byte count depends on activeOut_, which was
    // counted afresh above.
    setLatency(latency_);
    setInLatency(inLatency_);
    // With no frames left in the block, the first exchange in tick calls the client before it
    // copies a frame.
    remaining_ = 0;
    writePos_ = readPos_ = pumpPos_ = capturePos_ = 0;
    framesPumped_ = 0;
    inputStarted_ = false;
    // One element per 16-bit sample, hence half the byte count.
    outRing_.assign(size_t(bufferBytes_ / 2), 0);
    inRing_.assign(size_t(bufferBytes_ / 2), 0);
    primed_ = true;
    if (in_) {
        const int r = in_->start();
        if (r < 0) {
            traceError("capture start", r);
            return kDspUnknownProperty;
        }
    } else {
        inputStarted_ = true;
    }
    if (b->realTime()) {
        // Cleared before the thread exists, since timerLoop checks it first and would exit at
        // once. Without a real-time backend no thread starts, and ticks have to come from a
        // caller.
        timerStop_ = false;
        timer_ = std::thread([this] { timerLoop(); });
    }
    return 0;
}

void TDirectSoundDevice::timerLoop()
{
    sched_param p{};
    p.sched_priority = std::min(70, sched_get_priority_max(SCHED_FIFO));
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p); // normal priority when not permitted
    const long periodNs = long(timerPeriodMs()) * 1000000L;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!timerStop_.load(std::memory_order_acquire)) {
        // Deadlines are absolute and advance by one period, so the time spent in tick does not add
        // up as drift, and a sleep broken by a signal resumes toward the same deadline.
        next.tv_nsec += periodNs;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) { }
        tick();
        // After a long stall, pace from now rather than catching up in a burst.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole seconds are compared, so a reset needs a lag of more than one second. Smaller lags
        // are made up by ticks whose deadlines have already passed.
        if (now.tv_sec > next.tv_sec + 1)
            next = now;
    }
}

// Sends the bytes between pumpPos_ and writePos_, splitting the run where the ring ends. With a
// 16384-byte ring, pumpPos_ at 16000 and writePos_ at 400, pending is -15600 + 16384 = 784 bytes,
// offered as 384 and then 400. Equal positions mean nothing is pending.
void TDirectSoundDevice::pumpOutput()
{
    const int32_t frameBytes = 2 * activeOut_;
    int32_t pending = writePos_ - pumpPos_;
    if (pending < 0)
        pending += bufferBytes_;
    while (pending > 0) {
        const int32_t run = std::min(pending, bufferBytes_ - pumpPos_);
        const long w = out_->writei(outRing_.data() + pumpPos_ / 2, run / frameBytes);
        // pumpPos_ has not moved, so after a recovery the same frames are offered again.
        if (w == -EPIPE || w == -ESTRPIPE) {
            xruns_.fetch_add(1, std::memory_order_relaxed);
            if (out_->recover(int(w)) < 0)
                return;
            continue;
        }
        // A PCM that takes nothing more ends the pump; the rest stays in the ring for the next
        // tick.
        if (w <= 0)
            return;
        framesPumped_ += uint64_t(w);
        pumpPos_ = (pumpPos_ + int32_t(w) * frameBytes) % bufferBytes_;
        pending -= int32_t(w) * frameBytes;
    }
}

void TDirectSoundDevice::pumpInput()
{
    if (!in_)
        return;
    const int32_t frameBytes = 2 * activeIn_;
    // A read stops at the ring's end, so another is needed to go on from its start. The bound of
    // four keeps repeated overruns from holding the thread here.
    for (int guard = 0; guard < 4; ++guard) {
        const int32_t run = (bufferBytes_ - capturePos_) / frameBytes;
        const long r = in_->readi(inRing_.data() + capturePos_ / 2, run);
        if (r == -EPIPE || r == -ESTRPIPE) {
            xruns_.fetch_add(1, std::memory_order_relaxed);
            if (in_->recover(int(r)) < 0 || in_->start() < 0)
                return;
            continue;
        }
        if (r <= 0)
            return;
        capturePos_ = (capturePos_ + int32_t(r) * frameBytes) % bufferBytes_;
    }
}

// Returns how many bytes writePos_ lacks to stand latencyBytes_ ahead of the play cursor, which is
// the frames pumped minus those still queued. With a ring of 4096 stereo frames, 5000 pumped, 400
// queued and a latency of 1764 bytes, 4600 have played, 4600 % 4096 = 504 puts the cursor at 2016
// and the target at 3780; writePos_ at 3616 then gives 164 bytes, or 41 frames.
int32_t TDirectSoundDevice::writableBytes()
{
    // Some PCMs keep answering the delay after an underrun; the state shows in avail.
    const long a = out_->avail();
    long d = a == -EPIPE || a == -ESTRPIPE ? a : out_->delay();
    if (d == -EPIPE || d == -ESTRPIPE) {
        // An underrun stopped the stream: prepare it again; what was queued is
        // gone, so the play cursor stands at the frames pumped.
        xruns_.fetch_add(1, std::memory_order_relaxed);
        d = out_->recover(int(d)) < 0 ? -1 : 0;
    }
    if (d < 0)
        return 0; // no cursor: nothing is written in this pass
    // A delay larger than the count pumped would wrap the unsigned subtraction, so it counts as
    // nothing played.
    const uint64_t played = framesPumped_ > uint64_t(d) ? framesPumped_ - uint64_t(d) : 0;
    const int32_t play = int32_t(played % uint64_t(bufferFrames_)) * 2 * activeOut_;
    int32_t target = play + latencyBytes_;
    if (target > bufferBytes_)
        target -= bufferBytes_;
    int32_t n = target - writePos_;
    if (target < writePos_)
        n += bufferBytes_;
    return n;
}

// Measures from readPos_ to a point inLatencyBytes_ behind the capture cursor. inputStarted_ is
// latched once the cursor first passes that latency and stays set until the next prime, because
// the cursor itself wraps back to small values.
int32_t TDirectSoundDevice::readableBytes()
{
    if (!in_)
        return 0;
    const int32_t cursor = capturePos_;
    if (cursor > inLatencyBytes_)
        inputStarted_ = true;
    if (!inputStarted_)
        return 0;
    int32_t available = cursor - inLatencyBytes_;
    if (available < 0)
        available += bufferBytes_;
    if (available > bufferBytes_)
        available -= bufferBytes_;
    int32_t n = available - readPos_;
    if (available < readPos_)
        n += bufferBytes_;
    return n;
}

// offset walks the linear block and frame walks the ring, so only frame wraps. silent writes zeros
// but advances both just the same, which lets stopping_ mute the output without disturbing the
// positions.
void TDirectSoundDevice::interleave(float* const* in, int32_t channels, int32_t offset, int32_t frames,
    int16_t* ring, int32_t ringFrames, int32_t frame, bool silent)
{
    for (int32_t f = 0; f < frames; ++f, ++offset) {
        int16_t* dst = ring + size_t(frame) * size_t(channels);
        for (int32_t c = 0; c < channels; ++c)
            dst[c] = silent ? 0 : pcm::floatToInt16(in[c][offset]);
        if (++frame == ringFrames)
            frame = 0;
    }
}

void TDirectSoundDevice::writeOutput(int32_t position, int32_t frames, int32_t offset)
{
    // Never past the block: the rest of a pass waits for the next block.
    frames = std::min(frames, block_.outputFrames - offset);
    if (frames <= 0)
        return;
    interleave(outPtrs_.data(), activeOut_, offset, frames, outRing_.data(), bufferFrames_,
        position / (2 * activeOut_), stopping_.load(std::memory_order_relaxed));
}

void TDirectSoundDevice::readInput(int32_t position, int32_t frames, int32_t offset)
{
    if (activeIn_ == 0)
        return;
    const int32_t ringFrames = bufferBytes_ / (2 * activeIn_);
    int32_t frame = position / (2 * activeIn_);
    for (int32_t f = 0; f < frames && offset < block_.inputFrames; ++f, ++offset) {
        const int16_t* src = inRing_.data() + size_t(frame) * size_t(activeIn_);
        for (int32_t c = 0; c < activeIn_; ++c)
            inPtrs_[size_t(c)][offset] = float(src[c]) * (1.0f / 32767.0f);
        if (++frame == ringFrames)
            frame = 0;
    }
}

void TDirectSoundDevice::runCallback(uint64_t nowUs)
{
    if (ring_) {
        ring_->setBlockTime(nowUs);
        block_.ring = ring_;
    } else {
        block_.ring = nullptr;
    }
    callbacks_.fetch_add(1, std::memory_order_relaxed);
    // Runs with lock_ held by tick, normally on the timer thread, so the callback must not stop or
    // release this device: prime(false) would join the thread it is called from.
    if (callback_)
        callback_(&block_, 0, userData_, userBuffer_);
}

void TDirectSoundDevice::tick()
{
    if (!primed_.load(std::memory_order_acquire))
        return;
    // Release holds the lock while it frees the streams: skip this tick then.
    std::unique_lock<std::mutex> l(lock_, std::try_to_lock);
    if (!l.owns_lock() || !out_)
        return;
    pumpInput();
    bool more = true;
    while (more) {
        more = false;
        int32_t out = writableBytes();
        int32_t in = readableBytes();
        const uint64_t now = dspNowUs();
        // Output paces both directions: input moves by the same number of frames, so its own count
        // is replaced.
        if (activeOut_ > 0)
            in = out;
        if (out == 0 && in == 0)
            break;
        int32_t frames = activeOut_ > 0 ? out / (2 * activeOut_) : in / (2 * std::max(activeIn_, 1));
        // Writable space rarely matches a block, so remaining_ carries the rest over to later
        // ticks. With a 512-frame block and 441 writable, 71 remain; 41 more on the next tick
        // leave 30. Another 41 are clipped to 30 at offset 482, the callback renews the block, and
        // more asks for a further pass to place the other 11.
        if (frames > remaining_) {
            frames = remaining_;
            more = true;
        }
        if (inputStarted_) {
            const int32_t offset = blockFrames_ - remaining_;
            writeOutput(writePos_, frames, offset);
            readInput(readPos_, frames, offset);
            if (activeIn_ > 0)
                readPos_ = (readPos_ + frames * 2 * activeIn_) % bufferBytes_;
            remaining_ -= frames;
            // By now the block's input is complete and its output has gone to the ring, so the
            // callback can take the one and overwrite the other for the next block.
            if (remaining_ == 0) {
                runCallback(now);
                remaining_ = blockFrames_;
            }
        }
        writePos_ = (writePos_ + frames * 2 * activeOut_) % bufferBytes_;
    }
    pumpOutput();
}

// ---- properties ----------------------------------------------------------

int TDirectSoundDevice::portsGet(void* data, uint32_t* size)
{
    if (!acquired_) {
        *size = 0;
        return kDspNotReady;
    }
    return alsadev::getPorts(
        data, size, std::span(inRecords_, size_t(inChannels_)), std::span(outRecords_, size_t(outChannels_)));
}

// which: 0 both marks, 1 active only, 2 enabled only.
int TDirectSoundDevice::portsSet(const void* data, uint32_t size, int which)
{
    // The count is read only once the size covers the smallest list, and the entries only once the
    // size fits that count.
    if (!acquired_ || !data || size < kPortListMinimum)
        return kDspNotReady;
    const int32_t count = propertyTake<int32_t>(data, 0);
    if (!portListSizeValid(size, count))
        return kDspNotReady;
    for (int32_t k = 0; k < count; ++k) {
        const uint8_t* e = portEntry(data, k);
        const int32_t ch = propertyTake<int32_t>(e, 0);
        const bool input = e[kPortEntryDirection] == 0;
        // An entry for a channel the device does not have is skipped, and the others still apply.
        if (ch < 0 || ch >= (input ? inChannels_ : outChannels_))
            continue;
        TChannelRecord& r = input ? inRecords_[ch] : outRecords_[ch];
        if (which != 2)
            r.active = e[kPortEntryActive];
        if (which != 1)
            r.enabled = e[kPortEntryEnabled];
    }
    return 0;
}

int TDirectSoundDevice::streamGet(void* data, uint32_t* size)
{
    if (!acquired_) {
        *size = 0;
        return kDspNotReady;
    }
    // The size must match exactly: 28 bytes plus 16 per stream entry, so two entries take 60.
    if (*size != uint32_t(16 * streamEntryCount() + 28))
        return kDspNotReady;
    const int32_t streams = alsadev::putStreams(
        data, std::span(inRecords_, size_t(inChannels_)), std::span(outRecords_, size_t(outChannels_)));
    propertyPut<int32_t>(data, 0, streams);
    propertyPut<int32_t>(data, 4, blockFrames_);
    propertyPut<int32_t>(data, 8, int32_t(rate_));
    return 0;
}

int TDirectSoundDevice::inDeviceListGet(void* data, uint32_t* size)
{
    return alsadev::getCaptureList(data, size, captures_, "ALSA timer ");
}

int TDirectSoundDevice::activeInDeviceGet(void* data, uint32_t* size)
{
    if (*size < 68)
        return 0;
    if (captureIndex_ >= 0 && captures_ && size_t(captureIndex_) < captures_->devices.size())
        alsadev::putDeviceEntry(data, 0, captureIndex_,
            alsaDisplayName("ALSA timer ", captures_->devices[size_t(captureIndex_)]));
    else
        alsadev::putDeviceEntry(data, 0, -1, "no device");
    *size = 68;
    return 0;
}

// acquire is what turns captureIndex_ into input channels, so a running device is taken down and
// brought back around the change. The earlier states are noted first because the teardown clears
// them.
int TDirectSoundDevice::inDeviceSet(const void* data, uint32_t size)
{
    const bool wasPrimed = primed_;
    const bool wasAcquired = acquired_;
    if (wasPrimed)
        prime(false);
    if (wasAcquired)
        acquire(false);
    // A wrong size, null data or an index outside the capture list leaves -1, so such a request
    // deselects the capture PCM instead of keeping the old one.
    captureIndex_ = -1;
    if (size == 68 && data) {
        const int32_t index = propertyTake<int32_t>(data, 0);
        if (index >= 0 && captures_ && size_t(index) < captures_->devices.size())
            captureIndex_ = index;
    }
    if (wasAcquired)
        acquire(true);
    if (wasPrimed)
        prime(true);
    return 0;
}

void TDirectSoundDevice::bindProperties()
{
    TPropertySet& p = properties_;
    alsadev::SharedProperties<TDirectSoundDevice>::bind(p, this);
    auto onlyAcquiredInfo
        = [](void* o, uint32_t*, uint32_t*) { return dev(o)->acquired_ ? 0 : int(kDspNotReady); };
    // Writes no data; the result only tells whether the device is acquired.
    auto onlyAcquiredGet
        = [](void* o, void*, uint32_t*) { return dev(o)->acquired_ ? 0 : int(kDspNotReady); };
    p.bindInfo("EnableAudioPort", this, onlyAcquiredInfo);
    p.bindGet("EnableAudioPort", this, onlyAcquiredGet);
    p.bindSet("EnableAudioPort", this,
        [](void* o, const void* d, uint32_t s) { return dev(o)->portsSet(d, s, 2); });
    p.bindInfo("ActiveAudioPort", this, onlyAcquiredInfo);
    p.bindGet("ActiveAudioPort", this, onlyAcquiredGet);
    p.bindSet("ActiveAudioPort", this,
        [](void* o, const void* d, uint32_t s) { return dev(o)->portsSet(d, s, 1); });

    // Latency reads and writes the latency plus 5 ms.
    p.bindInfo("Latency", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->acquired_) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        *size = 12;
        *flags = 1;
        return 0;
    });
    p.bindGet("Latency", this, [](void* o, void* data, uint32_t* size) {
        TDirectSoundDevice* d = dev(o);
        if (!d->acquired_) {
            *size = 0;
            return int(kDspNotReady);
        }
        // The size picks the question: 4 bytes ask for the current value, 12 for the limits. At
        // 44100 Hz those are 2 + 5 = 7 and 92 + 5 = 97 ms.
        if (*size == 4) {
            propertyPut<int32_t>(data, 0, d->latency_ + 5);
            return 0;
        }
        if (*size == 12) {
            propertyPut<int32_t>(data, 0, 2);
            propertyPut<int32_t>(data, 4, int32_t(d->minLatencyMs()) + 5);
            propertyPut<int32_t>(data, 8, int32_t(1.0f / d->rate_ * 1000.0f * 4096.0f) + 5);
            return 0;
        }
        return int(kDspNotReady);
    });
    p.bindSet("Latency", this, [](void* o, const void* data, uint32_t size) {
        TDirectSoundDevice* d = dev(o);
        if (!d->acquired_ || size != 4 || !data)
            return int(kDspNotReady);
        const int32_t v = propertyTake<int32_t>(data, 0);
        // At 44100 Hz a request of 15 stores 10 ms, while 3 would give -2 and is raised to 2.
        d->setLatency(std::max(v - 5, int32_t(d->minLatencyMs())));
        return 0;
    });
    p.bindInfo("SetInLatency", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->acquired_) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        *size = 12;
        *flags = 0;
        return 0;
    });
    p.bindGet("SetInLatency", this, [](void* o, void* data, uint32_t* size) {
        TDirectSoundDevice* d = dev(o);
        if (!d->acquired_) {
            *size = 0;
            return int(kDspNotReady);
        }
        // Unlike Latency, this value is read and written without the 5 ms offset.
        if (*size == 4) {
            propertyPut<int32_t>(data, 0, d->inLatency_);
            return 0;
        }
        if (*size == 12) {
            propertyPut<int32_t>(data, 0, 2);
            propertyPut<int32_t>(data, 4, int32_t(d->minLatencyMs()));
            propertyPut<int32_t>(data, 8, int32_t(1.0f / d->rate_ * 1000.0f * 4096.0f));
            return 0;
        }
        return int(kDspNotReady);
    });
    p.bindSet("SetInLatency", this, [](void* o, const void* data, uint32_t size) {
        TDirectSoundDevice* d = dev(o);
        if (!d->acquired_ || size != 4 || !data)
            return int(kDspNotReady);
        d->setInLatency(propertyTake<int32_t>(data, 0));
        return 0;
    });
    p.bindInfo("BufferSize", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->acquired_) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        *size = 4;
        *flags = 0;
        return 0;
    });
    p.bindGet("BufferSize", this, [](void* o, void* data, uint32_t* size) {
        TDirectSoundDevice* d = dev(o);
        if (!d->acquired_ || *size != 4) {
            *size = 0;
            return int(kDspNotReady);
        }
        if (d->blockFrames_ == 0)
            d->blockFrames_ = blockRule(d->latency_, d->rate_);
        propertyPut<int32_t>(data, 0, d->blockFrames_);
        return 0;
    });
    p.bindSet("BufferSize", this, [](void* o, const void* data, uint32_t size) {
        TDirectSoundDevice* d = dev(o);
        if (!d->acquired_ || size != 4 || !data)
            return int(kDspNotReady);
        const int32_t v = propertyTake<int32_t>(data, 0);
        if (v <= 0)
            return int(kDspNotReady); // a block of no frames cannot be streamed
        // prime derives the block again from latency_, so the size asked for is approximate: 600
        // frames at 44100 Hz become 13 ms, which is 573 frames and primes as a block of 640.
        d->blockFrames_ = std::min(v, kMaxBlock);
        d->latency_ = int32_t(d->blockFrames_ / (d->rate_ * 0.001f));
        return 0;
    });
    p.bindInfo("InBufferSize", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->acquired_) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        *size = 4;
        *flags = 0;
        return 0;
    });
    p.bindGet("InBufferSize", this, [](void* o, void* data, uint32_t* size) {
        TDirectSoundDevice* d = dev(o);
        if (!d->acquired_ || *size != 4) {
            *size = 0;
            return int(kDspNotReady);
        }
        propertyPut<int32_t>(data, 0, int32_t(d->rate_ * 0.001f * float(d->inLatency_)));
        return 0;
    });
    p.bindSet("InBufferSize", this, [](void* o, const void* data, uint32_t size) {
        TDirectSoundDevice* d = dev(o);
        if (!d->acquired_ || size != 4 || !data)
            return int(kDspNotReady);
        // Kept in whole milliseconds, so a value may not read back as set: 512 frames at 44100 Hz
        // become 11 ms and read back as 485.
        d->inLatency_ = int32_t(float(propertyTake<int32_t>(data, 0)) / (d->rate_ * 0.001f));
        return 0;
    });
    p.bindInfo("SampleRateList", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->acquired_) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        *size = 32;
        *flags = 1;
        return 0;
    });
    p.bindGet("SampleRateList", this, [](void* o, void* data, uint32_t* size) {
        if (!dev(o)->acquired_ || *size != 32) {
            *size = 0;
            return int(kDspNotReady);
        }
        propertyPut<int32_t>(data, 0, 6);
        for (int i = 0; i < 6; ++i)
            propertyPut<int32_t>(data, 4 + 4 * uint32_t(i), int32_t(kDsRates[i]));
        return 0;
    });
    p.bindGet("SampleRate", this, [](void* o, void* data, uint32_t* size) {
        if (*size != 4)
            return int(kDspNotReady);
        propertyPut<int32_t>(data, 0, int32_t(dev(o)->rate_));
        return 0;
    });
    p.bindSet("SampleRate", this, [](void* o, const void* data, uint32_t size) {
        TDirectSoundDevice* d = dev(o);
        if (size != 4 || !data)
            return int(kDspNotReady);
        const int32_t rate = propertyTake<int32_t>(data, 0);
        // Every length is derived from the rate: no rate means no stream.
        if (rate <= 0)
            return int(kDspNotReady);
        // acquire probes the PCMs at rate_, so a new rate needs a full release and acquire. That
        // also runs makeRecords again, which puts the port marks back to their defaults.
        const bool wasPrimed = d->primed_, wasAcquired = d->acquired_;
        if (wasPrimed)
            d->prime(false);
        if (wasAcquired)
            d->acquire(false);
        d->rate_ = float(rate);
        if (wasAcquired)
            d->acquire(true);
        if (wasPrimed)
            d->prime(true);
        return 0;
    });
    p.bindInfo("AudioInDeviceList", this, [](void* o, uint32_t* size, uint32_t* flags) {
        // The size covers one 68-byte entry more than there are capture PCMs: three of them give
        // 272 bytes.
        const TCaptureList* c = dev(o)->captures_;
        *size = 68 * (uint32_t(c ? c->devices.size() : 0) + 1);
        *flags = 0;
        return 0;
    });
    p.bindGet("AudioInDeviceList", this,
        [](void* o, void* d, uint32_t* s) { return dev(o)->inDeviceListGet(d, s); });
    p.bindSet(
        "AudioInDevice", this, [](void* o, const void* d, uint32_t s) { return dev(o)->inDeviceSet(d, s); });
    p.bindGet("ActiveAudioInDevice", this,
        [](void* o, void* d, uint32_t* s) { return dev(o)->activeInDeviceGet(d, s); });
}
