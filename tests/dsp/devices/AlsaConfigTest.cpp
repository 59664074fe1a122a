// The ALSA devices on real ALSA with a private configuration: the list the
// manager builds from it, and a buffer device writing a raw file through
// ALSA's file PCM (unpaced), checked with numpy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DeviceTestSupport.h"
#include "dsp/devices/AlsaDevices.h"
#include "dsp/devices/PcmBackend.h"

namespace {

// A private ALSA configuration: "default" is plug into JACK (the recorder's
// ports), "zvfile" writes raw frames to a file through the null PCM.
class AlsaConfig : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        dir = std::filesystem::temp_directory_path()
            / ("zorvik-alsa-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        raw = dir / "out.raw";
        std::ofstream conf(dir / "asound.conf");
        conf << "pcm.!default { type plug slave.pcm \"zvjack\" }\n"
                "pcm.zvjack { type jack playback_ports { 0 \"zvrec:in_1\" 1 \"zvrec:in_2\" }\n"
                "  hint { show on description \"JACK into the recorder\" } }\n"
                "pcm.zvfile { type file slave.pcm \"zvnull\" file \""
             << raw.string()
             << "\" format \"raw\"\n"
                "  hint { show on description \"Raw file\" } }\n"
                "pcm.zvnull { type null }\n"
                "pcm.null { type null hint { show on description \"Discard\" } }\n";
        conf.close();
        setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
        previous = dspPcmBackend();
        dspSetPcmBackend(nullptr);
    }
    void TearDown() override
    {
        DeviceLayerTest::TearDown();
        dspSetPcmBackend(previous);
        unsetenv("ALSA_CONFIG_PATH");
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir, raw;
    TPcmBackend* previous = nullptr;
};

std::string run(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    *status = pclose(p);
    return out;
}

} // namespace

TEST_F(AlsaConfig, DevicesFollowTheConfiguration)
{
    ASSERT_NE(createAndFind(), 0u);
    std::vector<std::string> names;
    std::vector<int> types;
    for (uint32_t id : deviceIds("AudioDeviceList")) {
        names.push_back(deviceName(id));
        int32_t desc[2] = {};
        uint32_t size = 8;
        dspGetProperty("DeviceDescription", id, desc, &size);
        types.push_back(desc[1]);
    }
    // No sound card here (no /dev/snd): the configured PCMs only, "null" left out.
    const std::vector<std::string> want = {"JACK", "Test Driver", "ALSA timer default", "ALSA timer zvjack",
        "ALSA timer zvfile", "ALSA default", "ALSA zvjack", "ALSA zvfile"};
    if (std::filesystem::exists("/dev/snd")) {
        // A machine with cards lists their plughw devices too: check the head only.
        ASSERT_GE(names.size(), want.size());
        EXPECT_EQ(names[2], want[2]);
    } else {
        EXPECT_EQ(names, want);
        EXPECT_EQ(types, (std::vector<int>{1, 1, 3, 3, 3, 2, 2, 2}));
    }
    for (const std::string& n : names)
        EXPECT_LE(n.size(), 63u) << n;
    uint32_t state = 0;
    dspGetState(&state);
    EXPECT_EQ(deviceName(state), "JACK");
}

TEST_F(AlsaConfig, BufferDeviceWritesTheSaturatedRampToAFile)
{
    TCaptureList none;
    TMmeDevice d({"zvfile", ""}, &none);
    ASSERT_EQ(d.acquire(true), 0);
    EXPECT_EQ(d.outputChannels(), 2);
    EXPECT_EQ(d.rates().size(), 10u);
    int32_t ms = 10;
    ASSERT_EQ(d.setProperty("Latency", &ms, 4), 0);
    ASSERT_EQ(d.outputFrames(), 441);
    struct Ramp {
        int64_t frame = 0;
        std::atomic<int> calls{0};
        static int cb(TDeviceIOBlock* b, int, void* u, void*)
        {
            auto* self = static_cast<Ramp*>(u);
            for (int32_t f = 0; f < b->frames; ++f)
                for (int32_t c = 0; c < b->outputCount; ++c) {
                    const int64_t k = self->frame + f;
                    b->outputs[c][f] = float(((k * 7 + c * 131) % 3001) - 1500) / 1000.0f;
                }
            self->frame += b->frames;
            ++self->calls;
            return 0;
        }
    } ramp;
    d.setCallback(&Ramp::cb, &ramp, nullptr);
    ASSERT_EQ(d.prime(true), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ramp.calls.load() < 100 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    ASSERT_EQ(d.prime(false), 0);
    ASSERT_GE(ramp.calls.load(), 100);
    d.acquire(false);

    const std::string script = std::string(ZORVIK_DEVICE_TEST_DIR) + "/ramp_check.py";
    // The interpreter that has numpy (the system's when another one comes first).
    const std::string python
        = std::system("python3 -c 'import numpy' >/dev/null 2>&1") == 0 ? "python3" : "/usr/bin/python3";
    int status = -1;
    const std::string out = run(python + " '" + script + "' '" + raw.string() + "' 882 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_GE(std::stol(out), 99L * 441);
}
