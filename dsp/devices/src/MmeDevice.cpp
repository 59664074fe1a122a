/*
 * Plays float audio blocks through an ALSA output with an optional capture input, and exposes the
 * settings as named properties. acquire(true) probes the PCMs and builds the float buffers that
 * block_ points into; prime(true) then opens the streams in a shared Session and starts a thread
 * in run, which converts input, calls the callback and writes the result. Teardown goes in
 * reverse, prime(false) before acquire(false), because the thread reaches block_ by pointer.
 * Setters for the rate, the lengths and the input device stop, change the value and rebuild along
 * the same path. Control calls and the thread signal each other through the Session's atomics.
 */
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "AlsaCommon.h"
#include "dsp/devices/AlsaDevices.h"
#include "dsp/devices/DeviceClock.h"
#include "dsp/pcm/SampleFormatConverter.h"
#include "gp/Assert.h"

namespace {

// The property handlers are bound with this as their opaque pointer, so the cast gives back the
// same TMmeDevice.
TMmeDevice* dev(void* o)
{
    return static_cast<TMmeDevice*>(o);
}

// One 32-bit value of an acquired device.
int intGet(void* o, void* data, uint32_t* size, int32_t (*value)(TMmeDevice*))
{
    TMmeDevice* d = dev(o);
    // A caller must pass exactly four bytes. On refusal the size is zeroed, so that nothing is
    // taken for a value.
    if (!d->isAcquired() || *size != 4) {
        *size = 0;
        return kDspNotReady;
    }
    propertyPut<int32_t>(data, 0, value(d));
    return 0;
}

// Answers the info query of a four-byte property; f is handed back unchanged as its flags.
int fourBytes(void* o, uint32_t* size, uint32_t* flags, uint32_t f)
{
    if (!dev(o)->isAcquired()) {
        *size = *flags = 0;
        return kDspNotReady;
    }
    *size = 4;
    *flags = f;
    return 0;
}

// These are the rates offered to the output PCM. probe keeps the accepted ones in this order, so
// rates_ is ascending.
constexpr int32_t kProbeRates[10] = {8000, 11025, 22050, 32000, 44100, 48000, 64000, 88200, 96000, 192000};

} // namespace

// What the streaming thread works on. The thread holds its own reference, so
// a thread that outlives a stop (a driver call that did not come back in
// time) still finds its streams and buffers.
struct TMmeDevice::Session {
    // in stays null when there is no input or it could not be opened, and run tests it before
    // touching any input field.
    std::unique_ptr<TPcmStream> out, in;
    // Interleaved 16-bit samples, one block each. inScratch takes the input buffers that are read
    // just to be thrown away.
    std::vector<int16_t> outHeader, inHeader, inScratch;
    int32_t outChannels = 0, inChannels = 0, outFrames = 0, inFrames = 0;
    // Points at the device's own block_, not a copy, so the device's buffers must stay as they are
    // while the thread streams.
    TDeviceIOBlock* block = nullptr;
    TDeviceIOCallback callback = nullptr;
    void* userData = nullptr;
    void* userBuffer = nullptr;
    TMidiEventRing* ring = nullptr;
    // stop is set by prime(false) and finished by run as its last act; the release and acquire
    // pairs order the work around them.
    std::atomic<bool> stop{false}, finished{false};
    // outputDone counts a buffer as soon as there is room for it, framesWritten after it was
    // written. Neither includes the two silent buffers queued by prime.
    std::atomic<uint64_t> outputDone{0}, framesWritten{0}, callbacks{0}, underruns{0};
    std::thread thread;
};

TMmeDevice::TMmeDevice(const TPcmDeviceInfo& output, const TCaptureList* captures)
    : TAudioDevice(0)
    , output_(output)
    , captures_(captures)
    , name_(alsaDisplayName("ALSA ", output))
{
    bindProperties();
}

