/*
 * Streams audio through one ASIO driver and hands the driver's buffers to process(). loadDriver
 * opens and initialises the driver and sizes the channel tables; createBuffers(true) then fills a
 * record for each marked channel and starts, and the driver calls back through static functions
 * that find the host in `current`. The atomic handler_ state decides what a switch does: kFirst
 * collects the enabled channels and processes, kNormal processes, kSilent confirms a stop, and
 * kNone does nothing. Channel marks hold two bits: 1 asks for a driver buffer, 2 passes the
 * channel to process().
 */
#include "dsp/devices/AsioHost.h"

#include <cstring>

#include "dsp/devices/DeviceClock.h"
#include "dsp/devices/DeviceTypes.h"
#include "dsp/devices/SampleCodec.h"

std::atomic<TAsioHost*> TAsioHost::current{nullptr};

TAsioHost::TAsioHost(const char* driverName, uintptr_t systemHandle)
    : name_(driverName ? driverName : "")
    , systemHandle_(systemHandle)
{
    // These callbacks carry no user pointer, so static functions are registered that look up
    // `current`; hence one host at a time receives switches.
    callbacks_.bufferSwitch = &TAsioHost::onBufferSwitch;
    callbacks_.sampleRateDidChange = &TAsioHost::onSampleRateChange;
    callbacks_.asioMessage = &TAsioHost::onDriverMessage;
    callbacks_.bufferSwitchTimeInfo = &TAsioHost::onBufferSwitchTimeInfo;
}

TAsioHost::~TAsioHost()
{
    if (loaded_)
        loadDriver(false);
}

void TAsioHost::process(void* const*, int32_t, const int32_t*, void* const*, int32_t, const int32_t*) { }

void TAsioHost::freeArrays()
{
    inMarks_.reset();
    outMarks_.reset();
    records_.clear();
    for (int h = 0; h < 2; ++h) {
        enabledIn_[h].clear();
        enabledOut_[h].clear();
    }
    enabledInCh_.clear();
    enabledOutCh_.clear();
    numBuffers_ = 0;
}

int32_t TAsioHost::loadDriver(bool load)
{
    if (load == loaded_)
        return 0;
    if (!load) {
        // Streaming must end before the rest: the switches use records_ and the enabled tables,
        // which freeArrays empties, and the driver object, which releaseDriver destroys.
        if (running_)
            createBuffers(false);
        if (initialised_) {
            asioExit();
            initialised_ = false;
        }
        // Clears `current` only if it still names this host, so a host loaded later keeps its
        // callbacks.
        TAsioHost* self = this;
        current.compare_exchange_strong(self, nullptr);
        drivers_.releaseDriver();
        freeArrays();
        numIn_ = numOut_ = 0;
        loaded_ = false;
        return 0;
    }
    if (!drivers_.loadDriver(name_.c_str()))
        return kAsioNotPresent;
    TAsioDriverInfo info;
    info.systemHandle = systemHandle_;
    int32_t r = asioInit(&info);
    if (r != 0) {
        drivers_.releaseDriver();
        return r;
    }
    initialised_ = true;
    r = asioGetChannels(&numIn_, &numOut_);
    if (r != 0) {
        asioExit();
        initialised_ = false;
        drivers_.releaseDriver();
        numIn_ = numOut_ = 0;
        return r;
    }
    if (numIn_ < 0)
        numIn_ = 0;
    if (numOut_ < 0)
        numOut_ = 0;
    resetRequested_ = false;
    // One record per channel is enough. The extra record that createBuffers adds for a lone output
    // occurs only with two outputs and one active, which makes two output records at most.
    records_.assign(size_t(numIn_ + numOut_), TAsioBufferInfo{});
    for (int h = 0; h < 2; ++h) {
        enabledIn_[h].assign(size_t(numIn_), nullptr);
        enabledOut_[h].assign(size_t(numOut_), nullptr);
    }
    enabledInCh_.assign(size_t(numIn_), 0);
    enabledOutCh_.assign(size_t(numOut_), 0);
    if (numIn_ > 0)
        inMarks_.reset(new std::atomic<int32_t>[size_t(numIn_)]);
    if (numOut_ > 0)
        outMarks_.reset(new std::atomic<int32_t>[size_t(numOut_)]);
    // The first two channels of each direction start with mark 1: they get driver buffers, but
    // process() does not see them until bit 2 is set too.
    for (int32_t i = 0; i < numIn_; ++i)
        inMarks_[size_t(i)] = i < 2 ? 1 : 0;
    for (int32_t i = 0; i < numOut_; ++i)
        outMarks_[size_t(i)] = i < 2 ? 1 : 0;
    current = this;
    loaded_ = true;
    return 0;
}

