/*
 * Renders device blocks through the host's AudioIO, converting the sample rate when the host
 * refuses the device's and recutting blocks when it wants a fixed size. setDeviceSampleRate picks
 * the host rate and reconfigure builds the buffers for it. On the audio thread processBlock then
 * calls the host directly, through processFixedBlocks, or through runConversion, which can itself
 * use the fixed blocks. Configuration and rendering share one mutex: configuring code waits for
 * it, the audio thread only tries it and otherwise gives silence.
 */
#include "dsp/devices/AudioSystemBase.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "dsp/devices/OutputClip.h"
#include "dsp/devices/TimeInfoFlags.h"
#include "gp/Stopwatch.h"

namespace {

// The tempo reported while the device gives none.
constexpr double kDefaultTempo = 120.0;

// Null buffers are skipped, and a negative frame count does nothing instead of turning into a huge
// size.
void zero(float** bufs, int n, int frames)
{
    for (int i = 0; i < n; ++i)
        if (bufs[i] && frames > 0)
            std::memset(bufs[i], 0, sizeof(float) * size_t(frames));
}

// roundUp(100, 6) is 102 and roundUp(102, 6) stays 102. A multiple of 1 or less leaves the value
// alone, which also avoids a division by zero.
int roundUp(int value, int multiple)
{
    if (multiple <= 1)
        return value;
    return (value + multiple - 1) / multiple * multiple;
}

// The audio thread's hold on the configuration mutex: taken only when free.
class TryLockGuard {
public:
    explicit TryLockGuard(Mutex& m)
        : m_(m)
        , owns_(m.tryLock())
    {
    }
    ~TryLockGuard()
    {
        // Unlocks just what was obtained; releasing a mutex another thread holds would break the
        // configuration in progress.
        if (owns_)
            m_.unlock();
    }
    TryLockGuard(const TryLockGuard&) = delete;
    TryLockGuard& operator=(const TryLockGuard&) = delete;
    bool owns() const { return owns_; }

private:
    Mutex& m_;
    bool owns_;
};

// Flush-to-zero and denormals-are-zero for the block, restored afterwards.
struct ScopedFlushToZero {
#if defined(__SSE2__)
    // Member initializers run before the constructor body, so the old control word is saved before
    // it is changed.
    unsigned saved = _mm_getcsr();
    ScopedFlushToZero()
    {
        // Bit 0x8000 flushes denormal results to zero and bit 0x0040 treats denormal inputs as
        // zero. Fading tails would otherwise reach such tiny values, which many processors handle
        // very slowly.
        _mm_setcsr(saved | 0x8040);
    }
    ~ScopedFlushToZero()
    {
        _mm_setcsr(saved);
    }
#endif
};

} // namespace

AudioSystemBase::AudioSystemBase(AudioIO* io)
    : audioIO_(io)
{
    lock_.create();
    // A scale for a 44100 Hz device, used until setDeviceSampleRate puts in the real rate;
    // processBlock turns stopwatch ticks into load with it.
    loadScale_ = float(44100.0 * 110.0 / double(Stopwatch::frequency()));
}

AudioSystemBase::~AudioSystemBase()
{
    // New blocks turn silent first; taking the guard then waits for a block still being rendered,
    // so no buffer is freed under it. The guard's scope must end before the mutex is destroyed.
    active_.store(false, std::memory_order_release);
    {
        ConfigGuard g(*this);
        releaseBuffers();
    }
    lock_.destroy();
}

// Every configuring thread takes the (re-entrant) mutex itself; the depth
// only tells the audio thread early that a configuration is pending or under
// way, so that it gives silence without even trying the mutex.
void AudioSystemBase::lockConfig()
{
    // Raised before waiting for the mutex, so the audio thread gives way at once. unlockConfig
    // goes in reverse order, which keeps the depth above 0 for as long as the mutex is held.
    lockDepth_.fetch_add(1, std::memory_order_acq_rel);
    lock_.lock();
}

void AudioSystemBase::unlockConfig()
{
    lock_.unlock();
    lockDepth_.fetch_sub(1, std::memory_order_acq_rel);
}

void AudioSystemBase::enableRateConversion(bool on)
{
    ConfigGuard g(*this);
    conversionEnabled_ = on;
    reconfigure();
}