TMmeDevice::~TMmeDevice()
{
    // The thread is stopped first, as it works on the buffers that acquire(false) clears.
    if (primed_)
        prime(false);
    if (acquired_)
        acquire(false);
}

uint64_t TMmeDevice::callbacks() const
{
    // The count belongs to the session, so it reads 0 while stopped and starts again with each
    // prime(true).
    return session_ ? session_->callbacks.load() : 0;
}

uint64_t TMmeDevice::xruns() const
{
    // xruns_ holds the underruns of ended sessions, added by prime(false), so this total carries
    // on across restarts.
    return xruns_ + (session_ ? session_->underruns.load() : 0);
}

void TMmeDevice::probe()
{
    TPcmBackend* b = dspPcmBackend();
    TPcmFormat f[16];
    bool ok[16];
    rates_.clear();
    // Each rate is tried in stereo. The same 16-entry arrays serve the channel probe below, which
    // needs all 16.
    for (int i = 0; i < 10; ++i)
        f[i] = {kProbeRates[i], 2};
    // If the probe itself fails, rates_ stays empty and SampleRateList reports no rates.
    if (b->probe(output_.name, false, f, 10, ok))
        for (int i = 0; i < 10; ++i)
            if (ok[i])
                rates_.push_back(kProbeRates[i]);
    // The most channels the PCM takes at 44.1 kHz; one that takes any number
    // (a plug or mixing PCM) is used in stereo.
    auto channels = [&](const std::string& name, bool capture) {
        for (int c = 0; c < 16; ++c)
            f[c] = {44100, c + 1};
        if (!b->probe(name, capture, f, 16, ok))
            return 0;
        int n = 0, accepted = 0;
        for (int c = 0; c < 16; ++c)
            if (ok[c]) {
                // The highest accepted count wins, even with gaps: a PCM taking 1, 2 and 4
                // channels gives n = 4 with accepted = 3.
                n = c + 1;
                ++accepted;
            }
        return accepted == 16 ? 2 : n;
    };
    // With 0 channels acquire still succeeds, but with no output buffers; prime(true) is where the
    // device is then refused.
    outChannels_ = channels(output_.name, false);
    inChannels_ = 0;
    if (inputIndex_ >= 0 && captures_ && size_t(inputIndex_) < captures_->devices.size())
        inChannels_ = channels(captures_->devices[size_t(inputIndex_)].name, true);
}

int TMmeDevice::acquire(bool on)
{
    if (!on) {
        if (!acquired_)
            return kDspNotReady;
        // Streaming must end before the vectors go, since block_ holds raw pointers into them.
        if (primed_)
            prime(false);
        inFloat_.clear();
        outFloat_.clear();
        inPtrs_.clear();
        outPtrs_.clear();
        inNumbers_.clear();
        outNumbers_.clear();
        inEntries_.clear();
        outEntries_.clear();
        block_ = TDeviceIOBlock{};
        acquired_ = false;
        return 0;
    }
    if (acquired_)
        return 0;
    // Probing comes first because the channel counts size everything built below.
    probe();
    block_ = TDeviceIOBlock{};
    inEntries_.clear();
    outEntries_.clear();
    inFloat_.clear();
    inPtrs_.clear();
    inNumbers_.clear();
    if (inputIndex_ >= 0) {
        // Input buffers are at least a block long: a shorter input fills the
        // rest of the block with zeros.
        inFloat_.assign(
            size_t(inChannels_), std::vector<float>(size_t(std::max(inFrames_, outFrames_)), 0.0f));
        for (int32_t i = 0; i < inChannels_; ++i) {
            // inFloat_ already has its final size here, so the pointers to its channel data stay
            // valid until it is cleared or assigned again.
            inPtrs_.push_back(inFloat_[size_t(i)].data());
            inNumbers_.push_back(i);
            inEntries_.push_back({0, 0, inputName_ + " " + std::to_string(i + 1)});
        }
        block_.inputCount = inChannels_;
        block_.inputFrames = inFrames_;
    }
    outFloat_.assign(size_t(outChannels_), std::vector<float>(size_t(outFrames_), 0.0f));
    outPtrs_.clear();
    outNumbers_.clear();
    for (int32_t i = 0; i < outChannels_; ++i) {
        outPtrs_.push_back(outFloat_[size_t(i)].data());
        outNumbers_.push_back(i);
        // Marks the first two channels of a device with at least two as active and enabled; a mono
        // output gets no mark.
        const uint8_t mark = outChannels_ >= 2 && i < 2 ? 1 : 0;
        outEntries_.push_back({mark, mark, name_ + " " + std::to_string(i + 1)});
    }
    block_.outputCount = outChannels_;
    block_.frames = block_.outputFrames = outFrames_;
    // The pointer tables are taken after the last push_back, as growth could move them. Empty
    // tables are given as null.
    block_.outputs = outPtrs_.empty() ? nullptr : outPtrs_.data();
    block_.inputs = inPtrs_.empty() ? nullptr : inPtrs_.data();
    block_.outputChannels = outNumbers_.empty() ? nullptr : outNumbers_.data();
    block_.inputChannels = inNumbers_.empty() ? nullptr : inNumbers_.data();
    acquired_ = true;
    return 0;
}