int32_t TAsioHost::stopWaitLimitMs() const
{
    int32_t rate = 0;
    double r = 0;
    if (asioGetSampleRate(&r) == 0 && r > 0)
        rate = int32_t(r);
    if (rate <= 0)
        rate = 44100;
    // Worked in 64 bits so the product cannot overflow: 512 frames at 48000 Hz give 512 * 2 * 1000
    // / 48000 = 21 ms, and 121 ms with the margin. An unreadable rate counts as 44100.
    const int64_t twoBuffers = int64_t(bufferFrames_) * 2 * 1000 / rate;
    return int32_t(twoBuffers + 100);
}

int32_t TAsioHost::createBuffers(bool run)
{
    if (run == running_)
        return 0;
    if (!loaded_)
        return kDspNotReady;
    if (run) {
        numBuffers_ = 0;
        for (int32_t i = 0; i < numIn_; ++i)
            if (inMarks_[size_t(i)] & 1)
                records_[size_t(numBuffers_++)] = TAsioBufferInfo{1, i, {}};
        int32_t activeOut = 0, lastActive = -1;
        for (int32_t i = 0; i < numOut_; ++i) {
            if (outMarks_[size_t(i)] & 1) {
                records_[size_t(numBuffers_++)] = TAsioBufferInfo{0, i, {}};
                ++activeOut;
                lastActive = i;
            }
        }
        // On a two-output device a single active channel gets its partner's buffer as well, so the
        // partner can be zeroed too. With only output 1 active, lastActive is 1 and the added
        // record is for channel 0.
        if (numOut_ == 2 && activeOut == 1)
            records_[size_t(numBuffers_++)] = TAsioBufferInfo{0, lastActive == 0 ? 1 : 0, {}};
        int32_t size = 0;
        int32_t r = preferredBufferSize(&size);
        if (r != 0)
            return r;
        r = asioCreateBuffers(records_.data(), numBuffers_, size, &callbacks_);
        if (r != 0) {
            asioDisposeBuffers();
            return r;
        }
        bufferFrames_ = size;
        int32_t inSize = 0, outSize = 0;
        // The results are not checked: a failed lookup leaves the size at 0, the byte count
        // becomes 0 and the clears that depend on it are skipped.
        sampleSize(&inSize, true);
        sampleSize(&outSize, false);
        inBytes_ = size * inSize;
        outBytes_ = size * outSize;
        for (int32_t b = 0; b < numBuffers_; ++b) {
            const int32_t bytes = records_[size_t(b)].isInput ? inBytes_ : outBytes_;
            for (void* half : records_[size_t(b)].buffers)
                if (half && bytes > 0)
                    std::memset(half, 0, size_t(bytes));
        }
        // Set before asioStart, because the driver may deliver a switch before that call returns,
        // and it must find the records complete and the first pass armed.
        handler_.store(kFirst, std::memory_order_release);
        if (monitoringOffered_) {
            struct {
                int32_t input, output, gain, state, pan;
            } monitor{-1, 0, 0, 0, 0};
            asioFuture(3, &monitor);
        }
        r = asioStart();
        // Both flags are set whatever asioStart returned, so after a failure createBuffers(false)
        // still stops the driver and disposes the buffers.
        started_ = true;
        running_ = true;
        return r;
    }
    // Stop: the next switch runs the silent handler and clears `started`.
    // Wait at most two buffer durations and 100 ms, sleeping between looks,
    // then stop the driver (which ends its switches) and dispose.
    handler_.store(kSilent, std::memory_order_release);
    // On the device layer's time base, so that tests can drive the wait; the
    // number of 1 ms looks is bounded too, should that clock stand still.
    const int32_t limitMs = stopWaitLimitMs();
    const uint64_t deadline = dspNowUs() + uint64_t(limitMs) * 1000u;
    for (int32_t looks = 0;
         looks < limitMs && started_.load(std::memory_order_acquire) && dspNowUs() < deadline; ++looks)
        dspSleepMs(1);
    asioStop();
    // A switch that begins after this does nothing, which keeps it off the buffers disposed below.
    handler_.store(kNone, std::memory_order_release);
    started_ = false;
    numEnabledIn_ = numEnabledOut_ = 0;
    inBytes_ = outBytes_ = 0;
    const int32_t r = asioDisposeBuffers();
    running_ = false;
    return r;
}