bool AudioSystemBase::setFixedBlockSize(bool enable, int size, bool multiples)
{
    if (enable && size < 1)
        return false; // a size of 0 would divide by zero
    // An unchanged request returns early, because reconfigure would drop the buffered audio and
    // start the ring afresh.
    if (enable == fixedBlocks_ && size == fixedSize_ && multiples == fixedMultiples_)
        return true;
    ConfigGuard g(*this);
    fixedBlocks_ = enable;
    fixedSize_ = size;
    fixedMultiples_ = multiples;
    reconfigure();
    return true;
}

// Suspensions are counted: after two calls with true it takes two with false before sound returns.
// A surplus resume does nothing.
void AudioSystemBase::suspend(bool on)
{
    if (!on && suspendCount_.load() == 0)
        return;
    // A block renders with the mutex held, so a suspend from another thread returns after the
    // current block has finished.
    ConfigGuard g(*this);
    if (on)
        suspendCount_.fetch_add(1);
    else if (suspendCount_.load() > 0)
        suspendCount_.fetch_sub(1);
}

void AudioSystemBase::setOverloadProtection(bool on, int limit)
{
    overloadProtection_.store(on, std::memory_order_relaxed);
    overloadLimit_.store(limit, std::memory_order_relaxed);
}

bool AudioSystemBase::isRunning()
{
    return suspendCount_.load() == 0 && active_.load();
}

int AudioSystemBase::deviceToHostFrames(int n)
{
    if (hostRate_.load(std::memory_order_relaxed) == deviceRate_.load(std::memory_order_relaxed))
        return n;
    if (useRational_.load(std::memory_order_relaxed)) {
        const uint32_t num = uint32_t(ratioNum_.load(std::memory_order_relaxed));
        const uint32_t den = uint32_t(ratioDen_.load(std::memory_order_relaxed));
        // Rounds down: at a ratio of 1 to 2, 481 device frames give 240. The unsigned product lets
        // stream positions wrap without undefined overflow.
        return int(uint32_t(n) * num / (den ? den : 1));
    }
    // The step is set anew by runConversion for each block, as host frames per device frame.
    return int(double(n) * cubicOutStep_);
}

void AudioSystemBase::forwardMidiEvent(const AudioMidiEvent* ev)
{
    if (suspendCount_.load(std::memory_order_acquire) != 0)
        return;
    if (AudioIO* io = audioIO())
        io->onMidiEvent(ev);
}

void AudioSystemBase::forwardSysEx(const AudioMidiEvent* ev)
{
    if (suspendCount_.load(std::memory_order_acquire) != 0)
        return;
    if (AudioIO* io = audioIO())
        io->onSysEx(ev);
}

