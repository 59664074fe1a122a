/*
 * Presents an ASIO driver as an audio device with named properties, and carries audio between the
 * driver's channel buffers and a client callback that works in float. Acquiring loads the driver
 * and sizes the buffers, the channel lists and the sample converters from what it reports;
 * releasing undoes this. For each block the inputs are converted to float, the callback runs, and
 * its outputs are converted to the driver's format. Property handlers reach the driver through the
 * host base class, and nearly all of them refuse to work until it is loaded.
 */
#include "dsp/devices/AsioDevice.h"

#include <cstring>

#include "dsp/devices/AsioDriver.h"
#include "dsp/devices/DeviceClock.h"
#include "dsp/devices/PropertyTable.h"

namespace {

// Counted in frames and shared by all devices of this class. It stays 0 until a driver has
// reported a latency above 0.
int32_t gLastAsioOutputLatency = 0; // main thread only

// The property handlers capture nothing and get their object as a void pointer. It has to start
// out as a TAsioDevice pointer: the class has two bases, and the address of a base may differ from
// that of the whole object.
TAsioDevice* dev(void* o)
{
    return static_cast<TAsioDevice*>(o);
}

} // namespace

int32_t TAsioDevice::lastOutputLatency()
{
    return gLastAsioOutputLatency;
}

TAsioDevice::TAsioDevice(int32_t kind, const char* driverName, uintptr_t systemHandle)
    : TAudioDevice(kind)
    , TAsioHost(driverName, systemHandle)
{
    // Only the handlers are set up here; the driver stays unloaded until acquire(true).
    bindProperties();
}

TAsioDevice::~TAsioDevice()
{
    // Releases while the buffers and the host base still exist, since both are needed to unload.
    if (isLoaded())
        acquire(false);
}

// Acquiring twice is harmless and returns 0, but releasing a device that is not loaded returns
// kDspNotReady. A failed load leaves the buffers and the block description as they were.
int TAsioDevice::acquire(bool on)
{
    if (on) {
        if (isLoaded())
            return 0;
        int32_t r = loadDriver(true);
        if (r != 0)
            return r;
        // Applied on every load, so a rate chosen through the SampleRate property survives a
        // release and a new acquire. It comes before the queries below, so they describe the
        // driver at that rate.
        setSampleRate(storedRate_);
        int32_t frames = 0, nIn = 0, nOut = 0;
        preferredBufferSize(&frames);
        inputChannelCount(&nIn);
        outputChannelCount(&nOut);
        // A negative count would turn into an enormous size_t in the assignments below.
        if (frames < 0)
            frames = 0;
        block_ = TDeviceIOBlock{};
        inBuffers_.clear();
        outBuffers_.clear();
        // A side without frames or channels gets no buffers, and its pointers in the block become
        // null further down.
        if (frames > 0 && nIn > 0) {
            block_.inputFrames = frames;
            inBuffers_.assign(size_t(nIn), std::vector<float>(size_t(frames), 0.0f));
            inChannels_.assign(size_t(nIn), 0);
        }
        if (frames > 0 && nOut > 0) {
            block_.outputFrames = frames;
            outBuffers_.assign(size_t(nOut), std::vector<float>(size_t(frames), 0.0f));
            outChannels_.assign(size_t(nOut), 0);
        }
        // The block points into these vectors, and they in turn point into the sample buffers.
        // None of them may be resized until the next acquire, or process() would follow stale
        // pointers.
        inPtrs_.clear();
        outPtrs_.clear();
        for (auto& b : inBuffers_)
            inPtrs_.push_back(b.data());
        for (auto& b : outBuffers_)
            outPtrs_.push_back(b.data());
        block_.inputs = inPtrs_.empty() ? nullptr : inPtrs_.data();
        block_.outputs = outPtrs_.empty() ? nullptr : outPtrs_.data();
        block_.inputChannels = inChannels_.empty() ? nullptr : inChannels_.data();
        block_.outputChannels = outChannels_.empty() ? nullptr : outChannels_.data();
        block_.frames = block_.outputFrames;
        int32_t type = -1;
        // Cleared first, so a side whose sample type cannot be read has no converter left over
        // from an earlier load, and process() skips its conversion.
        inCodec_ = TSampleCodec{};
        outCodec_ = TSampleCodec{};
        if (sampleType(&type, true) == 0)
            inCodec_ = sampleCodecFor(type);
        if (sampleType(&type, false) == 0)
            outCodec_ = sampleCodecFor(type);
        return 0;
    }
    if (!isLoaded())
        return kDspNotReady;
    // The driver goes first because process() writes through the pointers cleared below. The
    // clean-up runs whatever the unload returns, and that result goes to the caller.
    const int32_t r = loadDriver(false);
    inCodec_ = TSampleCodec{};
    outCodec_ = TSampleCodec{};
    inBuffers_.clear();
    outBuffers_.clear();
    inPtrs_.clear();
    outPtrs_.clear();
    inChannels_.clear();
    outChannels_.clear();
    block_ = TDeviceIOBlock{};
    return r;
}