void TAsioHost::onBufferSwitch(int32_t half, bool)
{
    if (TAsioHost* h = current.load(std::memory_order_acquire))
        h->runSwitch(nullptr, half);
}

TAsioTime* TAsioHost::onBufferSwitchTimeInfo(TAsioTime* time, int32_t half, bool)
{
    if (TAsioHost* h = current.load(std::memory_order_acquire))
        h->runSwitch(time, half);
    return time;
}

int32_t TAsioHost::onDriverMessage(int32_t selector, int32_t value, void*, double*)
{
    TAsioHost* h = current.load(std::memory_order_acquire);
    return h ? h->onMessage(selector, value) : 0;
}

void TAsioHost::onSampleRateChange(double) { }

void TAsioHost::runSwitch(const TAsioTime* time, int32_t half)
{
    // Keeps the index within the two-entry tables. switchTime_ is set before the dispatch so that
    // it is valid during process(), and cleared afterwards so the driver's pointer is not kept
    // beyond the callback.
    half &= 1;
    switchTime_ = time;
    switch (handler_.load(std::memory_order_acquire)) {
    case kFirst:
        firstSwitch(half);
        break;
    case kNormal:
        normalSwitch(half);
        break;
    case kSilent:
        silentSwitch(half);
        break;
    default:
        break;
    }
    switchTime_ = nullptr;
}

void TAsioHost::clearEnabledOutputs(int32_t half)
{
    if (outBytes_ <= 0)
        return;
    for (int32_t j = 0; j < numEnabledOut_; ++j)
        if (void* p = enabledOut_[half][size_t(j)])
            std::memset(p, 0, size_t(outBytes_));
}

void TAsioHost::firstSwitch(int32_t half)
{
    // Packs the enabled channels to the front of the tables. If inputs 0, 1 and 2 have marks 3, 1
    // and 3, all three have records, but enabledInCh_ starts with 0, 2 and numEnabledIn_ is 2. No
    // other switch handler reads the marks.
    numEnabledIn_ = numEnabledOut_ = 0;
    for (int32_t b = 0; b < numBuffers_; ++b) {
        TAsioBufferInfo& rec = records_[size_t(b)];
        if (rec.isInput) {
            if (rec.channel < numIn_ && (inMarks_[size_t(rec.channel)] & 2)) {
                enabledIn_[0][size_t(numEnabledIn_)] = rec.buffers[0];
                enabledIn_[1][size_t(numEnabledIn_)] = rec.buffers[1];
                enabledInCh_[size_t(numEnabledIn_++)] = rec.channel;
            }
            // Both halves are cleared, inputs included, so process() first sees silence. Outputs
            // that are not enabled rely on this clear, as normalSwitch blanks only the enabled
            // ones.
            for (void* p : rec.buffers)
                if (p && inBytes_ > 0)
                    std::memset(p, 0, size_t(inBytes_));
        } else {
            if (rec.channel < numOut_ && (outMarks_[size_t(rec.channel)] & 2)) {
                enabledOut_[0][size_t(numEnabledOut_)] = rec.buffers[0];
                enabledOut_[1][size_t(numEnabledOut_)] = rec.buffers[1];
                enabledOutCh_[size_t(numEnabledOut_++)] = rec.channel;
            }
            for (void* p : rec.buffers)
                if (p && outBytes_ > 0)
                    std::memset(p, 0, size_t(outBytes_));
        }
    }
    process(enabledIn_[half].data(), numEnabledIn_, enabledInCh_.data(), enabledOut_[half].data(),
        numEnabledOut_, enabledOutCh_.data());
    int32_t expected = kFirst; // a stop or re-arm meanwhile wins
    handler_.compare_exchange_strong(expected, kNormal, std::memory_order_acq_rel);
    asioOutputReady();
}