void AudioSystemBase::processBlock(float** in, float** out, int nIn, int nOut, int frames)
{
    AudioIO* io = audioIO();
    if (!io || !active_.load(std::memory_order_acquire) || lockDepth_.load(std::memory_order_acquire) != 0
        || frames <= 0) {
        zero(out, nOut, frames);
        return;
    }
    // Never wait for a configuration: a block that cannot take the lock at
    // once is silent.
    const TryLockGuard held(lock_);
    if (!held.owns()) {
        zero(out, nOut, frames);
        return;
    }
    ScopedFlushToZero ftz;
    // Asked again under the lock, since suspend changes the count while holding it and may have
    // done so just before.
    if (suspendCount_.load(std::memory_order_acquire) != 0) {
        zero(out, nOut, frames);
        return;
    }
    const bool protect = overloadProtection_.load(std::memory_order_relaxed);
    const int limit = overloadLimit_.load(std::memory_order_relaxed);
    const float load = load_.load(std::memory_order_relaxed);
    // One heavy block is forgiven; protection acts from the second in a row. A single block under
    // the limit starts the count again.
    if (protect && load >= float(limit))
        ++overloadBlocks_;
    else
        overloadBlocks_ = 0;
    if (protect && load >= float(limit) && overloadBlocks_ >= 2) {
        if (silenceFrames_ <= 0) {
            // One second of silence, counted in device frames. At 48000 Hz with blocks of 512, 93
            // blocks stay silent and the 94th is rendered again.
            silenceFrames_ = deviceRate_.load(std::memory_order_relaxed);
            // The host decides: true suspends the system until suspend(false) is called, and the
            // load is cleared so that it does not trip again on resuming. False lets the second of
            // silence run out.
            if (io->onOverload()) {
                suspendCount_.store(1, std::memory_order_release);
                load_.store(0.0f, std::memory_order_relaxed);
                silenceFrames_ = 0;
                zero(out, nOut, frames);
                return;
            }
            // Held exactly at the limit, so the following blocks still enter this branch and count
            // the silence down, while one cheap rendered block afterwards is enough to bring the
            // load below it.
            load_.store(float(limit), std::memory_order_relaxed);
        }
        silenceFrames_ -= frames;
        if (silenceFrames_ > 0) {
            zero(out, nOut, frames);
            return;
        }
    }
    const int64_t t0 = Stopwatch::now();
    if (hostRate_.load(std::memory_order_relaxed) == deviceRate_.load(std::memory_order_relaxed)) {
        if (fixedBlocks_)
            processFixedBlocks(in, out, nIn, nOut, frames);
        else
            io->process(in, out, nIn, nOut, frames);
    } else {
        runConversion(in, out, nIn, nOut, frames);
    }
    // Done last, on the device's own buffers, so it covers what conversion adds as well as what
    // the host wrote.
    if (clipOutputs_.load(std::memory_order_relaxed)) {
        const TClipKernel clip = clipKernel();
        for (int j = 0; j < nOut; ++j)
            if (out[j])
                clip(out[j], frames);
    }
    const uint32_t ticks = Stopwatch::ticksBetween(t0, Stopwatch::now());
    // The signed test drops a zero interval and one so large, or run backwards, that it looks
    // negative.
    if (int32_t(ticks) > 0) {
        // Load is 110 times the time spent over the time the block lasts, smoothed by 0.7 old to
        // 0.3 new. Using half the time settles at 55; the cap of 100 is reached at about 91
        // percent.
        const float measured = 0.3f * float(ticks) * loadScale_ / float(frames);
        load_.store(std::min(100.0f, 0.7f * load_.load(std::memory_order_relaxed) + measured),
            std::memory_order_relaxed);
    }
}

void AudioSystemBase::runConversion(float** in, float** out, int nIn, int nOut, int frames)
{
    AudioIO* io = audioIO();
    nIn = std::min(nIn, 32);
    nOut = std::min(nOut, 32);
    if (conversionFrames_ <= 0) {
        zero(out, nOut, frames);
        return;
    }
    // L device frames were converted last time but not yet played. M is the number of device
    // frames converted now and H the host frames that go with them.
    const int L = leftover_;
    int M = frames, H = 0;
    const bool rational = useRational_.load(std::memory_order_relaxed);
    const int num = ratioNum_.load(std::memory_order_relaxed);
    const int den = ratioDen_.load(std::memory_order_relaxed);
    if (rational) {
        const int lcm = std::lcm(num, den);
        if (L == 0) {
            const int h = frames * num / den;
            if (h * den / num == frames) {
                M = frames;
                H = h;
            } else {
                // The block is enlarged until it converts without remainder. At a ratio of 2 to 3,
                // 100 frames give 66.7 host frames, so M becomes 102 and H 68, and 2 frames are
                // left over for the next block.
                M = roundUp(frames, lcm);
                H = num * M / den;
            }
        } else {
            M = roundUp(std::max(frames - L, 0), lcm);
            H = num * M / den;
        }
    } else {
        M = frames;
        // H is cut to a whole number, 470 for 512 frames at 48000 to 44100. The steps below are
        // worked out from the cut value, so each block is used up exactly.
        H = int(double(frames) * cubicRatio_);
        if (H <= 0) {
            zero(out, nOut, frames);
            return;
        }
        cubicInStep_ = double(M) / double(H);
        cubicOutStep_ = double(H) / double(M);
    }
    // Buffers hold one second of the host rate per channel; a device block
    // that does not fit is silent rather than written past them.
    const int cap = conversionFrames_;
    if (H > cap || M > cap || pending_ + frames > cap || L > cap) {
        zero(out, nOut, frames);
        return;
    }
    // Inputs: device -> host.
    if (M == frames) {
        for (int i = 0; i < nIn; ++i) {
            if (rational)
                inConv_.convert(i, in[i], hostInPtr_[i], M);
            else
                cubicConvert(in[i], hostInPtr_[i], H, M, cubicInStep_, cubicIn_[i]);
        }
    } else {
        for (int i = 0; i < nIn; ++i) {
            float* st = &staging_[size_t(i) * size_t(cap)];
            // Frames already converted are dropped and the unused rest moves to the front; memmove
            // is needed because the two areas can overlap. A channel's staging holds pending_ old
            // frames followed by the new ones.
            std::memmove(st, st + consumed_, sizeof(float) * size_t(pending_));
            std::memcpy(st + pending_, in[i], sizeof(float) * size_t(frames));
            inConv_.convert(i, st, hostInPtr_[i], M);
        }
        // Updated after the loop, because every channel has to shift by the same old values.
        consumed_ = M;
        pending_ += frames - M;
    }
    // Cleared so that a host that leaves a channel unwritten gives silence and not the last block.
    for (int j = 0; j < nOut; ++j)
        std::memset(hostOutPtr_[j], 0, sizeof(float) * size_t(H));
    if (fixedBlocks_)
        processFixedBlocks(hostInPtr_, hostOutPtr_, nIn, nOut, H);
    else
        io->process(hostInPtr_, hostOutPtr_, nIn, nOut, H);
    // Outputs: host -> device.
    const bool straight = M + L == frames;
    for (int j = 0; j < nOut; ++j) {
        float* ov = &overflow_[size_t(j) * size_t(cap)];
        if (L > 0)
            std::memcpy(out[j], ov + leftoverPos_, sizeof(float) * size_t(L));
        float* dst = straight ? out[j] + L : ov;
        if (rational)
            outConv_.convert(j, hostOutPtr_[j], dst, H);
        else
            cubicConvert(hostOutPtr_[j], dst, M, H, cubicOutStep_, cubicOut_[j]);
        // Just the part that still fits is played; the rest stays in overflow_ from leftoverPos_
        // on. With L = 2 and M = 102 in a block of 100, 98 frames are copied and 4 remain.
        if (!straight)
            std::memcpy(out[j] + L, ov, sizeof(float) * size_t(frames - L));
    }
    if (straight) {
        leftover_ = 0;
        leftoverPos_ = 0;
    } else {
        leftoverPos_ = frames - L;
        leftover_ = M - frames + L;
    }
}