void TMmeDevice::convertInput(
    const int16_t* in, int32_t channels, int32_t frames, float** out, int32_t blockFrames)
{
    // Splits interleaved samples into one float array per channel. Input beyond blockFrames is
    // left out; a shorter one is padded below, so 256 input frames in a block of 512 leave 256
    // zeros.
    const int32_t n = std::min(frames, blockFrames);
    for (int32_t c = 0; c < channels; ++c) {
        float* dst = out[c];
        // Full scale maps to -1.0 up to just under 1.0: -32768 becomes -1.0 and 16384 becomes 0.5.
        for (int32_t f = 0; f < n; ++f)
            dst[f] = float(in[f * channels + c]) * (1.0f / 32768.0f);
        for (int32_t f = n; f < blockFrames; ++f)
            dst[f] = 0.0f;
    }
}

void TMmeDevice::convertOutput(float* const* in, int32_t channels, int32_t frames, int16_t* out)
{
    for (int32_t c = 0; c < channels; ++c) {
        const float* src = in[c];
        // Interleaves again: with two channels, frame 3 of channel 1 lands at index 7.
        for (int32_t f = 0; f < frames; ++f)
            out[f * channels + c] = pcm::floatToInt16(src[f]);
    }
}

void TMmeDevice::run(std::shared_ptr<Session> s)
{
    sched_param p{};
    p.sched_priority = std::min(70, sched_get_priority_max(SCHED_FIFO));
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p); // normal priority when not permitted
    const long frames = s->outFrames;
    while (!s->stop.load(std::memory_order_acquire)) {
        // Wait until one of the two queued buffers has been played.
        long room = s->out->avail();
        // An underrun (-EPIPE) and a suspended stream (-ESTRPIPE) are both counted and recovered;
        // the loop then asks for the room anew.
        if (room == -EPIPE || room == -ESTRPIPE) {
            s->underruns.fetch_add(1, std::memory_order_relaxed);
            if (s->out->recover(int(room)) < 0)
                break;
            continue;
        }
        // Any other error ends the thread. The device still counts as primed until prime(false)
        // collects the session.
        if (room < 0)
            break;
        if (room < frames) {
            // Going back to the top after the wait lets a stop request be noticed even when no
            // room appears.
            s->out->wait(10);
            continue;
        }
        // Counted before the callback runs, so PlayPosition measures against the start of the
        // block now being made.
        s->outputDone.fetch_add(1, std::memory_order_relaxed);
        if (s->in) {
            // The oldest whole input buffer is converted; input that ran ahead is dropped.
            bool have = false;
            // At most eight rounds, one converted and up to seven dropped, so that a fast input
            // cannot hold up the output.
            for (int guard = 0; guard < 8; ++guard) {
                long a = s->in->avail();
                if (a == -EPIPE || a == -ESTRPIPE) {
                    s->in->recover(int(a));
                    // Capture is started explicitly after a recovery, as prime does after
                    // configuring it.
                    s->in->start();
                    break;
                }
                // Negative results other than the two above also end up here, as they are less
                // than a buffer length.
                if (a < s->inFrames)
                    break;
                // The first buffer goes to inHeader for conversion, later ones to inScratch, so
                // the kept samples are not overwritten.
                int16_t* dst = have ? s->inScratch.data() : s->inHeader.data();
                if (s->in->readi(dst, s->inFrames) != s->inFrames)
                    break;
                if (!have)
                    convertInput(
                        s->inHeader.data(), s->inChannels, s->inFrames, s->block->inputs, int32_t(frames));
                have = true;
            }
        }
        // Checked again because reading input takes time; the callback is not entered once a stop
        // has been seen here.
        if (s->stop.load(std::memory_order_acquire))
            break;
        if (s->ring) {
            // The block time is set before the callback, which can reach the ring through the
            // block.
            s->ring->setBlockTime(dspNowUs());
            s->block->ring = s->ring;
        } else {
            s->block->ring = nullptr;
        }
        s->callbacks.fetch_add(1, std::memory_order_relaxed);
        if (s->callback)
            s->callback(s->block, 0, s->userData, s->userBuffer);
        // A stop may have come during the callback; its block is then discarded rather than
        // written.
        if (s->stop.load(std::memory_order_acquire))
            break;
        convertOutput(s->block->outputs, s->outChannels, int32_t(frames), s->outHeader.data());
        long done = 0;
        while (done < frames && !s->stop.load(std::memory_order_acquire)) {
            // A write may take part of the block. done counts frames while the buffer holds
            // samples, so 100 stereo frames written means going on at sample 200.
            const long w = s->out->writei(s->outHeader.data() + done * s->outChannels, frames - done);
            if (w == -EAGAIN || w == 0) {
                s->out->wait(10);
                continue;
            }
            if (w < 0) {
                // A failed recovery leaves just this write loop; the outer loop then learns the
                // stream's state from avail.
                if (s->out->recover(int(w)) < 0)
                    break;
                continue;
            }
            done += w;
        }
        // Adds what was really written, which is less than a block after a stop or a failed
        // recovery.
        s->framesWritten.fetch_add(uint64_t(done), std::memory_order_relaxed);
    }
    // Must stay the last step: prime(false) joins the thread as soon as it sees this flag.
    s->finished.store(true, std::memory_order_release);
}