void TAsioDevice::process(void* const* inputs, int32_t numIn, const int32_t* inChannels, void* const* outputs,
    int32_t numOut, const int32_t* outChannels)
{
    // The pointer lists set the limit, and the channel lists were sized alongside them. If 8
    // channels were prepared and 10 are passed, only the first 8 are handled, which keeps the
    // indexing below in range.
    if (numIn > int32_t(inPtrs_.size()))
        numIn = int32_t(inPtrs_.size());
    if (numOut > int32_t(outPtrs_.size()))
        numOut = int32_t(outPtrs_.size());
    block_.inputCount = numIn;
    block_.outputCount = numOut;
    if (ring_) {
        block_.ring = ring_;
        // Prefers the end time recorded for this block and falls back to the current clock if
        // there is none or it is still 0. It is set before the callback, which receives the ring
        // in the block.
        const uint64_t t = switchTime_ && switchTime_->blockEndUs ? switchTime_->blockEndUs : dspNowUs();
        ring_->setBlockTime(t);
    } else {
        block_.ring = nullptr;
    }
    // Slot j is a position in the block, not a hardware channel. With inChannels {2, 5}, slot 0
    // carries channel 2 and slot 1 carries channel 5, and the callback reads this list to tell
    // them apart.
    for (int32_t j = 0; j < numIn; ++j)
        inChannels_[size_t(j)] = inChannels[j];
    for (int32_t j = 0; j < numOut; ++j)
        outChannels_[size_t(j)] = outChannels[j];
    if (inCodec_.toFloat) {
        for (int32_t j = 0; j < numIn; ++j) {
            // The converter takes lists of channel pointers. As the driver has a separate buffer
            // for each channel, it is called once per channel with lists of one entry.
            const void* s[] = {inputs[j]};
            void* d[] = {inPtrs_[size_t(j)]};
            if (inputs[j])
                inCodec_.toFloat(s, 0, d, 0, block_.inputFrames);
        }
    }
    // Runs between the two conversions: it reads the float inputs and must have filled the float
    // outputs by the time it returns, because they are converted right away.
    if (callback_)
        callback_(&block_, 0, userData_, userBuffer_);
    if (outCodec_.fromFloat) {
        for (int32_t j = 0; j < numOut; ++j) {
            const void* s[] = {outPtrs_[size_t(j)]};
            void* d[] = {outputs[j]};
            if (outputs[j])
                outCodec_.fromFloat(s, 0, d, 0, block_.outputFrames);
        }
    }
}

// ---- properties ----------------------------------------------------------