bool AudioSystemBase::findConvertibleRate(int rate, int* host, int* num, int* den)
{
    static const int pairs[][2] = {{1, 1}, {1, 2}, {2, 3}, {3, 4}, {1, 3}, {1, 4}};
    AudioIO* io = audioIO();
    if (!io)
        return false;
    // Lower rates are tried first, in table order. For 48000 these are 48000, 24000, 32000, 36000,
    // 16000 and 12000; the second loop turns the fractions over and tries higher ones, such as
    // 96000. num over den is host rate over device rate.
    for (auto& p : pairs) {
        const int h = int(int64_t(rate) * p[0] / p[1]);
        if (h > 0 && io->acceptSampleRate(float(h))) {
            *host = h;
            *num = p[0];
            *den = p[1];
            return true;
        }
    }
    for (auto& p : pairs) {
        const int h = int(int64_t(rate) * p[1] / p[0]);
        if (h > 0 && io->acceptSampleRate(float(h))) {
            *host = h;
            *num = p[1];
            *den = p[0];
            return true;
        }
    }
    return false;
}

void AudioSystemBase::setDeviceSampleRate(int rate)
{
    // Switched off before waiting for the guard and back on at the very end, so no block is
    // rendered with half-changed rates. Each early return leaves the system inactive.
    active_.store(false, std::memory_order_release);
    ConfigGuard g(*this);
    AudioIO* io = audioIO();
    if (rate <= 0 || !io) { // no host rate for a rate of 0 or below
        hostRate_.store(0);
        return;
    }
    deviceRate_.store(rate);
    loadScale_ = float(double(rate) * 110.0 / double(Stopwatch::frequency()));
    int host = 0;
    if (io->acceptSampleRate(float(rate))) {
        ratioNum_ = ratioDen_ = 1;
        useRational_ = true;
        host = rate;
    } else {
        useRational_ = true;
        int num = 1, den = 1;
        if (findConvertibleRate(rate, &host, &num, &den)) {
            ratioNum_ = num;
            ratioDen_ = den;
            // The two converters are mirror images: with the host at half the device rate, num is
            // 1 and den is 2, the input goes 2 to 1 and the output 1 to 2.
            inConv_.setRatio(den, num, true);
            outConv_.setRatio(num, den, true);
            inConv_.reset();
            outConv_.reset();
        } else {
            useRational_ = false;
            // The last resort covers just the pair 44100 and 48000, whose ratio is not in the
            // table: 44100 / 48000 = 0.91875 and its inverse is about 1.0884354.
            if (io->acceptSampleRate(44100.0f) && rate == 48000) {
                cubicRatio_ = double(0.91875f);
                cubicInverse_ = double(1.0884354f);
                host = 44100;
            } else if (io->acceptSampleRate(48000.0f) && rate == 44100) {
                cubicRatio_ = double(1.0884354f);
                cubicInverse_ = double(0.91875f);
                host = 48000;
            } else {
                host = 0;
            }
        }
    }
    hostRate_.store(host);
    if (host == 0)
        return;
    io->setSampleRate(float(host));
    reconfigure();
    // If the rates differ while conversion is off, the rate is recorded but the system stays
    // silent.
    const bool blocked = host != rate && !conversionEnabled_;
    active_.store(!blocked, std::memory_order_release);
}

