/*
 * Acts as an ASIO driver without hardware, its answers taken from a TTestAsioConfig.
 * createBuffers() hands out two half-buffers per channel and stores the callbacks, start() enables
 * ticking, and each successful tick() then runs one buffer switch on the calling thread;
 * disposeBuffers() drops buffers and callbacks. The config is held by pointer, so it must outlive
 * the driver, and the chosen rate and clock are written back into it.
 */
#include "dsp/devices/TestAsioDriver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dsp/devices/DeviceTypes.h"
#include "dsp/devices/SampleCodec.h"

static std::atomic<TTestAsioDriver*> gLive{nullptr};

TTestAsioDriver::TTestAsioDriver(TTestAsioConfig* config)
    : cfg_(config)
{
    gLive = this;
}

TTestAsioDriver::~TTestAsioDriver()
{
    TTestAsioDriver* self = this;
    // Clears the pointer only if it still names this driver, so a newer one constructed in the
    // meantime stays live.
    gLive.compare_exchange_strong(self, nullptr);
}

std::unique_ptr<TAsioDriver> TTestAsioDriver::create(void* config)
{
    // Drivers created with a null config share this one object, so a rate or clock set through one
    // is still there for the next.
    static TTestAsioConfig defaults;
    return std::make_unique<TTestAsioDriver>(config ? static_cast<TTestAsioConfig*>(config) : &defaults);
}

TTestAsioDriver* TTestAsioDriver::live()
{
    return gLive.load();
}

bool TTestAsioDriver::init(uintptr_t)
{
    return cfg_->initSucceeds;
}
void TTestAsioDriver::getDriverName(char name[32])
{
    std::snprintf(name, 32, "Test Driver");
}
void TTestAsioDriver::getErrorMessage(char text[124])
{
    std::snprintf(text, 124, "%s", cfg_->initSucceeds ? "" : "test driver refused to start");
}

int32_t TTestAsioDriver::start()
{
    // callbacks_ is set by createBuffers() and cleared by disposeBuffers(), so a start outside
    // that span is refused.
    if (!callbacks_)
        return kAsioBadMode;
    ++starts;
    started_ = true;
    return 0;
}

int32_t TTestAsioDriver::stop()
{
    ++stops;
    started_ = false;
    return 0;
}

int32_t TTestAsioDriver::getChannels(int32_t* inputs, int32_t* outputs)
{
    *inputs = cfg_->inputs;
    *outputs = cfg_->outputs;
    return 0;
}

int32_t TTestAsioDriver::getLatencies(int32_t* input, int32_t* output)
{
    *input = cfg_->inputLatency;
    *output = cfg_->outputLatency;
    return 0;
}

int32_t TTestAsioDriver::getBufferSize(
    int32_t* minimum, int32_t* maximum, int32_t* preferred, int32_t* granularity)
{
    *minimum = *maximum = *preferred = cfg_->bufferFrames;
    *granularity = 0;
    return 0;
}

int32_t TTestAsioDriver::canSampleRate(double rate)
{
    for (int32_t r : cfg_->rates)
        if (double(r) == rate)
            return 0;
    return kAsioNoClock;
}

int32_t TTestAsioDriver::getSampleRate(double* rate)
{
    *rate = cfg_->rate;
    return 0;
}

int32_t TTestAsioDriver::setSampleRate(double rate)
{
    if (canSampleRate(rate) != 0)
        return kAsioNoClock;
    cfg_->rate = rate;
    return 0;
}

int32_t TTestAsioDriver::getClockSources(TAsioClockSource* sources, int32_t* count)
{
    if (cfg_->failClockList) {
        *count = 0;
        return kAsioHardwareFault;
    }
    // *count comes in as the room in sources and goes out as the number filled: room for 8 with 3
    // clocks gives 3.
    const int32_t n = std::min<int32_t>(*count, int32_t(cfg_->clocks.size()));
    for (int32_t i = 0; i < n; ++i) {
        sources[i] = TAsioClockSource{};
        sources[i].index = i;
        sources[i].associatedChannel = -1;
        sources[i].associatedGroup = -1;
        sources[i].isCurrentSource = i == cfg_->currentClock;
        std::snprintf(sources[i].name, 32, "%s", cfg_->clocks[size_t(i)].c_str());
    }
    *count = n;
    return 0;
}