int TMmeDevice::prime(bool on)
{
    if (!acquired_)
        return kDspNotReady;
    if (on == primed_)
        return 0;
    if (!on) {
        session_->stop.store(true, std::memory_order_release);
        // The count is saved now, because the session is let go below.
        xruns_ += session_->underruns.load();
        // A driver call that does not come back must not hang the caller: wait
        // a bounded time, then let the thread finish on its own.
        int polls = 0;
        // The wait lasts about kStopPolls times 10 ms at most, plus scheduling delay.
        while (!session_->finished.load(std::memory_order_acquire) && polls++ < kStopPolls)
            dspSleepMs(10);
        if (session_->finished.load(std::memory_order_acquire)) {
            session_->thread.join();
        } else {
            gpDebugPrint("ALSA: the streaming thread of %s did not stop; closing anyway\n", name_.c_str());
            // Detaching also empties the std::thread object. The session may later be destroyed by
            // the streaming thread itself, and destroying a thread object that is still joinable
            // would end the program.
            session_->thread.detach();
        }
        // Drops the device's reference. After a join the streams go with it; after a detach they
        // live until run returns.
        session_.reset();
        primed_ = false;
        return 0;
    }
    TPcmBackend* b = dspPcmBackend();
    auto s = std::make_shared<Session>();
    s->outChannels = outChannels_;
    s->outFrames = outFrames_;
    int err = 0;
    s->out = b->open(output_.name, false, true, &err);
    // The last argument is twice the block length, matching the two queued buffers that run
    // refills one at a time.
    if (s->out)
        err = s->out->configure(rate_, outChannels_, outFrames_, 2 * outFrames_);
    // Having no output channels is an error even if opening and configuring succeeded, so err gets
    // a code for the message.
    if (!s->out || err < 0 || outChannels_ <= 0) {
        if (err == 0)
            err = -EINVAL;
        reportFailure("Could not open ALSA output device !\n" + b->errorText(err));
        return kDspNotReady;
    }
    s->outHeader.assign(size_t(outFrames_) * size_t(outChannels_), 0);
    // Two buffers are queued before playback begins.
    for (int h = 0; h < 2; ++h) {
        // The buffer is all zeros, so a continued write can start from its beginning again. The
        // guard limits the attempts if the PCM takes little each time.
        long done = 0;
        for (int guard = 0; guard < 4 && done < outFrames_; ++guard) {
            const long w = s->out->writei(s->outHeader.data(), outFrames_ - done);
            if (w <= 0)
                break;
            done += w;
        }
    }
    s->block = &block_;
    // The thread works from these copies, all set before it starts.
    s->callback = callback_;
    s->userData = userData_;
    s->userBuffer = userBuffer_;
    s->ring = ring_;
    int result = 0;
    if (inputIndex_ >= 0 && inChannels_ > 0) {
        s->in = b->open(captures_->devices[size_t(inputIndex_)].name, true, true, &err);
        if (s->in)
            err = s->in->configure(rate_, inChannels_, inFrames_, 2 * inFrames_);
        if (s->in && err >= 0)
            err = s->in->start();
        if (!s->in || err < 0) {
            // Without its stream the input is skipped by run. Output still starts and primed_
            // becomes true, although the caller gets kDspNotReady.
            s->in.reset();
            reportFailure("Could not open ALSA input device !\n" + b->errorText(err));
            result = kDspNotReady;
        } else {
            s->inChannels = inChannels_;
            s->inFrames = inFrames_;
            s->inHeader.assign(size_t(inFrames_) * size_t(inChannels_), 0);
            s->inScratch.assign(s->inHeader.size(), 0);
        }
    }
    // The thread gets its own shared_ptr, and everything it reads is filled in before this point.
    session_ = s;
    s->thread = std::thread(&TMmeDevice::run, s);
    primed_ = true;
    // After a full success the same failure text may alert again; until then reportFailure shows a
    // repeated text once.
    if (result == 0)
        reportedFailure_.clear();
    return result;
}