void TAsioHost::normalSwitch(int32_t half)
{
    // Cleared first so that an output process() leaves untouched plays silence instead of what
    // this half held before.
    clearEnabledOutputs(half);
    process(enabledIn_[half].data(), numEnabledIn_, enabledInCh_.data(), enabledOut_[half].data(),
        numEnabledOut_, enabledOutCh_.data());
    asioOutputReady();
}

void TAsioHost::silentSwitch(int32_t half)
{
    clearEnabledOutputs(half);
    asioOutputReady();
    // Comes last, because createBuffers(false) waits on this flag and then stops the driver; the
    // silent half has to be handed over before that.
    started_.store(false, std::memory_order_release);
}

int32_t TAsioHost::onMessage(int32_t selector, int32_t value)
{
    switch (selector) {
    case 1:
        // The accepted values are the selectors that the cases below answer with something other
        // than 0, so the two lists must be changed together.
        return (value == 2 || value == 3 || value == 5 || value == 6 || value == 7 || value == 8
                   || value == 10)
            ? 1
            : 0;
    case 2:
        return 2;
    case 3:
        // Only records the request: controlPanel() reports it and the next successful
        // loadDriver(true) clears it.
        resetRequested_ = true;
        return 1;
    case 4:
        return 0;
    case 5:
    case 6:
    case 7:
    case 8:
        return 1;
    case 9:
        return 0;
    case 10:
        monitoringOffered_ = true;
        return 1;
    default:
        return 0;
    }
}

int32_t TAsioHost::inputChannelCount(int32_t* out)
{
    *out = 0;
    if (!loaded_)
        return kAsioNotPresent;
    int32_t outs = 0;
    return asioGetChannels(out, &outs);
}

int32_t TAsioHost::outputChannelCount(int32_t* out)
{
    *out = 0;
    if (!loaded_)
        return kAsioNotPresent;
    int32_t ins = 0;
    return asioGetChannels(&ins, out);
}

int32_t TAsioHost::preferredBufferSize(int32_t* frames)
{
    *frames = 0;
    if (!loaded_)
        return kAsioNotPresent;
    int32_t mn = 0, mx = 0, gran = 0;
    return asioGetBufferSize(&mn, &mx, frames, &gran);
}

int32_t TAsioHost::latencies(int32_t* input, int32_t* output)
{
    *input = *output = 0;
    if (!loaded_)
        return kAsioNotPresent;
    return asioGetLatencies(input, output);
}

int32_t TAsioHost::sampleRate(int32_t* rate)
{
    double r = 0;
    const int32_t result = asioGetSampleRate(&r);
    *rate = result == 0 ? int32_t(r) : 0;
    return result;
}

int32_t TAsioHost::sampleType(int32_t* type, bool input)
{
    *type = -1;
    if (!loaded_)
        return kAsioNotPresent;
    if ((input ? numIn_ : numOut_) <= 0)
        return kAsioNotPresent;
    TAsioChannelInfo info;
    info.channel = 0; // every channel of a direction has one type; channel 0 always exists
    info.isInput = input ? 1 : 0;
    const int32_t r = asioGetChannelInfo(&info);
    if (r != 0)
        return r;
    *type = info.type;
    return 0;
}

int32_t TAsioHost::sampleSize(int32_t* bytes, bool input)
{
    *bytes = 0;
    int32_t type = -1;
    const int32_t r = sampleType(&type, input);
    if (r != 0)
        return r;
    *bytes = asioSampleBytes(type);
    return *bytes ? 0 : kAsioNotPresent;
}

int32_t TAsioHost::setSampleRate(int32_t rate)
{
    // Tested first so that a refused rate does not interrupt running audio. The restart below runs
    // even if the change fails, and makes new buffers at the size the driver then prefers.
    int32_t r = asioCanSampleRate(double(rate));
    if (r != 0)
        return r;
    if (running_) {
        createBuffers(false);
        r = asioSetSampleRate(double(rate));
        createBuffers(true);
        return r;
    }
    return asioSetSampleRate(double(rate));
}

