#include "application/host/EngineAudioHost.h"
#include "gp/Assert.h"

#include <algorithm>
#include <cstdio>

namespace zorvik {

namespace {

constexpr std::uint32_t kMidiEventRecordSize = 40;
constexpr std::int32_t kShortMessage = 1;

} // namespace

EngineAudioHost::EngineAudioHost(EngineServices services, AudioSystem* existing)
    : AudioIO(existing)
    , m_owned(std::make_unique<SamplerEngine>(std::move(services)))
    , m_engine(*m_owned)
{
    configureBridge();
    m_engine.setAudioIO(&m_bridge);
    m_engine.activate();
}

EngineAudioHost::EngineAudioHost(SamplerEngine& engine, AudioSystem* existing)
    : AudioIO(existing)
    , m_engine(engine)
{
    m_engine.setAudioIO(&m_bridge);
}

EngineAudioHost::~EngineAudioHost()
{
    if (m_owned)
        m_engine.deactivate();
    m_engine.setAudioIO(nullptr);
    m_owned.reset();
}

void EngineAudioHost::configureBridge()
{
    enableRateConversion(true);
    setOverloadProtection(true, kOverloadLimitPercent);
    enableOutputClipping(true);
}

void EngineAudioHost::setOutputLayout(std::int32_t stereo, std::int32_t mono)
{
    m_stereo = std::clamp<std::int32_t>(stereo, 1, kOutputChannels / 2);
    m_mono = std::clamp<std::int32_t>(mono, 0, kOutputChannels - 2 * m_stereo);
    m_stereoInUse.store(m_stereo, std::memory_order_relaxed);
    m_monoInUse.store(m_mono, std::memory_order_relaxed);
}

void EngineAudioHost::mirrorToEditor(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept
{
    switch (status & 0xF0) {
    case 0x90:
        m_engine.showKey(data1, data2 > 0 ? 1 : 0);
        break;
    case 0x80:
        m_engine.showKey(data1, 0);
        break;
    case 0xE0:
        m_engine.showPitchBend(static_cast<float>((data1 | data2 << 7) - 8192) * (1.0f / 8192.0f));
        break;
    case 0xB0:
        if (data1 == 1)
            m_engine.showModWheel(static_cast<float>(data2) * (1.0f / 127.0f));
        else if (data1 == 123 || data1 == 7 || data1 == 10)
            m_engine.showKey(-1, 0);
        m_engine.showControllerPair(data1, data2);
        break;
    default:
        break;
    }
}

void EngineAudioHost::collectMidi()
{
    m_eventCount = 0;
    const bool hasEditor = m_engine.editor() != nullptr;
    AudioMidiEvent ev;
    int frame = 0;
    // The cursor hands out the waiting events in arrival order, each at its
    // own offset, and names the offset of the next one. That offset may be
    // lower than the current one (a late event): the walk goes on there, so
    // no later note-off of the block is skipped. Two calls per event at most.
    for (int calls = 0; calls < 2 * kMaxBlockEvents + 1 && m_eventCount < kMaxBlockEvents; ++calls) {
        int next = -1;
        if (pullMidiEvent(frame, &ev, &next) && ev.type == kShortMessage) {
            // Data bytes are 7-bit: a stray high bit must not give a
            // negative key or a bend outside -1..1.
            std::uint8_t status = ev.bytes[0];
            std::uint8_t data1 = ev.bytes[1] & 0x7F;
            std::uint8_t data2 = ev.bytes[2] & 0x7F;
            if (hasEditor) {
                m_engine.filterMidiMessage(status, data1, data2);
                data1 &= 0x7F;
                data2 &= 0x7F;
                mirrorToEditor(status, data1, data2);
            }
            m_events[m_eventCount++] = {status, data1, data2, std::max(ev.frameOffset, 0)};
        }
        if (next < 0)
            break;
        frame = next;
    }
}

void EngineAudioHost::lowerOutputsInUse(float** outputs, int count) noexcept
{
    int usable = 0;
    while (usable < count && outputs[usable])
        ++usable;
    const std::int32_t stereo = std::min(m_stereoInUse.load(std::memory_order_relaxed), usable / 2);
    const std::int32_t mono = std::min(m_monoInUse.load(std::memory_order_relaxed), usable - 2 * stereo);
    m_stereoInUse.store(stereo, std::memory_order_relaxed);
    m_monoInUse.store(mono, std::memory_order_relaxed);
}

void EngineAudioHost::process(float** in, float** out, int nIn, int nOut, int frames)
{
    readTimeInfo(&m_time);
    if (m_firstBlock) {
        // Only stored here: the engine's block takes it without waiting,
        // even when the main thread holds the blocks off for an edit.
        if (m_time.sampleRate >= 1.0)
            m_engine.requestSampleRate(static_cast<std::int32_t>(m_time.sampleRate));
        m_firstBlock = false;
    }
    if (m_inProcess.exchange(true, std::memory_order_acquire))
        return;

    collectMidi();

    float** outputs = mapOutputs(out, nOut);
    mapInputs(in, nIn);
    nOut = std::clamp(nOut, 0, std::min(outputChannelCount(), static_cast<int>(kOutputChannels)));
    if (outputs)
        lowerOutputsInUse(outputs, nOut);
    // The engine clears the outputs, plays the messages, its own queue and
    // previews, then renders in pieces of at most 512 frames and ends the
    // block with the time record.
    m_engine.runBlock(outputs, outputs ? nOut : 0, frames, m_events, m_eventCount, &m_time);
    m_inProcess.store(false, std::memory_order_release);
}

bool EngineAudioHost::onOverload()
{
    m_engine.releaseAllVoices();
    return false; // the audio system mutes the outputs for a while
}

bool EngineAudioHost::acceptSampleRate(float)
{
    return true;
}

void EngineAudioHost::inputChannelName(int, std::string& name)
{
    name = "Input (not available)";
}

void EngineAudioHost::outputChannelName(int index, std::string& name)
{
    char text[48];
    if (index >= 0 && index < 2 * m_stereo) {
        const int first = (index & ~1) + 1;
        std::snprintf(text, sizeof text, (index & 1) ? "Channel [%d/%d] Right" : "Channel [%d/%d] Left",
            first, first + 1);
    } else {
        std::snprintf(text, sizeof text, "Channel [%d]", index + 1);
    }
    name = text;
}

int EngineAudioHost::outputChannelCount()
{
    return 2 * m_stereo + m_mono;
}

void EngineAudioHost::setSampleRate(float rate)
{
    // The device layer hands the rate on from the main thread, when a device
    // opens or changes its rate.
    if (gpTraceEnabled())
        gpDebugPrint("audio host: sample rate %d\n", static_cast<int>(rate));
    m_engine.setSampleRate(static_cast<std::int32_t>(rate));
}

void EngineAudioHost::Bridge::sendMidi(
    std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t port)
{
    AudioMidiEvent ev;
    ev.size = kMidiEventRecordSize;
    ev.length = 4;
    ev.bytes[0] = status;
    ev.bytes[1] = data1;
    ev.bytes[2] = data2;
    ev.bytes[3] = 0;
    ev.port = port;
    ev.type = kShortMessage;
    m_host.AudioIO::sendMidi(&ev);
}

} // namespace zorvik