void TMmeDevice::reportFailure(const std::string& text)
{
    if (text == reportedFailure_)
        return;
    reportedFailure_ = text;
    gpAlert(text.c_str(), 0, 7);
}

int TMmeDevice::channelsFor(bool output) const
{
    return output ? outChannels_ : (inputIndex_ >= 0 ? inChannels_ : 0);
}

int32_t TMmeDevice::latencyFrames(int32_t rate, int32_t ms)
{
    // The longest latency any rate can ask for is held first, so that the
    // product stays far inside a double's exact integers; the frames are
    // held to the buffer lengths before they become an integer.
    constexpr int32_t kMostMs = kMaxBufferFrames * 1000;
    // Truncates, then clamps: 15 ms at 44100 Hz is 661.5, so 661 frames before the limits apply.
    const double frames = std::trunc(double(rate) * double(std::clamp(ms, 1, kMostMs)) * 0.001);
    return int32_t(std::clamp(frames, double(kMinBufferFrames), double(kMaxBufferFrames)));
}

int TMmeDevice::reopen(void (*change)(TMmeDevice*, int32_t), int32_t value)
{
    const bool wasPrimed = primed_;
    if (wasPrimed)
        prime(false);
    // The value changes while nothing is acquired, since acquire(true) sizes the buffers from it.
    // The result is that of priming again, or 0 if the device was not streaming.
    acquire(false);
    change(this, value);
    acquire(true);
    return wasPrimed ? prime(true) : 0;
}

