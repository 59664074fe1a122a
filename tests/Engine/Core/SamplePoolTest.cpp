// The sample pool with a loader that reads nothing from disk: it knows a few
// names, gives each record a rate and frames, and fails on names that say so.
#include "Engine/Samples/SamplePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>

using namespace zorvik;

namespace {

int g_loads = 0;

int fakeLoad(SampleData& s, const LocationPath& path, bool, std::int32_t preloadStart)
{
    ++g_loads;
    const std::string name = path.count() ? path.item(path.count() - 1).name.c_str() : "";
    s.preloadStart = preloadStart;
    if (name.rfind("fail", 0) == 0)
        return std::atoi(name.c_str() + 4); // "fail2" -> 2
    s.rate = 44100;
    s.frames = 1000;
    s.channels = 1;
    s.format = s.inflateToFloat ? kSampleFormatFloat : kSampleFormat16;
    s.path.assign(path);
    return 0;
}

LocationPath file(const std::string& name)
{
    return LocationPath(String(name.c_str()), false);
}

struct Pool : ::testing::Test {
    SamplePool pool;
    void SetUp() override
    {
        pool.setLoader(&fakeLoad);
        g_loads = 0;
    }
    SampleData* load(const std::string& name, std::int32_t stream = 0, std::int32_t preload = 0,
        bool asFloat = false, bool* fresh = nullptr)
    {
        return pool.findOrLoad(file(name), asFloat, stream, preload, fresh, true);
    }
};

} // namespace

TEST_F(Pool, IdentityOfARequest)
{
    struct Case {
        const char* what;
        const char* name2;
        std::int32_t stream1, preload1, stream2, preload2;
        bool same;
    } cases[] = {
        {"held whole, preload differs", "a.wav", 0, 0, 0, 500, true},
        {"streamed, preload differs", "a.wav", 4096, 0, 4096, 500, false},
        {"streamed, same preload", "a.wav", 4096, 100, 4096, 100, true},
        {"buffer size differs", "a.wav", 0, 0, 4096, 0, false},
        {"letter case differs", "A.wav", 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SamplePool p;
        p.setLoader(&fakeLoad);
        SampleData* a = p.findOrLoad(file("a.wav"), false, c.stream1, c.preload1, nullptr, true);
        SampleData* b = p.findOrLoad(file(c.name2), false, c.stream2, c.preload2, nullptr, true);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a == b, c.same);
        if (c.same)
            EXPECT_EQ(p.refCount(a->poolIndex), 2);
        else
            EXPECT_EQ(p.usedCount(), 2);
    }
}

TEST_F(Pool, StorageFormatOfTheFirstLoadIsKept)
{
    SampleData* a = load("a.wav", 0, 0, false);
    SampleData* b = load("a.wav", 0, 0, true);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->format, kSampleFormat16);
    EXPECT_EQ(g_loads, 1);
}

TEST_F(Pool, NewRecordGetsThePoolsSettings)
{
    pool.setEngineSampleRate(48000);
    bool fresh = false;
    SampleData* a = load("a.wav", 8192, 77, true, &fresh);
    ASSERT_TRUE(a);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(a->poolIndex, 0);
    EXPECT_EQ(a->targetRate, 48000);
    EXPECT_EQ(a->preloadLimit, 8192);
    EXPECT_EQ(a->preloadStart, 77);
    EXPECT_TRUE(a->inflateToFloat);
    EXPECT_EQ(pool.indexOf(a), 0);
    EXPECT_EQ(pool.refCount(0), 1);
}

TEST_F(Pool, HeldWhileAVoicePlaysFreedByTheNextPurge)
{
    SampleData* a = load("a.wav");
    pool.addVoiceReference(a);
    pool.release(a, true);
    EXPECT_TRUE(pool.inUse(0));
    EXPECT_EQ(pool.useWord(0), SamplePool::kPendingFree | 1);
    pool.removeVoiceReference(a);
    EXPECT_TRUE(pool.inUse(0)); // removing a voice never frees
    EXPECT_EQ(pool.useWord(0), SamplePool::kPendingFree);
    SampleData* b = load("b.wav");
    EXPECT_EQ(pool.usedCount(), 1);
    EXPECT_EQ(b->poolIndex, 0); // a was freed first; b went into entry 0 clean
    EXPECT_EQ(pool.useWord(0), 0);
}

TEST_F(Pool, FoundAgainWhileAVoicePlaysClearsPending)
{
    SampleData* a = load("a.wav");
    pool.addVoiceReference(a);
    pool.release(a, true);
    bool fresh = true;
    EXPECT_EQ(load("a.wav", 0, 0, false, &fresh), a);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(pool.useWord(0), 1);
    EXPECT_EQ(pool.refCount(0), 1);
}

TEST_F(Pool, ReleasedWithoutVoicesIsReloaded)
{
    SampleData* a = load("a.wav");
    pool.release(a, false);
    bool fresh = false;
    SampleData* b = load("a.wav", 0, 0, false, &fresh);
    ASSERT_TRUE(b);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(g_loads, 2);
    EXPECT_EQ(pool.usedCount(), 1);
}