// Follows the same choices as setDeviceSampleRate without changing any state, so the two have to
// be kept in step.
bool AudioSystemBase::isSampleRateUsable(int rate)
{
    AudioIO* io = audioIO();
    if (!io || rate <= 0)
        return false;
    if (io->acceptSampleRate(float(rate)))
        return true;
    if (!conversionEnabled_)
        return false;
    int host, num, den;
    if (findConvertibleRate(rate, &host, &num, &den))
        return true;
    return (io->acceptSampleRate(44100.0f) && rate == 48000)
        || (io->acceptSampleRate(48000.0f) && rate == 44100);
}

void AudioSystemBase::releaseBuffers()
{
    hostIn_.clear();
    // clear alone keeps the capacity; shrink_to_fit asks for the memory back, as these buffers can
    // hold a second of sound for 32 channels.
    hostIn_.shrink_to_fit();
    hostOut_.clear();
    hostOut_.shrink_to_fit();
    overflow_.clear();
    overflow_.shrink_to_fit();
    staging_.clear();
    staging_.shrink_to_fit();
    inputRing_.clear();
    inputRing_.shrink_to_fit();
    outputRing_.clear();
    outputRing_.shrink_to_fit();
    blockMidi_.clear();
    blockMidi_.shrink_to_fit();
    // The pointers led into the vectors just emptied and must not be used again before reconfigure
    // sets them.
    std::fill(std::begin(hostInPtr_), std::end(hostInPtr_), nullptr);
    std::fill(std::begin(hostOutPtr_), std::end(hostOutPtr_), nullptr);
    std::fill(std::begin(ringInputs_), std::end(ringInputs_), nullptr);
    std::fill(std::begin(ringOutputs_), std::end(ringOutputs_), nullptr);
}

// The caller holds the configuration guard, since buffers in use by the audio thread are replaced
// here. All stream state starts over, so a change can be heard as a break.
void AudioSystemBase::reconfigure()
{
    releaseBuffers();
    firstPass_ = true;
    ringWrite_ = ringRead_ = 0;
    ringDeviceFrames_ = ringHostFrames_ = 0;
    lastRingPpq_ = 0;
    leftover_ = leftoverPos_ = 0;
    // Staging starts with num * den silent frames. Rounding up can ask for more frames than have
    // arrived, but by less than that: at 2 to 3, a block of 100 converts 102 and takes the 2
    // missing ones from the 6 in reserve.
    pending_ = ratioNum_.load() * ratioDen_.load();
    consumed_ = 0;
    const bool differ = hostRate_.load() != deviceRate_.load();
    if (!differ) {
        conversionFrames_ = 0;
    } else if (conversionEnabled_) {
        conversionFrames_ = hostRate_.load();
    } else {
        conversionFrames_ = 0;
        ringLength_ = 0;
        // Rates differ and conversion is off. Nothing in this method turns active_ on again;
        // setDeviceSampleRate does that.
        active_.store(false, std::memory_order_release);
        return;
    }
    // The ring holds 32 fixed blocks per channel, the same 32 at which processFixedBlocks wraps
    // its block index.
    ringLength_ = fixedBlocks_ ? 32 * fixedSize_ : 0;
    if (ringLength_ > 0) {
        inputRing_.assign(size_t(32) * size_t(ringLength_), 0.0f);
        outputRing_.assign(size_t(32) * size_t(ringLength_), 0.0f);
        blockMidi_.assign(size_t(8) * size_t(fixedSize_), AudioMidiEvent{});
        blockMidiWrite_ = blockMidiRead_ = blockMidiReadAtStart_ = 0;
    }
    if (conversionFrames_ > 0) {
        const size_t n = size_t(32) * size_t(conversionFrames_);
        hostIn_.assign(n, 0.0f);
        hostOut_.assign(n, 0.0f);
        overflow_.assign(n, 0.0f);
        staging_.assign(n, 0.0f);
        for (int i = 0; i < 32; ++i) {
            hostInPtr_[i] = &hostIn_[size_t(i) * size_t(conversionFrames_)];
            hostOutPtr_[i] = &hostOut_[size_t(i) * size_t(conversionFrames_)];
        }
        std::memset(cubicIn_, 0, sizeof cubicIn_);
        std::memset(cubicOut_, 0, sizeof cubicOut_);
    }
}