// ---- properties ----------------------------------------------------------

int TMmeDevice::portsGet(void* data, uint32_t* size)
{
    if (!acquired_) {
        *size = 0;
        return kDspNotReady;
    }
    return alsadev::getPorts(data, size, inEntries_, outEntries_);
}

// which: 0 both marks (re-primes), 2 enabled only.
int TMmeDevice::portsSet(const void* data, uint32_t size, int which)
{
    if (!acquired_ || !data || size < kPortListMinimum)
        return kDspNotReady;
    // The size is checked twice: first that the count can be read at all, then that it fits the
    // entries it announces.
    const int32_t count = propertyTake<int32_t>(data, 0);
    if (!portListSizeValid(size, count))
        return kDspNotReady;
    const bool wasPrimed = which == 0 && primed_;
    if (wasPrimed) {
        const int r = prime(false);
        if (r != 0)
            return r;
    }
    for (int32_t k = 0; k < count; ++k) {
        const uint8_t* e = portEntry(data, k);
        const int32_t ch = propertyTake<int32_t>(e, 0);
        const bool input = e[kPortEntryDirection] == 0;
        auto& list = input ? inEntries_ : outEntries_;
        // Entries for channels the device does not have are skipped without an error. If a channel
        // appears twice, the later entry wins.
        if (ch < 0 || ch >= int32_t(list.size()))
            continue;
        if (which == 0)
            list[size_t(ch)].active = e[kPortEntryActive];
        list[size_t(ch)].enabled = e[kPortEntryEnabled];
    }
    return wasPrimed ? prime(true) : 0;
}

int TMmeDevice::streamGet(void* data, uint32_t* size)
{
    if (!acquired_) {
        *size = 0;
        return kDspNotReady;
    }
    // The size must match exactly; a count of 2 asks for 16 * 2 + 28 = 60 bytes.
    if (*size != uint32_t(16 * streamEntryCount() + 28))
        return kDspNotReady;
    propertyPut<int32_t>(data, 0, alsadev::putStreams(data, inEntries_, outEntries_));
    propertyPut<int32_t>(data, 4, outFrames_);
    propertyPut<int32_t>(data, 8, rate_);
    return 0;
}

int TMmeDevice::inDeviceListGet(void* data, uint32_t* size)
{
    return alsadev::getCaptureList(data, size, captures_, "ALSA ");
}

int TMmeDevice::activeInDeviceGet(void* data, uint32_t* size)
{
    if (*size < 68)
        return 0;
    alsadev::putDeviceEntry(data, 0, inputIndex_, inputName_);
    *size = 68;
    return 0;
}

int TMmeDevice::inDeviceSet(const void* data, uint32_t size)
{
    const bool wasPrimed = primed_, wasAcquired = acquired_;
    if (wasPrimed)
        prime(false);
    if (wasAcquired)
        acquire(false);
    int result = 0;
    // The old input is forgotten before the request is examined. A size other than 68 or null data
    // thus selects no device and is no error, while a bad index also leaves none but returns
    // kDspNoSuchDevice.
    inputIndex_ = -1;
    inputName_ = "no device";
    if (size == 68 && data) {
        // Read as unsigned, so a negative index becomes a large one and fails the range check.
        const uint32_t index = propertyTake<uint32_t>(data, 0);
        if (captures_ && index < captures_->devices.size()) {
            inputIndex_ = int32_t(index);
            inputName_ = alsaDisplayName("ALSA ", captures_->devices[index]);
        } else {
            result = kDspNoSuchDevice;
        }
    }
    // Acquiring again probes the channels of the new input and builds buffers for it.
    if (wasAcquired)
        acquire(true);
    if (wasPrimed) {
        const int r = prime(true);
        // An error from the selection takes precedence over one from restarting.
        if (result == 0)
            result = r;
    }
    return result;
}

