// MIDI from the network through the real parts: liblo's oscsend sends
// "/oscmidi" to the program's port manager, whose engine link hands the
// checked message to the engine through the network-sync adapter; the
// engine's clock step dispatches it into the local queue. Senders outside
// the host list and out-of-range data play nothing.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "application/host/OscNetworkSync.h"
#include "gp/Settings.h"
#include "support/RequireTool.h"
#include "tests/Engine/Core/EngineProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace zorvik {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001u;

struct NetworkMidi : ::testing::Test {
    std::filesystem::path dir;
    TOSCPortManager manager;
    std::unique_ptr<SamplerEngine> engine;

    void SetUp() override
    {
        char tmpl[] = "/tmp/zorvik-netmidi-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("ZORVIK_CONFIG_DIR", dir.c_str(), 1);
        ASSERT_TRUE(gpCreateSettings("ZorvikNetworkMidi"));
        if (!engineHeapExists())
            createEngineHeap();
        if (std::system("command -v oscsend >/dev/null 2>&1") != 0)
            ZORVIK_REQUIRE_TOOL("oscsend (liblo-tools) is missing");
        manager.setLocalPort(0);
        ASSERT_TRUE(manager.start());
        for (int i = 0; i < TOSCPortManager::kScanTargets; ++i)
            manager.setScanTarget(i, TUdpAddress());
        EngineServices services;
        services.createNetworkSync = [this] { return std::make_unique<OscNetworkSync>(manager); };
        engine = std::make_unique<SamplerEngine>(std::move(services));
        engine->activate();
        // The manager takes datagrams once audio runs: one block first.
        engine->processNetworkSync(512, nullptr);
    }
    void TearDown() override
    {
        if (engine)
            engine->deactivate();
        engine.reset();
        manager.shutdown();
        gpDestroySettings();
        std::filesystem::remove_all(dir);
        unsetenv("ZORVIK_CONFIG_DIR");
    }
    // Sends with oscsend, then runs clock steps until the queue holds an
    // event or a second has passed; the event, or nullptr.
    const LocalMidiEvent* send(const std::string& types, const std::string& args)
    {
        const std::string cmd = "oscsend 127.0.0.1 " + std::to_string(manager.getLocalPort()) + " /oscmidi "
            + types + " " + args;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            engine->processNetworkSync(512, nullptr);
            for (const LocalMidiEvent& e : EngineProbe::localMidiEvents(*engine))
                if (e.used.load() == LocalMidiEvent::kReady)
                    return &e;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return nullptr;
    }
};

TEST_F(NetworkMidi, OscmidiFromAKnownSenderReachesTheLocalQueue)
{
    ASSERT_GE(manager.hostList().update("desk", TUdpAddress(kLoopback, 1)), 0);

    const LocalMidiEvent* e = send("iiif", "1 1 60 1.0");
    ASSERT_NE(e, nullptr) << "nothing arrived";
    EXPECT_EQ(e->status, 0x90);
    EXPECT_EQ(e->data1, 60);
    EXPECT_EQ(e->data2, 127);
    engine->flushLocalMidiEvents();

    // Out of range: refused by the reader, nothing queued.
    EXPECT_EQ(send("ffff", "1 1 200 1.0"), nullptr);
    EXPECT_EQ(send("ffff", "17 1 60 1.0"), nullptr);
    EXPECT_EQ(send("ffff", "1 1 60 2.0"), nullptr);
}

TEST_F(NetworkMidi, AnUnknownSenderPlaysNothing)
{
    EXPECT_EQ(send("iiif", "1 1 60 1.0"), nullptr);
}

} // namespace
} // namespace zorvik