// Before the ring is in use, events come straight from the device; afterwards from the queue that
// processFixedBlocks fills with offsets adjusted to the host's blocks.
bool AudioSystemBase::nextMidiEvent(int frame, AudioMidiEvent* ev, int type, int* nextFrame)
{
    if (!fixedBlocks_ || firstPass_ || blockMidi_.empty())
        return readDeviceMidiEvent(frame, ev, type, nextFrame);
    if (nextFrame)
        *nextFrame = -1;
    const int cap = int(blockMidi_.size());
    // Events of another type in front of the wanted one are passed over and come back only through
    // rewindMidi. Type 0 accepts everything.
    while (blockMidiRead_ != blockMidiWrite_ && type != 0 && blockMidi_[size_t(blockMidiRead_)].type != type)
        blockMidiRead_ = (blockMidiRead_ + 1) % cap;
    if (blockMidiRead_ == blockMidiWrite_)
        return false;
    const AudioMidiEvent& e = blockMidi_[size_t(blockMidiRead_)];
    if (nextFrame)
        *nextFrame = e.frameOffset;
    // An event at another frame stays in the queue; the caller learns its frame from nextFrame and
    // asks again there.
    if (e.frameOffset != frame)
        return false;
    *ev = e;
    blockMidiRead_ = (blockMidiRead_ + 1) % cap;
    return true;
}

void AudioSystemBase::rewindMidi()
{
    blockMidiRead_ = blockMidiReadAtStart_;
    if (!fixedBlocks_ || firstPass_)
        rewindDeviceMidi();
}