int TAsioDevice::portsGet(void* data, uint32_t* size)
{
    // The size selects one of two requests. A size that fits all ports returns the full table; a
    // smaller list with one entry asks for the marks of the port named in it.
    if (!isLoaded()) {
        *size = 0;
        return kDspNotReady;
    }
    const int32_t n = numIn() + numOut();
    if (*size == portListBytes(n, kAudioPortInfoStride)) {
        propertyPut<int32_t>(data, 0, n);
        for (int32_t k = 0; k < n; ++k) {
            // Inputs come first, then outputs, each numbered from 0. With 2 inputs and 2 outputs,
            // entry 1 is input 1 and entry 3 is output 1.
            const bool input = k < numIn();
            const int32_t ch = input ? k : k - numIn();
            bool active = false, enabled = false;
            if (input) {
                isInputActive(&active, ch);
                isInputEnabled(&enabled, ch);
            } else {
                isOutputActive(&active, ch);
                isOutputEnabled(&enabled, ch);
            }
            uint8_t* e = portEntry(data, k);
            propertyPut<int32_t>(e, 0, ch);
            e[kPortEntryDirection] = input ? 0 : 1;
            e[kPortEntryActive] = active;
            e[kPortEntryEnabled] = enabled;
            char name[32] = {};
            if (input)
                inputChannelName(name, ch);
            else
                outputChannelName(name, ch);
            // Clearing the field supplies the terminator that the copy leaves out, and removes
            // whatever the caller had in the buffer.
            std::memset(e + kPortEntryName, 0, kPortEntryNameSize);
            std::memcpy(e + kPortEntryName, name, std::strlen(name));
        }
        return 0;
    }
    if (*size < kPortListMinimum)
        return kDspNotReady;
    const int32_t count = propertyTake<int32_t>(data, 0);
    if (!portListSizeValid(*size, count))
        return kDspNotReady;
    // Only a list of exactly one entry is filled in. Other valid counts succeed with the data left
    // as it was.
    if (count != 1)
        return 0;
    // The entry follows the four-byte count. The caller supplies the channel in its first four
    // bytes and the direction in byte 4, where 0 means input; the answers go into bytes 5 and 6.
    uint8_t* e = static_cast<uint8_t*>(data) + 4;
    const int32_t ch = propertyTake<int32_t>(e, 0);
    const bool input = e[4] == 0;
    if (ch < 0 || ch >= (input ? numIn() : numOut()))
        return kDspNotReady;
    bool active = false, enabled = false;
    if (input) {
        isInputActive(&active, ch);
        isInputEnabled(&enabled, ch);
    } else {
        isOutputActive(&active, ch);
        isOutputEnabled(&enabled, ch);
    }
    e[5] = active;
    e[6] = enabled;
    return 0;
}

// which: 0 both marks (PortDescription), 1 active, 2 enabled.
int TAsioDevice::portsSet(const void* data, uint32_t size, int which)
{
    if (!isLoaded())
        return kDspNotReady;
    if (!data || size < kPortListMinimum)
        return kDspNotReady;
    const int32_t count = propertyTake<int32_t>(data, 0);
    if (!portListSizeValid(size, count))
        return kDspNotReady;
    // Changing the active marks of a running driver means releasing its buffers and creating them
    // again. The enabled marks alone do not need that.
    const bool restart = which != 2 && isRunning();
    if (restart) {
        const int32_t r = createBuffers(false);
        // Returns before any mark is changed, so a failed stop leaves the selection as it was.
        if (r != 0)
            return r;
    }
    for (int32_t k = 0; k < count; ++k) {
        const uint8_t* e = portEntry(data, k);
        const int32_t ch = propertyTake<int32_t>(e, 0);
        const bool input = e[kPortEntryDirection] == 0;
        // A channel out of range is passed over instead of ending the call. The other entries
        // still apply, and the buffers released above are still created again.
        if (ch < 0 || ch >= (input ? numIn() : numOut()))
            continue;
        if (which != 2) {
            if (input)
                setInputActive(e[kPortEntryActive] != 0, ch);
            else
                setOutputActive(e[kPortEntryActive] != 0, ch);
        }
        if (which != 1) {
            if (input)
                setInputEnabled(e[kPortEntryEnabled] != 0, ch);
            else
                setOutputEnabled(e[kPortEntryEnabled] != 0, ch);
        }
    }
    if (which == 2) {
        // Enabled marks take effect through rearm(), without a stop and restart of the buffers.
        rearm();
        return 0;
    }
    // A device that was stopped stays stopped; the new marks are used when its buffers are next
    // created.
    return restart ? createBuffers(true) : 0;
}