TEST_F(Pool, TableDoublesAndKeepsEntriesInPlace)
{
    SampleData* first = load("s0.wav");
    for (int i = 1; i < 256; ++i)
        ASSERT_TRUE(load("s" + std::to_string(i) + ".wav"));
    EXPECT_EQ(pool.capacity(), 256);
    SampleData* next = load("s256.wav");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->poolIndex, 256);
    EXPECT_EQ(pool.capacity(), 512);
    EXPECT_EQ(pool.indexOf(first), 0);
    pool.addVoiceReference(first);
    EXPECT_EQ(pool.useWord(0), 1);
}

TEST_F(Pool, TableThatCannotGrowReportsNoMemory)
{
    SamplePool small(256);
    small.setLoader(&fakeLoad);
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(small.findOrLoad(file("s" + std::to_string(i)), false, 0, 0, nullptr, true));
    EXPECT_EQ(small.findOrLoad(file("one-more"), false, 0, 0, nullptr, true), nullptr);
    EXPECT_EQ(small.lastLoadResult(), 4);
    EXPECT_EQ(small.capacity(), 256);
}

TEST_F(Pool, LoaderFailureLeavesNoTrace)
{
    for (int code : {1, 2, 3, 4, 5}) {
        bool fresh = true;
        EXPECT_EQ(load("fail" + std::to_string(code), 0, 0, false, &fresh), nullptr);
        EXPECT_EQ(pool.lastLoadResult(), code);
        EXPECT_FALSE(fresh);
        EXPECT_FALSE(pool.inUse(0));
        EXPECT_EQ(pool.useWord(0), 0);
    }
    SampleData* a = load("a.wav");
    EXPECT_EQ(a->poolIndex, 0);
    EXPECT_EQ(pool.lastLoadResult(), 0);
}

TEST_F(Pool, ReleaseAllDropsOneHolder)
{
    SampleData* a = load("a.wav");
    load("a.wav");
    load("a.wav");
    pool.releaseAll(true);
    EXPECT_TRUE(pool.inUse(0));
    EXPECT_EQ(pool.refCount(0), 2);
    EXPECT_EQ(pool.useWord(0), 0);
    pool.releaseAll(true);
    pool.releaseAll(true);
    EXPECT_FALSE(pool.inUse(0));
    (void)a;
}

TEST_F(Pool, EntryTakenAfterReleaseAllCarriesNoStaleBit)
{
    pool.releaseAll(false); // on an empty table
    SampleData* a = load("a.wav");
    EXPECT_EQ(pool.useWord(a->poolIndex), 0);
    pool.release(a, true);
    EXPECT_FALSE(pool.inUse(0)); // freed on the first release, not held back
}

TEST_F(Pool, RecordsNotInThePoolAreIgnored)
{
    SampleData loose;
    SampleData* a = load("a.wav");
    pool.release(&loose, true);
    pool.addVoiceReference(&loose);
    pool.removeVoiceReference(&loose);
    EXPECT_EQ(pool.retain(&loose), nullptr);
    EXPECT_EQ(pool.indexOf(&loose), -1);
    loose.poolIndex = 0; // names a real entry that holds another record
    pool.release(&loose, true);
    pool.addVoiceReference(&loose);
    EXPECT_EQ(pool.refCount(0), 1);
    EXPECT_EQ(pool.useWord(0), 0);
    EXPECT_EQ(pool.retain(a), a);
    EXPECT_EQ(pool.refCount(0), 2);
}

TEST_F(Pool, RetainOfAFreedRecordIsNull)
{
    SampleData* a = load("a.wav");
    load("b.wav");
    pool.release(a, false);
    EXPECT_EQ(pool.retain(a), nullptr); // the purge runs first
}

TEST_F(Pool, HoldersBeyondSixteenBitsDoNotWrap)
{
    SampleData* a = load("a.wav");
    for (int i = 0; i < 40000; ++i)
        pool.retain(a);
    EXPECT_EQ(pool.refCount(0), 40001);
    for (int i = 0; i < 40000; ++i)
        pool.release(a, true);
    EXPECT_TRUE(pool.inUse(0));
    EXPECT_EQ(pool.refCount(0), 1);
}

TEST_F(Pool, VoiceCountSaturatesBelowThePendingBit)
{
    SampleData* a = load("a.wav");
    for (int i = 0; i < 0x8000 + 5; ++i)
        pool.addVoiceReference(a);
    EXPECT_EQ(pool.useWord(0), 0x7FFF);
    for (int i = 0; i < 0x8000 + 5; ++i)
        pool.removeVoiceReference(a);
    EXPECT_EQ(pool.useWord(0), 0);
}

