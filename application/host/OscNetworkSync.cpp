/*
 * Carries calls between the port manager's link and an engine held in an atomic pointer. Each
 * block goes into the link, and the nested engine side passes the link's requests on to the
 * engine. Those calls load the pointer once and, while no engine is attached, do nothing or report
 * tempo 0.
 */
#include "application/host/OscNetworkSync.h"

#include <cmath>

namespace zorvik {

OscNetworkSync::OscNetworkSync(TOSCPortManager& manager)
    : m_manager(manager)
    , m_link(manager, m_engineSide)
{
}

OscNetworkSync::~OscNetworkSync()
{
    detach();
}

void OscNetworkSync::attach(SamplerEngine& engine)
{
    // Stored before the link is activated, so its first calls already find the engine; detach runs
    // the reverse order.
    m_engine.store(&engine, std::memory_order_release);
    m_link.activate();
}

void OscNetworkSync::detach()
{
    m_link.deactivate();
    m_engine.store(nullptr, std::memory_order_release);
}

void OscNetworkSync::processBlock(std::int32_t frames, double sampleRate)
{
    m_link.processBlock(frames, sampleRate);
}

double OscNetworkSync::EngineSide::tempo() const
{
    SamplerEngine* e = m_owner.m_engine.load(std::memory_order_acquire);
    return e ? static_cast<double>(e->songTempo()) : 0.0;
}

void OscNetworkSync::EngineSide::setTempo(double bpm)
{
    SamplerEngine* e = m_owner.m_engine.load(std::memory_order_acquire);
    if (!e || !std::isfinite(bpm))
        return;
    // Compared as float, the precision handed on, so a repeated 120.1 is not taken for a change
    // through rounding.
    if (static_cast<float>(bpm) != e->songTempo()) {
        e->setSongTempo(static_cast<float>(bpm));
        e->updateTempo();
    }
}

void OscNetworkSync::EngineSide::setTransportRunning(bool running)
{
    if (SamplerEngine* e = m_owner.m_engine.load(std::memory_order_acquire))
        e->setTransportState(running);
}

void OscNetworkSync::EngineSide::playNetworkMidi(uint8_t status, uint8_t data1, uint8_t data2)
{
    if (SamplerEngine* e = m_owner.m_engine.load(std::memory_order_acquire))
        e->playNetworkMidi(status, data1, data2);
}

void OscNetworkSync::EngineSide::followNetworkBeat(double beats)
{
    if (SamplerEngine* e = m_owner.m_engine.load(std::memory_order_acquire))
        e->followNetworkBeat(beats);
}

} // namespace zorvik