// Describes the selected channels, meaning those both active and enabled, after a header with
// their count, the block size and the rate.
int TAsioDevice::streamGet(void* data, uint32_t* size)
{
    if (!isLoaded()) {
        *size = 0;
        return kDspNotReady;
    }
    int32_t c = 0;
    countSelectedChannels(&c);
    // The size must match exactly what the info handler reports: 2 selected channels need 16 * 2 +
    // 28 = 60 bytes. If the selection changed since the size was asked for, the call fails and the
    // caller has to ask again.
    if (*size != uint32_t(16 * c + 28))
        return kDspNotReady;
    int32_t frames = 0, rate = 0;
    preferredBufferSize(&frames);
    sampleRate(&rate);
    propertyPut<int32_t>(data, 0, c);
    propertyPut<int32_t>(data, 4, frames);
    propertyPut<int32_t>(data, 8, rate);
    // Entries follow the 12-byte header in steps of 16, so two of them begin at offsets 12 and 28.
    uint32_t off = 12;
    for (int dir = 0; dir < 2; ++dir) {
        // Stream numbers restart for each direction and count selected channels only. With outputs
        // 0 and 2 selected, the entries hold stream 0 with channel 0 and stream 1 with channel 2.
        int32_t stream = 0;
        const int32_t n = dir == 0 ? numIn() : numOut();
        for (int32_t ch = 0; ch < n; ++ch) {
            bool a = false, e = false;
            if (dir == 0) {
                isInputActive(&a, ch);
                isInputEnabled(&e, ch);
            } else {
                isOutputActive(&a, ch);
                isOutputEnabled(&e, ch);
            }
            if (!(a && e))
                continue;
            static_cast<uint8_t*>(data)[off] = uint8_t(dir);
            propertyPut<int32_t>(data, off + 4, stream++);
            propertyPut<int32_t>(data, off + 8, ch);
            off += 16;
        }
    }
    return 0;
}

int TAsioDevice::rateListGet(void* data, uint32_t* size)
{
    if (!isLoaded()) {
        *size = 0;
        return kDspNotReady;
    }
    // The array has room for six rates, so listSampleRates must never report more than that.
    int32_t rates[6], n = 0;
    listSampleRates(rates, &n);
    // Has to equal the size given by the info handler, for example 20 bytes for 3 rates.
    if (*size != uint32_t(4 * n + 8))
        return kDspNotReady;
    propertyPut<int32_t>(data, 0, n);
    for (int32_t i = 0; i < n; ++i)
        propertyPut<int32_t>(data, 4 + 4 * uint32_t(i), rates[i]);
    return 0;
}

int TAsioDevice::clockListGet(void* data, uint32_t* size)
{
    if (!isLoaded()) {
        *size = 0;
        return kDspNotReady;
    }
    TAsioClockSource src[32];
    // Carries the capacity in and the number of sources out. The result is then clamped to 0..32,
    // so a wrong count from the driver cannot lead past the array.
    int32_t n = 32;
    if (clockSources(src, &n) != 0)
        return kDspUnknownProperty;
    if (n < 0)
        n = 0;
    if (n > 32)
        n = 32;
    // Each entry is 132 bytes, a four-byte index and a 128-byte name field, so 2 sources need 268
    // bytes. A larger buffer is accepted here, unlike in the stream and rate lists.
    if (*size < uint32_t(4 + 132 * n))
        return kDspNotReady;
    propertyPut<int32_t>(data, 0, n);
    for (int32_t i = 0; i < n; ++i) {
        uint8_t* e = static_cast<uint8_t*>(data) + 4 + 132 * i;
        propertyPut<int32_t>(e, 0, i);
        std::memset(e + 4, 0, 128);
        // Ends the name by force, since strlen below would run on if the driver filled all 32
        // characters.
        src[i].name[31] = 0;
        std::memcpy(e + 4, src[i].name, std::strlen(src[i].name));
    }
    return 0;
}