int32_t TAsioHost::listSampleRates(int32_t* rates, int32_t* count)
{
    static const int32_t kRates[] = {11025, 22050, 44100, 48000, 88200, 96000};
    *count = 0;
    for (int32_t r : kRates) {
        if (asioCanSampleRate(double(r)) == 0) {
            if (rates)
                rates[*count] = r;
            ++*count;
        }
    }
    return 0;
}

int32_t TAsioHost::countSelectedChannels(int32_t* count)
{
    int32_t n = 0;
    for (int32_t i = 0; i < numIn_; ++i)
        n += (inMarks_[size_t(i)] & 3) == 3;
    for (int32_t i = 0; i < numOut_; ++i)
        n += (outMarks_[size_t(i)] & 3) == 3;
    *count = n;
    return n;
}

int32_t TAsioHost::setMark(bool input, int32_t channel, int32_t bit, bool on)
{
    if (!loaded_)
        return kDspNotReady;
    const int32_t n = input ? numIn_ : numOut_;
    if (channel < 0 || channel >= n)
        return kDspNotReady;
    // Atomic because firstSwitch reads the marks inside the driver's callback. A change to bit 1
    // takes effect when buffers are next created, a change to bit 2 at the next first pass.
    std::atomic<int32_t>& m = (input ? inMarks_ : outMarks_)[size_t(channel)];
    if (on)
        m.fetch_or(bit);
    else
        m.fetch_and(~bit);
    return 0;
}

int32_t TAsioHost::getMark(bool input, int32_t channel, int32_t bit, bool* out)
{
    if (!loaded_)
        return kDspNotReady;
    const int32_t n = input ? numIn_ : numOut_;
    if (channel < 0 || channel >= n)
        return kDspNotReady;
    *out = ((input ? inMarks_ : outMarks_)[size_t(channel)] & bit) != 0;
    return 0;
}

int32_t TAsioHost::channelName(char* buffer, int32_t channel, bool input)
{
    TAsioChannelInfo info;
    info.channel = channel;
    info.isInput = input ? 1 : 0;
    asioGetChannelInfo(&info);
    info.name[31] = 0;
    std::strncpy(buffer, info.name, 32);
    buffer[31] = 0;
    return 0;
}

int32_t TAsioHost::clockSources(TAsioClockSource* sources, int32_t* count)
{
    return asioGetClockSources(sources, count);
}

int32_t TAsioHost::clockSourceCount(int32_t* count)
{
    TAsioClockSource src[32];
    *count = 32;
    const int32_t r = asioGetClockSources(src, count);
    if (*count < 0 || *count > 32)
        *count = r == 0 ? 32 : 0;
    return r;
}

int32_t TAsioHost::currentClockSource(TAsioClockSource* out, int32_t* index)
{
    TAsioClockSource src[32];
    int32_t n = 32;
    const int32_t r = asioGetClockSources(src, &n);
    if (r != 0)
        return r;
    if (n > 32)
        n = 32;
    for (int32_t i = 0; i < n; ++i) {
        if (src[i].isCurrentSource) {
            *out = src[i];
            *index = i;
            return 0;
        }
    }
    // When no source is flagged as current, this also returns 0 and leaves out and index
    // unchanged, so a caller must preset index to notice it.
    return 0;
}

int32_t TAsioHost::setClockSource(int32_t index)
{
    return asioSetClockSource(index);
}

void TAsioHost::rearm()
{
    // Only kNormal goes back to kFirst, so a stop in progress, with kSilent or kNone set, is not
    // turned back into processing. The next switch then rereads the marks.
    int32_t expected = kNormal;
    handler_.compare_exchange_strong(expected, kFirst, std::memory_order_acq_rel);
}

bool TAsioHost::controlPanel()
{
    // Streaming is stopped around the panel, where settings such as the buffer size may change;
    // createBuffers(true) asks for the preferred size again. The result tells whether a reset was
    // requested at some point since loading.
    if (running_) {
        createBuffers(false);
        asioControlPanel();
        createBuffers(true);
    } else {
        asioControlPanel();
    }
    return resetRequested_.load();
}