int32_t TTestAsioDriver::setClockSource(int32_t index)
{
    if (index < 0 || index >= int32_t(cfg_->clocks.size()))
        return kAsioBadParameter;
    cfg_->currentClock = index;
    return 0;
}

int32_t TTestAsioDriver::getChannelInfo(TAsioChannelInfo* info)
{
    // info carries the question in isInput and channel, and the answer comes back in its other
    // fields. Channels count from 0 but names from 1, so input 0 is "In 1".
    const int32_t n = info->isInput ? cfg_->inputs : cfg_->outputs;
    if (info->channel < 0 || info->channel >= n)
        return kAsioBadParameter;
    info->channelGroup = 0;
    info->type = cfg_->sampleType;
    info->isActive = 0;
    for (const Buffer& b : buffers_)
        if (b.input == (info->isInput != 0) && b.channel == info->channel)
            info->isActive = 1;
    std::snprintf(info->name, 32, "%s %d", info->isInput ? "In" : "Out", int(info->channel + 1));
    return 0;
}

int32_t TTestAsioDriver::createBuffers(
    TAsioBufferInfo* infos, int32_t count, int32_t frames, const TAsioCallbacks* callbacks)
{
    if (!buffers_.empty())
        return kAsioBadMode;
    // Size of one half: 256 frames of a 3-byte type take 768 bytes. An unknown type has size 0 and
    // is counted as one byte.
    const size_t bytes = size_t(std::max(1, asioSampleBytes(cfg_->sampleType))) * size_t(frames);
    // The channels are all checked before a buffer is made, so a bad one leaves infos untouched
    // and the driver without buffers.
    for (int32_t i = 0; i < count; ++i) {
        const int32_t n = infos[i].isInput ? cfg_->inputs : cfg_->outputs;
        if (infos[i].channel < 0 || infos[i].channel >= n) {
            buffers_.clear();
            return kAsioBadParameter;
        }
    }
    buffers_.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        Buffer b{infos[i].isInput != 0, infos[i].channel, {}};
        b.halves[0].assign(bytes, 0xEE); // garbage the host must clear
        b.halves[1].assign(bytes, 0xEE);
        buffers_.push_back(std::move(b));
    }
    // Pointers are handed out once buffers_ is complete. They point into its storage and die when
    // disposeBuffers() clears it.
    for (int32_t i = 0; i < count; ++i) {
        infos[i].buffers[0] = buffers_[size_t(i)].halves[0].data();
        infos[i].buffers[1] = buffers_[size_t(i)].halves[1].data();
    }
    callbacks_ = callbacks;
    half_ = 0;
    return 0;
}

int32_t TTestAsioDriver::disposeBuffers()
{
    buffers_.clear();
    callbacks_ = nullptr;
    started_ = false;
    return 0;
}

bool TTestAsioDriver::tick()
{
    if (!started_ || !callbacks_)
        return false;
    const int32_t half = half_;
    TAsioTime t;
    t.blockEndUs = cfg_->blockEndUs;
    t.samplePosition = position_;
    if (callbacks_->bufferSwitchTimeInfo)
        callbacks_->bufferSwitchTimeInfo(&t, half, true);
    else
        callbacks_->bufferSwitch(half, true);
    // Position and half move on after the callback, which therefore sees the position where its
    // block starts. The half begins at 0 in createBuffers() and then alternates 1, 0, 1.
    position_ += cfg_->bufferFrames;
    half_ ^= 1;
    return true;
}

void* TTestAsioDriver::buffer(bool input, int32_t channel, int32_t half) const
{
    for (const Buffer& b : buffers_)
        if (b.input == input && b.channel == channel)
            return const_cast<uint8_t*>(b.halves[half & 1].data());
    return nullptr;
}

std::vector<int32_t> TTestAsioDriver::bufferedChannels(bool input) const
{
    std::vector<int32_t> v;
    for (const Buffer& b : buffers_)
        if (b.input == input)
            v.push_back(b.channel);
    return v;
}

int32_t TTestAsioDriver::sendMessage(int32_t selector, int32_t value)
{
    // Without buffers, or when the host supplied no asioMessage, the answer is 0, which looks the
    // same as a host replying 0.
    if (!callbacks_ || !callbacks_->asioMessage)
        return 0;
    return callbacks_->asioMessage(selector, value, nullptr, nullptr);
}