int TAsioDevice::clockGet(void* data, uint32_t* size)
{
    if (!isLoaded()) {
        *size = 0;
        return kDspNotReady;
    }
    // Four bytes of index followed by 32 bytes of name.
    if (*size < 36)
        return kDspNotReady;
    // When the driver marks no source as current, the answer is index -1 and
    // an empty name.
    TAsioClockSource cur;
    // Gives the name a defined value in case the call below does not write one.
    cur.name[0] = 0;
    int32_t index = -1;
    currentClockSource(&cur, &index);
    cur.name[31] = 0;
    propertyPut<int32_t>(data, 0, index);
    std::memset(static_cast<uint8_t*>(data) + 4, 0, 32);
    if (index >= 0)
        std::memcpy(static_cast<uint8_t*>(data) + 4, cur.name, std::strlen(cur.name));
    return 0;
}

// Reading this property has effects: it opens the driver's panel, reloads the driver and may
// notify a listener. Running buffers are released first and created again at the end.
int TAsioDevice::controlPanelGet(void* data, uint32_t* size)
{
    if (!isLoaded()) {
        *size = 0;
        return kDspNotReady;
    }
    if (*size < 4)
        return kDspNotReady;
    const bool wasRunning = isRunning();
    if (wasRunning)
        createBuffers(false);
    // Read before the panel opens, because it is compared below with the rate after the reload.
    int32_t before = 0;
    sampleRate(&before);
    const int32_t value = controlPanel() ? 1 : 0;
    propertyPut<int32_t>(data, 0, value);
    *size = 4;
    // The panel may have changed the block size, the channels or the sample type. Acquiring again
    // rebuilds the buffers and converters from the new values.
    acquire(false);
    acquire(true);
    // The reload has already done what a reset requested by the panel would do, so a pending
    // request is dropped.
    clearResetRequest();
    if (listeners_ && *listeners_) {
        int32_t after = 0;
        sampleRate(&after);
        // Only the listener registered for SampleRate is told, and only when the rate really
        // differs.
        if (after != before) {
            if (auto* l = static_cast<TChangeListener*>(findProperty(*listeners_, "SampleRate")))
                l->function("SampleRate", id_, l->first, l->second);
        }
    }
    if (wasRunning)
        createBuffers(true);
    return 0;
}

int TAsioDevice::latencyGet(void* data, uint32_t* size)
{
    if (!isLoaded()) {
        *size = 0;
        return kDspNotReady;
    }
    if (*size != 4) {
        *size = 0;
        return kDspNotReady;
    }
    int32_t rate = 0, in = 0, out = 0;
    sampleRate(&rate);
    latencies(&in, &out);
    // A latency above 0 is remembered. If the driver reports none, the last remembered one is
    // used, even if it came from another device of this class.
    if (out > 0)
        gLastAsioOutputLatency = out;
    else
        out = gLastAsioOutputLatency;
    // Converts frames to whole milliseconds and drops the fraction: 256 frames at 44100 Hz are
    // about 5.8 ms and give 5. An unknown rate gives 0 instead of a division by zero.
    const int32_t ms = rate > 0 ? int32_t(double(out) * (1.0 / rate) * 1000.0) : 0;
    propertyPut<int32_t>(data, 0, ms);
    *size = 4;
    return 0;
}