void TMmeDevice::bindProperties()
{
    TPropertySet& p = properties_;
    alsadev::SharedProperties<TMmeDevice>::bind(p, this);
    auto onlyAcquiredInfo = [](void* o, uint32_t* size, uint32_t* flags) {
        *size = *flags = 0;
        return dev(o)->acquired_ ? 0 : int(kDspNotReady);
    };
    auto onlyAcquiredGet
        = [](void* o, void*, uint32_t*) { return dev(o)->acquired_ ? 0 : int(kDspNotReady); };
    p.bindInfo("EnableAudioPort", this, onlyAcquiredInfo);
    p.bindGet("EnableAudioPort", this, onlyAcquiredGet);
    p.bindSet("EnableAudioPort", this,
        [](void* o, const void* d, uint32_t s) { return dev(o)->portsSet(d, s, 2); });
    p.bindInfo("ActiveAudioPort", this, onlyAcquiredInfo);
    p.bindGet("ActiveAudioPort", this, onlyAcquiredGet);
    // The device always streams all its channels: the active mark is not its to change.
    p.bindSet("ActiveAudioPort", this, [](void*, const void*, uint32_t) { return 0; });
    p.bindInfo("SampleRateList", this, [](void* o, uint32_t* size, uint32_t* flags) {
        TMmeDevice* d = dev(o);
        if (!d->acquired_) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        *size = uint32_t(4 * d->rates_.size() + 8);
        *flags = d->rates_.size() >= 2 ? 1 : 0;
        return 0;
    });
    p.bindGet("SampleRateList", this, [](void* o, void* data, uint32_t* size) {
        TMmeDevice* d = dev(o);
        if (!d->acquired_ || *size != uint32_t(4 * d->rates_.size() + 8)) {
            *size = 0;
            return int(kDspNotReady);
        }
        // The count comes first and the rates follow from byte 4; five rates make a 28-byte
        // property with the last rate at byte 20.
        propertyPut<int32_t>(data, 0, int32_t(d->rates_.size()));
        for (size_t i = 0; i < d->rates_.size(); ++i)
            propertyPut<int32_t>(data, 4 + 4 * uint32_t(i), d->rates_[i]);
        return 0;
    });
    p.bindGet("SampleRate", this, [](void* o, void* d, uint32_t* s) {
        return intGet(o, d, s, [](TMmeDevice* m) { return m->rate_; });
    });
    p.bindSet("SampleRate", this, [](void* o, const void* data, uint32_t size) {
        TMmeDevice* d = dev(o);
        if (!d->acquired_ || size != 4 || !data)
            return int(kDspNotReady);
        const int32_t rate = propertyTake<int32_t>(data, 0);
        // Every length and the latency are derived from the rate.
        if (rate <= 0)
            return int(kDspNotReady);
        // A positive rate also matters to the latency getters, which divide by it.
        return d->reopen([](TMmeDevice* m, int32_t v) { m->rate_ = v; }, rate);
    });
    p.bindInfo("BufferSize", this, [](void* o, uint32_t* s, uint32_t* f) { return fourBytes(o, s, f, 0); });
    p.bindGet("BufferSize", this, [](void* o, void* d, uint32_t* s) {
        return intGet(o, d, s, [](TMmeDevice* m) { return m->outFrames_; });
    });
    // A buffer holds at least one frame.
    p.bindSet("BufferSize", this, [](void* o, const void* data, uint32_t size) {
        TMmeDevice* d = dev(o);
        if (!d->acquired_ || size != 4 || !data)
            return int(kDspNotReady);
        return d->reopen(
            [](TMmeDevice* m, int32_t v) {
                m->outFrames_ = std::clamp(v, kMinBufferFrames, kMaxBufferFrames);
            },
            propertyTake<int32_t>(data, 0));
    });
    p.bindGet("InBufferSize", this, [](void* o, void* d, uint32_t* s) {
        return intGet(o, d, s, [](TMmeDevice* m) { return m->inFrames_; });
    });
    p.bindSet("InBufferSize", this, [](void* o, const void* data, uint32_t size) {
        TMmeDevice* d = dev(o);
        if (!d->acquired_ || size != 4 || !data)
            return int(kDspNotReady);
        return d->reopen([](TMmeDevice* m,
                             int32_t v) { m->inFrames_ = std::clamp(v, kMinBufferFrames, kMaxBufferFrames); },
            propertyTake<int32_t>(data, 0));
    });
    p.bindInfo("Latency", this, [](void* o, uint32_t* s, uint32_t* f) { return fourBytes(o, s, f, 1); });
    p.bindGet("Latency", this, [](void* o, void* d, uint32_t* s) {
        // The product is formed in 64 bits, as frames times 1000 could overflow 32. The division
        // truncates: 512 frames at 44100 Hz read as 11 ms.
        return intGet(
            o, d, s, [](TMmeDevice* m) { return int32_t(int64_t(m->outFrames_) * 1000 / m->rate_); });
    });
    p.bindSet("Latency", this, [](void* o, const void* data, uint32_t size) {
        TMmeDevice* d = dev(o);
        if (!d->acquired_ || size != 4 || !data)
            return int(kDspNotReady);
        return d->reopen([](TMmeDevice* m, int32_t v) { m->outFrames_ = latencyFrames(m->rate_, v); },
            propertyTake<int32_t>(data, 0));
    });
    p.bindInfo("SetInLatency", this, [](void* o, uint32_t* s, uint32_t* f) { return fourBytes(o, s, f, 1); });
    p.bindGet("SetInLatency", this, [](void* o, void* d, uint32_t* s) {
        return intGet(o, d, s,
            [](TMmeDevice* m) { return int32_t(float(m->inFrames_) * (1.0f / float(m->rate_)) * 1000.0f); });
    });
    p.bindSet("SetInLatency", this, [](void* o, const void* data, uint32_t size) {
        TMmeDevice* d = dev(o);
        if (!d->acquired_ || size != 4 || !data)
            return int(kDspNotReady);
        return d->reopen([](TMmeDevice* m, int32_t v) { m->inFrames_ = latencyFrames(m->rate_, v); },
            propertyTake<int32_t>(data, 0));
    });
    p.bindInfo("AudioInDeviceList", this, [](void* o, uint32_t* size, uint32_t* flags) {
        // Room is reported for one entry more than there are captures: two captures need 3 * 68 =
        // 204 bytes.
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
    p.bindGet("PlayPosition", this, [](void* o, void* data, uint32_t* size) {
        TMmeDevice* d = dev(o);
        if (!d->primed_ || *size != 4 || !d->session_)
            return int(kDspNotReady);
        Session& s = *d->session_;
        // Frames played: the two queued buffers and every buffer written since, less the delay.
        const long delay = s.out->delay();
        // Without a valid delay the position is given as 0, together with an error code.
        if (delay < 0) {
            propertyPut<int32_t>(data, 0, 0);
            return int(kDspNoSuchDevice);
        }
        const int64_t written = int64_t(s.framesWritten.load()) + 2 * int64_t(s.outFrames);
        const int64_t played = std::max<int64_t>(0, written - delay);
        // Position inside the current block. With 512-frame blocks, three written and a delay of
        // 700: 1536 + 1024 - 700 = 1860 played, less 3 * 512 gives 324.
        int64_t pos = played - int64_t(s.outputDone.load()) * s.outFrames;
        // Brings a position past the block's end back by one block: a delay of 100 in that example
        // gives 924, reported as 412.
        if (pos > s.outFrames)
            pos -= s.outFrames;
        propertyPut<int32_t>(data, 0, int32_t(std::max<int64_t>(pos, 0)));
        return 0;
    });
}
