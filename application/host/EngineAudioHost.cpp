#include "application/host/EngineAudioHost.h"

#include <algorithm>

namespace zorvik {

namespace {

constexpr std::uint32_t kMidiEventRecordSize = 40;
constexpr std::int32_t kShortMessage = 1;

} // namespace

EngineAudioHost::EngineAudioHost(SamplerEngine& engine, AudioSystem* existing) : AudioIO(existing), m_engine(engine)
{
    m_engine.setAudioIO(&m_bridge);
}

EngineAudioHost::~EngineAudioHost()
{
    m_engine.setAudioIO(nullptr);
}

void EngineAudioHost::setOutputLayout(std::int32_t stereo, std::int32_t mono)
{
    m_stereo = std::clamp<std::int32_t>(stereo, 1, kOutputChannels / 2);
    m_mono = std::clamp<std::int32_t>(mono, 0, kOutputChannels - 2 * m_stereo);
}

void EngineAudioHost::process(float**, float** out, int, int nOut, int frames)
{
    float** mine = mapOutputs(out, nOut);
    std::int32_t count = 0;
    AudioMidiEvent ev;
    int frame = 0, next = -1;
    for (int guard = 0; guard < 4 * kMaxBlockEvents && count < kMaxBlockEvents; ++guard) {
        if (nextMidiEvent(frame, &ev, &next)) {
            if (ev.type == kShortMessage)
                m_events[count++] = {ev.bytes[0], ev.bytes[1], ev.bytes[2], std::max(ev.frameOffset, 0)};
            continue;
        }
        if (next < 0 || next <= frame)
            break;
        frame = next;
    }
    AudioTimeInfo time;
    getTimeInfo(&time);
    m_engine.runBlock(mine ? mine : out, std::min(nOut, static_cast<int>(kOutputChannels)), frames, m_events, count,
                      &time);
}

bool EngineAudioHost::acceptSampleRate(float rate)
{
    return rate >= 8000.0f && rate <= 192000.0f;
}

void EngineAudioHost::inputChannelName(int index, std::string& name)
{
    name = "in " + std::to_string(index + 1);
}

void EngineAudioHost::outputChannelName(int index, std::string& name)
{
    name = "out " + std::to_string(index + 1);
}

int EngineAudioHost::outputChannelCount()
{
    return 2 * m_stereo + m_mono;
}

void EngineAudioHost::setSampleRate(float rate)
{
    // The device calls this before it streams: no block runs meanwhile.
    m_engine.setSampleRate(static_cast<std::int32_t>(rate));
}

void EngineAudioHost::Bridge::sendMidi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                                       std::int32_t port)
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