// An info handler reports the size a caller should provide, and a get or set handler does the
// transfer. Several get handlers demand exactly that size, so a change to a layout has to be made
// in both places.
void TAsioDevice::bindProperties()
{
    TPropertySet& p = properties_;
    // DeviceName
    p.bindInfo("DeviceName", this, [](void* o, uint32_t* size, uint32_t* flags) {
        *size = uint32_t(dev(o)->driverName().size() + 1);
        *flags = 0;
        return 0;
    });
    // Works without a loaded driver. A buffer that is too small receives a shortened but
    // terminated name: with size 4, three characters and the zero. A size of 0 writes nothing.
    p.bindGet("DeviceName", this, [](void* o, void* data, uint32_t* size) {
        const std::string& n = dev(o)->driverName();
        if (*size >= n.size() + 1) {
            std::memcpy(data, n.c_str(), n.size() + 1);
            *size = uint32_t(n.size() + 1);
        } else if (*size > 0) {
            std::memcpy(data, n.c_str(), *size - 1);
            static_cast<char*>(data)[*size - 1] = 0;
        }
        return 0;
    });
    // PortDescription
    p.bindInfo("PortDescription", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->isLoaded()) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        *size = portListBytes(dev(o)->numIn() + dev(o)->numOut(), kAudioPortInfoStride);
        *flags = 1;
        return 0;
    });
    p.bindGet("PortDescription", this, [](void* o, void* d, uint32_t* s) { return dev(o)->portsGet(d, s); });
    p.bindSet("PortDescription", this,
        [](void* o, const void* d, uint32_t s) { return dev(o)->portsSet(d, s, 0); });
    // StreamDescription
    p.bindInfo("StreamDescription", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->isLoaded()) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        int32_t c = 0;
        // Counts the channels selected at this moment, so a size obtained here is out of date once
        // the marks change.
        dev(o)->countSelectedChannels(&c);
        *size = uint32_t(16 * c + 28);
        *flags = 1;
        return 0;
    });
    p.bindGet(
        "StreamDescription", this, [](void* o, void* d, uint32_t* s) { return dev(o)->streamGet(d, s); });
    // EnableAudioPort / ActiveAudioPort
    auto acquiredOnlyInfo
        = [](void* o, uint32_t*, uint32_t*) { return dev(o)->isLoaded() ? 0 : int(kDspNotReady); };
    auto acquiredOnlyGet
        = [](void* o, void*, uint32_t*) { return dev(o)->isLoaded() ? 0 : int(kDspNotReady); };
    p.bindInfo("EnableAudioPort", this, acquiredOnlyInfo);
    p.bindGet("EnableAudioPort", this, acquiredOnlyGet);
    // The 2 limits the change to the enabled marks, so a running driver keeps its buffers. The 1
    // for ActiveAudioPort below causes a restart if the driver is running.
    p.bindSet("EnableAudioPort", this,
        [](void* o, const void* d, uint32_t s) { return dev(o)->portsSet(d, s, 2); });
    p.bindInfo("ActiveAudioPort", this, acquiredOnlyInfo);
    p.bindGet("ActiveAudioPort", this, acquiredOnlyGet);
    p.bindSet("ActiveAudioPort", this,
        [](void* o, const void* d, uint32_t s) { return dev(o)->portsSet(d, s, 1); });
    // SampleRateList
    p.bindInfo("SampleRateList", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->isLoaded()) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        int32_t n = 0;
        // The null list asks for the number of rates only.
        dev(o)->listSampleRates(nullptr, &n);
        *size = uint32_t(4 * n + 8);
        *flags = n > 1 ? 1 : 0;
        return 0;
    });
    p.bindGet(
        "SampleRateList", this, [](void* o, void* d, uint32_t* s) { return dev(o)->rateListGet(d, s); });
    // SampleRate
    p.bindGet("SampleRate", this, [](void* o, void* data, uint32_t* size) {
        if (!dev(o)->isLoaded() || *size != 4) {
            // A caller with a four-byte buffer gets a defined 0 even on failure. This has to come
            // before size is cleared, as the test depends on it.
            if (*size == 4)
                propertyPut<int32_t>(data, 0, 0);
            *size = 0;
            return int(kDspNotReady);
        }
        int32_t rate = 0;
        const int32_t r = dev(o)->sampleRate(&rate);
        propertyPut<int32_t>(data, 0, rate);
        *size = 4;
        return int(r);
    });
    p.bindSet("SampleRate", this, [](void* o, const void* data, uint32_t size) {
        if (!dev(o)->isLoaded() || size != 4 || !data)
            return int(kDspNotReady);
        const int32_t rate = propertyTake<int32_t>(data, 0);
        if (rate <= 0)
            return int(kDspNotReady); // a rate of 0 or below would divide by zero later
        // Kept before the driver is asked, so the next load tries this rate again even if the
        // driver refuses it now.
        dev(o)->storedRate_ = rate;
        return int(dev(o)->setSampleRate(rate));
    });
    // ClockList / Clock
    p.bindInfo("ClockList", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->isLoaded()) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        int32_t n = 0;
        // If the sources cannot be counted, the size is 0 and the call still succeeds. Otherwise
        // it matches clockListGet, 268 bytes for 2 sources.
        const int32_t r = dev(o)->clockSourceCount(&n);
        *size = r == 0 ? uint32_t(132 * n + 4) : 0;
        *flags = n > 1 ? 1 : 0;
        return 0;
    });
    p.bindGet("ClockList", this, [](void* o, void* d, uint32_t* s) { return dev(o)->clockListGet(d, s); });
    p.bindInfo("Clock", this, [](void* o, uint32_t* size, uint32_t* flags) {
        *size = *flags = 0;
        return dev(o)->isLoaded() ? 0 : int(kDspNotReady);
    });
    p.bindGet("Clock", this, [](void* o, void* d, uint32_t* s) { return dev(o)->clockGet(d, s); });
    // Takes just the four-byte index of a source, while reading the property returns an index and
    // a name.
    p.bindSet("Clock", this, [](void* o, const void* data, uint32_t size) {
        if (!dev(o)->isLoaded() || size != 4 || !data)
            return int(kDspNotReady);
        dev(o)->setClockSource(propertyTake<int32_t>(data, 0));
        return 0;
    });
    // BufferSize
    p.bindInfo("BufferSize", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->isLoaded()) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        *size = 4;
        *flags = 0;
        return 0;
    });
    p.bindGet("BufferSize", this, [](void* o, void* data, uint32_t* size) {
        // Follows the SampleRate getter: the size must be exactly 4, and on failure the value is
        // zeroed before the size is cleared.
        if (!dev(o)->isLoaded() || *size != 4) {
            if (*size == 4)
                propertyPut<int32_t>(data, 0, 0);
            *size = 0;
            return int(kDspNotReady);
        }
        int32_t frames = 0;
        dev(o)->preferredBufferSize(&frames);
        propertyPut<int32_t>(data, 0, frames);
        return 0;
    });
    // ControlPanel
    p.bindInfo("ControlPanel", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->isLoaded()) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        // A different code from the one for an unloaded driver, so a caller can tell that there is
        // no panel from a device that is not ready yet.
        if (!asioHasControlPanel()) {
            *size = *flags = 0;
            return int(kDspUnknownProperty);
        }
        *size = 4;
        *flags = 1;
        return 0;
    });
    p.bindGet(
        "ControlPanel", this, [](void* o, void* d, uint32_t* s) { return dev(o)->controlPanelGet(d, s); });
    // DeviceDescription
    p.bindGet("DeviceDescription", this, [](void* o, void* data, uint32_t* size) {
        if (*size < 8)
            return int(kDspNotReady);
        propertyPut<int32_t>(data, 0, dev(o)->kind());
        propertyPut<int32_t>(data, 4, 1);
        return 0;
    });
    // Latency
    p.bindInfo("Latency", this, [](void* o, uint32_t* size, uint32_t* flags) {
        if (!dev(o)->isLoaded()) {
            *size = *flags = 0;
            return int(kDspNotReady);
        }
        *size = 4;
        *flags = 0;
        return 0;
    });
    // The value is in milliseconds, whereas lastOutputLatency() returns frames.
    p.bindGet("Latency", this, [](void* o, void* d, uint32_t* s) { return dev(o)->latencyGet(d, s); });
}
