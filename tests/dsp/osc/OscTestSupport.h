// Helpers shared by the network-sync tests: a byte builder for hand-made
// datagrams, an in-memory settings store, a fake engine and a loopback sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/osc/OscPortManager.h"

namespace osctest {

/// Builds datagrams byte by byte, so each case can tell its own lie.
struct Bytes {
    std::vector<uint8_t> b;

    Bytes& str(const std::string& s, bool pad = true)
    {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        while (pad && b.size() % 4)
            b.push_back(0);
        return *this;
    }
    Bytes& raw(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Bytes& i32(int32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(uint8_t(uint32_t(v) >> s));
        return *this;
    }
    Bytes& f32(float f)
    {
        int32_t v;
        std::memcpy(&v, &f, 4);
        return i32(v);
    }
    Bytes& u64(uint64_t v)
    {
        for (int s = 56; s >= 0; s -= 8)
            b.push_back(uint8_t(v >> s));
        return *this;
    }
    Bytes& bundle(uint64_t tag) { return raw(std::string("#bundle\0", 8)).u64(tag); }
    Bytes& element(const Bytes& e)
    {
        i32(int32_t(e.b.size()));
        b.insert(b.end(), e.b.begin(), e.b.end());
        return *this;
    }
    size_t size() const { return b.size(); }
};

/// A standalone packet over a copy of the bytes (freed with the record).
inline TOSCMessage* makePacket(
    const std::vector<uint8_t>& bytes, TUdpAddress sender = TUdpAddress(0x7F000001u, 4242))
{
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    return new TOSCMessage(&std::free, data, int(bytes.size()), sender);
}

class MemorySettings : public OSC::IOscSettings {
public:
    std::map<std::string, std::string> texts;
    std::map<std::string, int32_t> ints;
    std::map<std::string, double> floats;

    bool readText(const char* key, std::string& out) override
    {
        auto it = texts.find(key);
        if (it == texts.end())
            return false;
        out = it->second;
        return true;
    }
    bool readInt(const char* key, int32_t& out) override
    {
        auto it = ints.find(key);
        if (it == ints.end())
            return false;
        out = it->second;
        return true;
    }
    bool readFloat(const char* key, double& out) override
    {
        auto it = floats.find(key);
        if (it == floats.end())
            return false;
        out = it->second;
        return true;
    }
    void writeText(const char* key, const std::string& value) override { texts[key] = value; }
    void writeInt(const char* key, int32_t value) override { ints[key] = value; }
    void writeFloat(const char* key, double value) override { floats[key] = value; }
    void remove(const char* key) override
    {
        texts.erase(key);
        ints.erase(key);
        floats.erase(key);
    }
};

class FakeEngine : public IOscEngine {
public:
    double bpm = 120.0;
    std::atomic<int> transportChanges{0};
    std::atomic<bool> running{false};
    std::vector<TOSCMidiEvent> midi;
    std::atomic<double> beats{-1};

    double tempo() const override { return bpm; }
    void setTempo(double t) override { bpm = t; }
    void setTransportRunning(bool on) override
    {
        running = on;
        ++transportChanges;
    }
    void playNetworkMidi(uint8_t s, uint8_t d1, uint8_t d2) override { midi.push_back({s, d1, d2}); }
    void followNetworkBeat(double b) override { beats = b; }
};

/// Sends one datagram to 127.0.0.1:port from a throw-away socket.
inline void sendTo(int port, const std::vector<uint8_t>& bytes)
{
    TUdpSocket s;
    s.open(nullptr, nullptr, nullptr);
    s.send(bytes.data(), int(bytes.size()), TUdpAddress(0x7F000001u, port));
}

/// Polls a condition for up to `ms` milliseconds.
inline bool waitFor(const std::function<bool()>& condition, int ms = 2000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

constexpr uint32_t kLoopback = 0x7F000001u;

/// A manager on a free port with its engine link and fake engine, ready to run
/// 512-frame blocks at 44.1 kHz; discovery targets cleared (set per test).
struct Node {
    TOSCPortManager manager;
    FakeEngine engine;
    TOSCEngineLink link{manager, engine};
    explicit Node(const char* ident)
    {
        manager.setLocalPort(0);
        EXPECT_TRUE(manager.start());
        manager.setLocalIdent(ident);
        for (int i = 0; i < TOSCPortManager::kScanTargets; ++i)
            manager.setScanTarget(i, TUdpAddress());
        link.activate();
    }
    void block() { link.processBlock(512, 44100.0); }
    int port() const { return manager.getLocalPort(); }
};

} // namespace osctest
