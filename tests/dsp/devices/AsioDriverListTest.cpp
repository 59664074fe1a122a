/*
 * Checks the list of ASIO drivers and the free asio functions that act on the global
 * currentAsioDriver. The fixture registers two built-in drivers, one that works and one whose
 * factory returns null, before a test builds its TAsioDriverList. The list then opens drivers by
 * index, or loads one by name and makes it current. Registrations and the current driver are
 * global, so TearDown undoes both for the next test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dsp/devices/AsioDriver.h"
#include "dsp/devices/TestAsioDriver.h"

namespace {
std::unique_ptr<TAsioDriver> refuse(void*)
{
    return nullptr;
}
} // namespace

class AsioDriverList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // cfg is handed over by address, so it must outlive the registration; TearDown unregisters
        // before the fixture's members are destroyed.
        asioRegisterBuiltinDriver(kLong, &TTestAsioDriver::create, &cfg);
        asioRegisterBuiltinDriver("Broken", &refuse, nullptr);
    }
    void TearDown() override
    {
        asioUnregisterBuiltinDriver(kLong);
        asioUnregisterBuiltinDriver("Broken");
        currentAsioDriver = nullptr;
    }
    static constexpr const char* kLong = "A driver name of forty characters, long!";
    TTestAsioConfig cfg;
};

TEST_F(AsioDriverList, NamesAreCutToTheBuffer)
{
    TAsioDriverList list;
    ASSERT_EQ(std::strlen(kLong), 40u);
    ASSERT_EQ(list.count(), 3); // JACK, then the two registered here
    char name[32];
    EXPECT_EQ(list.name(1, name, 32), 0);
    // 28 characters, three dots and the terminator fill the 32 bytes exactly.
    EXPECT_EQ(std::string(name), std::string(kLong, 28) + "...");
    EXPECT_EQ(list.name(0, name, 32), 0);
    EXPECT_STREQ(name, "JACK");
    EXPECT_EQ(list.name(0, nullptr, 32), kAsioListNullArgument);
    EXPECT_EQ(list.name(7, name, 32), kAsioListNoEntry);
}

TEST_F(AsioDriverList, OpenCloseAndLoadByCutName)
{
    TAsioDriverList list;
    TAsioDriver* d = nullptr;
    EXPECT_EQ(list.openDriver(1, nullptr), kAsioListNullArgument);
    EXPECT_EQ(list.openDriver(9, &d), kAsioListNoEntry);
    EXPECT_EQ(list.openDriver(1, &d), 0);
    EXPECT_EQ(list.openDriver(1, &d), kAsioListAlreadyOpen);
    EXPECT_EQ(list.closeDriver(1), 0);
    EXPECT_EQ(list.closeDriver(1), 0); // closed already: still 0
    // Only the cut form of a long name matches.
    EXPECT_FALSE(list.loadDriver(kLong));
    const std::string cut = std::string(kLong, 28) + "...";
    ASSERT_TRUE(list.loadDriver(cut.c_str()));
    TAsioDriver* good = currentAsioDriver.load();
    ASSERT_NE(good, nullptr);
    // A driver that cannot be created leaves the previous one current again.
    EXPECT_FALSE(list.loadDriver("Broken"));
    // Compared with null rather than with good, which leaves open whether the same object comes
    // back.
    EXPECT_NE(currentAsioDriver.load(), nullptr);
    char current[32];
    EXPECT_TRUE(list.currentDriverName(current));
    EXPECT_EQ(std::string(current), cut);
    list.releaseDriver();
    EXPECT_EQ(currentAsioDriver.load(), nullptr);
    EXPECT_FALSE(list.currentDriverName(current));
}

TEST_F(AsioDriverList, CallsWithoutACurrentDriver)
{
    currentAsioDriver = nullptr;
    TAsioChannelInfo info;
    EXPECT_EQ(asioGetChannelInfo(&info), kAsioNotPresent);
    EXPECT_EQ(info.channelGroup, -1);
    EXPECT_EQ(info.type, 0);
    EXPECT_STREQ(info.name, "None");
    // Nonzero to start with, so the zero sums show that the functions overwrote their outputs
    // although they failed.
    int32_t a = 5, b = 5, c = 5, e = 5;
    EXPECT_EQ(asioGetChannels(&a, &b), kAsioNotPresent);
    EXPECT_EQ(a + b, 0);
    EXPECT_EQ(asioGetBufferSize(&a, &b, &c, &e), kAsioNotPresent);
    EXPECT_EQ(a + b + c + e, 0);
    TAsioBufferInfo bufs[2];
    // Any non-null pointer will do: the failing call has to clear it.
    bufs[0].buffers[0] = bufs;
    EXPECT_EQ(asioCreateBuffers(bufs, 2, 64, nullptr), kAsioNotPresent);
    EXPECT_EQ(bufs[0].buffers[0], nullptr);
    TAsioDriverInfo di;
    EXPECT_EQ(asioInit(&di), kAsioNotPresent);
    EXPECT_STREQ(di.name, "No ASIO Driver");
    for (int32_t r : {asioStart(), asioStop(), asioCanSampleRate(44100), asioSetSampleRate(44100),
             asioDisposeBuffers(), asioControlPanel(), asioOutputReady()})
        EXPECT_EQ(r, kAsioNotPresent);
    // The exception among these calls: ending without a driver succeeds.
    EXPECT_EQ(asioExit(), 0);
}