// One thread starts and ends voices on a held record while the other
// releases, purges and loads others; every count must come out exact.
TEST_F(Pool, TwoThreadStress)
{
    constexpr int kRounds = 1000000;
    SampleData* held = load("held.wav");
    std::atomic<bool> go{false};
    std::thread audio([&] {
        while (!go.load(std::memory_order_acquire)) { }
        for (int i = 0; i < kRounds; ++i) {
            pool.addVoiceReference(held);
            if (i % 3 == 0)
                pool.addVoiceReference(held);
            pool.removeVoiceReference(held);
            if (i % 3 == 0)
                pool.removeVoiceReference(held);
        }
    });
    int loads = 0;
    go.store(true, std::memory_order_release);
    for (int i = 0; i < kRounds; ++i) {
        SampleData* s = load("other" + std::to_string(i % 37) + ".wav");
        ASSERT_TRUE(s);
        ++loads;
        if (i % 5 == 0) {
            pool.retain(held);
            pool.release(held, true);
        }
        pool.release(s, true);
    }
    audio.join();
    EXPECT_EQ(loads, kRounds);
    EXPECT_EQ(pool.usedCount(), 1);
    EXPECT_EQ(pool.refCount(held->poolIndex), 1);
    EXPECT_EQ(pool.useWord(held->poolIndex), 0);
    EXPECT_EQ(g_loads, kRounds + 1);
}

TEST_F(Pool, RecordWithoutMemoryReportsNoMemory)
{
    load("a.wav");
    ASSERT_EQ(destroyEngineHeap(), 0);
    bool fresh = true;
    EXPECT_EQ(load("b.wav", 0, 0, false, &fresh), nullptr);
    EXPECT_EQ(pool.lastLoadResult(), 4);
    EXPECT_FALSE(fresh);
    createEngineHeap();
    SampleData* b = load("b.wav");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->poolIndex, 1);
}

TEST_F(Pool, RenamedRecordIsFoundUnderItsNewPath)
{
    SampleData* a = load("old.wav");
    a->path.assign(file("new.wav"));
    pool.reindex(a);
    EXPECT_EQ(load("new.wav"), a);
    EXPECT_EQ(pool.refCount(a->poolIndex), 2);
    bool fresh = false;
    SampleData* b = load("old.wav", 0, 0, false, &fresh);
    EXPECT_TRUE(fresh);
    EXPECT_NE(b, a);
    pool.release(a, true);
    pool.release(a, true);
    EXPECT_EQ(pool.usedCount(), 1); // a freed, its index entry gone with it
    SampleData* c = load("new.wav", 0, 0, false, &fresh);
    EXPECT_TRUE(fresh); // freed with its index entry: loaded anew
    EXPECT_EQ(load("new.wav"), c);
}

// Rounds of requests, releases and purges over a few hundred names, two
// records per name (held whole and streamed), checked against a plain map:
// a request finds exactly the record still pooled under its identity, a
// freed record is loaded anew, and the index keeps up while entries come
// and go many times over its size.
TEST_F(Pool, IndexFollowsRecordsThroughChurn)
{
    std::map<std::pair<int, int>, SampleData*> held; // (name, stream) -> record
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    // Every name long enough in one of 50 that its identity text does not fit
    // the lookup's own room.
    auto nameOf = [](int n) {
        const std::string s = "n" + std::to_string(n) + ".wav";
        return n % 50 == 0 ? std::string(600, 'x') + s : s;
    };
    for (int round = 0; round < 20000; ++round) {
        const int n = static_cast<int>(next(300));
        const int stream = next(2) ? 4096 : 0;
        const auto key = std::make_pair(n, stream);
        auto it = held.find(key);
        if (it == held.end() || next(3) != 0) {
            bool fresh = false;
            SampleData* s = load(nameOf(n), stream, 0, false, &fresh);
            ASSERT_TRUE(s);
            if (it == held.end()) {
                EXPECT_TRUE(fresh) << "round " << round;
                held[key] = s;
            } else {
                EXPECT_FALSE(fresh) << "round " << round;
                EXPECT_EQ(s, it->second) << "round " << round;
                pool.release(s, false); // one holder per record in the model
            }
        } else {
            pool.release(it->second, true);
            held.erase(it);
        }
    }
    EXPECT_EQ(pool.usedCount(), static_cast<std::int32_t>(held.size()));
    for (const auto& [key, s] : held)
        EXPECT_EQ(pool.refCount(s->poolIndex), 1);
}

// Two records can come to share a path (one renamed to the other's): a
// request takes the lower entry, whichever was indexed first; the other
// answers again once the lower one is gone.
TEST_F(Pool, RequestTakesTheLowestEntryOfAPath)
{
    SampleData* x = load("x.wav");
    SampleData* a = load("a.wav");
    ASSERT_TRUE(x && a);
    ASSERT_LT(x->poolIndex, a->poolIndex);
    x->path.assign(file("a.wav"));
    pool.reindex(x);
    EXPECT_EQ(load("a.wav"), x);
    pool.release(x, true);
    pool.release(x, true);
    EXPECT_EQ(load("a.wav"), a);
    EXPECT_EQ(pool.refCount(a->poolIndex), 2);
    EXPECT_EQ(pool.usedCount(), 1);
}