void AudioSystemBase::processFixedBlocks(float** in, float** out, int nIn, int nOut, int frames)
{
    AudioIO* io = audioIO();
    if (frames <= 0)
        return;
    const int F = fixedSize_, N = ringLength_;
    if (F <= 0 || N <= 0) {
        io->process(in, out, nIn, nOut, frames);
        return;
    }
    nIn = std::min(nIn, 32);
    nOut = std::min(nOut, 32);
    // As long as the device's blocks already suit the host, they pass through without delay, and
    // firstPass_ stays set. The first unsuitable block switches to the ring, which stays in use
    // until reconfigure.
    if (firstPass_ && (fixedMultiples_ ? frames % F == 0 : frames == F)) {
        io->process(in, out, nIn, nOut, frames);
        return;
    }
    clockTimeInfo(&ringTimeInfo_);
    if (firstPass_)
        ringWrite_ = (ringWrite_ + F) % N;
    const int cap = int(blockMidi_.size());
    int e = 0;
    bool firstChunk = true;
    while (e < frames) {
        // A chunk stops at the end of the ring for reading as well as for writing, so each copy
        // below is one straight run.
        int c = std::min({frames - e, N - ringRead_, N - ringWrite_});
        if (!fixedMultiples_)
            c = std::min(c, F);
        const bool primer = firstChunk && firstPass_;
        // The opening round moves no frames; it only has the host render the first, still silent
        // block.
        if (primer && !fixedMultiples_)
            c = 0;
        const int before = ringRead_ / F, after = (ringRead_ + c) / F;
        // A block is due when reading crosses a block boundary. With F = 256 and read position
        // 200, a chunk of 100 reaches 300, before is 0 and after is 1, so 256 frames are rendered.
        int h = after > before ? (after - before) * F : 0;
        if (primer)
            h += F;
        for (int i = 0; i < nIn; ++i)
            std::memcpy(&inputRing_[size_t(i) * size_t(N) + size_t(ringWrite_)], in[i] + e,
                sizeof(float) * size_t(c));
        // MIDI of the chunk, re-timed to ring positions.
        if (cap > 0 && c > 0) {
            int t = e, next = -1;
            AudioMidiEvent ev;
            for (;;) {
                while (readDeviceMidiEvent(t, &ev, 0, &next)) {
                    ev.frameOffset = (t - e) + F + (ringWrite_ % F);
                    blockMidi_[size_t(blockMidiWrite_)] = ev;
                    blockMidiWrite_ = (blockMidiWrite_ + 1) % cap;
                }
                // Stops at the end of the chunk, leaving later events to the next one. The last
                // test ends the loop if the reported frame does not move forward.
                if (next < 0 || next >= e + c || next <= t)
                    break;
                t = next;
            }
        }
        if (h > 0) {
            // Block before is being played, so the next one is rendered; its input is complete
            // because writing is a block ahead. After block 31 comes block 0.
            int b = primer ? before : before + 1;
            if (b >= 32)
                b = 0;
            for (int i = 0; i < 32; ++i) {
                ringInputs_[i] = &inputRing_[size_t(i) * size_t(N) + size_t(b) * size_t(F)];
                ringOutputs_[i] = &outputRing_[size_t(i) * size_t(N) + size_t(b) * size_t(F)];
            }
            // Remembered before the host runs, so it can rewind and read the block's events a
            // second time.
            blockMidiReadAtStart_ = blockMidiRead_;
            io->process(ringInputs_, ringOutputs_, nIn, nOut, h);
            ringHostFrames_ += uint32_t(h);
            bool firstLater = true;
            for (int k = blockMidiReadAtStart_; cap > 0 && k != blockMidiWrite_; k = (k + 1) % cap) {
                AudioMidiEvent& m = blockMidi_[size_t(k)];
                // Events past the rendered frames wait for the next round with their offset
                // reduced: after 256 frames, offset 300 becomes 44. The first of them is where
                // reading goes on.
                if (m.frameOffset >= h) {
                    m.frameOffset -= h;
                    if (firstLater) {
                        blockMidiRead_ = k;
                        firstLater = false;
                    }
                }
            }
        }
        // Copied after rendering, since the chunk may reach into the block the host has just
        // produced.
        for (int j = 0; j < nOut; ++j)
            std::memcpy(out[j] + e, &outputRing_[size_t(j) * size_t(N) + size_t(ringRead_)],
                sizeof(float) * size_t(c));
        e += c;
        ringRead_ += c;
        if (ringRead_ >= N)
            ringRead_ = 0;
        ringWrite_ += c;
        if (ringWrite_ >= N)
            ringWrite_ = 0;
        firstPass_ = false;
        firstChunk = false;
    }
    ringDeviceFrames_ += uint32_t(frames);
}

void AudioSystemBase::fixedBlockTimeInfo(AudioTimeInfo* info)
{
    *info = AudioTimeInfo{};
    info->flags = ringTimeInfo_.flags | kTimeInfoTempoValid;
    info->tempo = (ringTimeInfo_.flags & kTimeInfoTempoValid) ? ringTimeInfo_.tempo : kDefaultTempo;
    // How far the block being rendered lies ahead of the device. With 200 device frames passed and
    // 256 host frames rendered, d is 56. The unsigned difference stays right when the counters
    // wrap.
    const int32_t d = int32_t(ringHostFrames_ - ringDeviceFrames_);
    info->samplePos = double(uint32_t(deviceToHostFrames(int(ringTimeInfo_.samplePos)) + d));
    const int host = hostRate_.load();
    info->sampleRate = host;
    if (ringTimeInfo_.flags & kTimeInfoPpqValid) {
        double ppq = ringTimeInfo_.ppqPos;
        // Beats move on by d frames at the current tempo: 56 frames at 120 and 48000 Hz add about
        // 0.0023. A position equal to the one last reported is passed on unchanged.
        if (float(ringTimeInfo_.ppqPos) != lastRingPpq_ && host > 0)
            ppq = ringTimeInfo_.ppqPos + double(d) * (ringTimeInfo_.tempo / 60.0) / double(host);
        info->ppqPos = ppq;
        lastRingPpq_ = float(ppq);
        info->flags |= kTimeInfoPpqValid;
    }
}
