// Control base behaviour, its record in every version, and the registry.
#include "VglTestSupport.h"

#include <gtest/gtest.h>

using namespace vgltest;

namespace {

// Checks controls on their own, with no form around them: lookup by name, state setters,
// listeners, stored records and anchor arithmetic. The record tests build bytes by hand, open a
// MemoryReader over them and let a Probe read them, then compare its fields or the bytes it writes
// back. CountingListener counts its calls, and its answer lets the notify test see where the walk
// ends. The registry is shared by the whole process, so the test that fills it also empties it.
struct CountingListener : vgl::ControlListener {
    bool answer = true;
    int calls = 0;
    bool handle(int, int, void*) override
    {
        ++calls;
        return answer;
    }
};

} // namespace

TEST(ControlRegistry, ExactNamesAndOldLibraryNamesCreateTheSameClass)
{
    registerProbe();
    std::unique_ptr<vgl::Control> a(vgl::createControl("Probe"));
    std::unique_ptr<vgl::Control> b(vgl::createControl("probe.dll"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(dynamic_cast<Probe*>(b.get()), nullptr);
    EXPECT_EQ(a->className(), "Probe");
    EXPECT_EQ(vgl::createControl("probe"), nullptr); // case-sensitive, exact length
    EXPECT_EQ(vgl::createControl("Probe "), nullptr);
    vgl::clearControlRegistry();
    EXPECT_EQ(vgl::createControl("Probe"), nullptr);
}

TEST(Control, LayerDirtyAndOpaqueRules)
{
    Probe c;
    // 9 comes back as 6 although 7 is accepted, so an out-of-range layer does not become the
    // highest accepted one.
    c.setLayer(9);
    EXPECT_EQ(c.layer(), 6u);
    c.setLayer(7);
    EXPECT_EQ(c.layer(), 7u);
    // A mask of 0 stands for everything: all 16 bits are set, and takeDirty hands them over and
    // clears them in one call.
    c.redraw(0);
    EXPECT_EQ(c.dirty(), 0xFFFFu);
    EXPECT_EQ(c.takeDirty(), 0xFFFFu);
    EXPECT_EQ(c.dirty(), 0u);

    Region out(1, 1, 2, 2);
    EXPECT_FALSE(c.opaqueRegion(out)); // transparent by default
    c.setTransparent(false);
    // The region held (1, 1, 2, 2) before the call and is empty after it, so the answer replaces
    // the old content instead of adding to it.
    EXPECT_TRUE(c.opaqueRegion(out));
    EXPECT_TRUE(out.isEmpty());
}

TEST(Control, NotifyStopsAtFirstAndRemoveListenerTakesOneEntry)
{
    Probe c;
    CountingListener first, second;
    c.addListener(&first);
    c.addListener(&second);
    // With true as the last argument the walk ends at the first listener that answers true; with
    // false the second is called as well.
    EXPECT_TRUE(c.notify(vgl::MsgValueChanged, nullptr, true));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_TRUE(c.notify(vgl::MsgValueChanged, nullptr, false));
    EXPECT_EQ(second.calls, 1);

    // The list is now first, second, first. Each removal takes one entry, so the count goes 3, 2,
    // 1 and then stays.
    c.addListener(&first);
    c.removeListener(&first);
    EXPECT_EQ(c.listenerCount(), 2u);
    c.removeListener(&first);
    c.removeListener(&first); // absent: nothing
    EXPECT_EQ(c.listenerCount(), 1u);
}

TEST(ControlRecord, Version6RoundTripIsByteExact)
{
    Bytes src;
    src.record6(10, 20, 110, 45, 5, 0x12);
    MemoryReader in;
    in.open(src.data.data(), static_cast<std::uint32_t>(src.data.size()));
    Probe c;
    ASSERT_TRUE(c.read(in));
    EXPECT_EQ(c.bounds().right, 110);
    EXPECT_EQ(c.layer(), 5u);
    EXPECT_EQ(c.anchors(), 0x12u);
    const auto written = writeBytes([&](StreamReader& out) { EXPECT_TRUE(c.write(out)); });
    EXPECT_EQ(written.size(), 29u);
    EXPECT_EQ(written, src.data);
}

TEST(ControlRecord, OldVersionsReadTheirFields)
{
    struct Case {
        std::uint32_t version;
        std::vector<std::uint32_t> words;
        bool transparent;
        std::uint32_t anchors;
    };
    const Case cases[] = {
        {0, {9}, true, 0},
        {1, {9}, true, 0},
        {2, {9, 9}, true, 0},
        {3, {9, 0, 9}, false, 0},
        {4, {9, 0}, false, 0},
        {5, {9, 1, 0x21}, true, 0x21},
    };
    for (const Case& k : cases) {
        Bytes b;
        b.u32(k.version).shortStr("C:\\lib\\probe.dll");
        for (std::uint32_t w : k.words)
            b.u32(w);
        MemoryReader in;
        in.open(b.data.data(), static_cast<std::uint32_t>(b.data.size()));
        Probe c;
        // A non-zero start value proves that versions 0 to 4, which carry no anchors, reset them
        // to 0 instead of leaving 0x33.
        c.setAnchors(0x33);
        EXPECT_TRUE(c.read(in)) << k.version;
        // The position must be the exact end: a version 5 record takes three words after the name,
        // a version 0 record one.
        EXPECT_EQ(in.stream->position(), static_cast<std::int32_t>(b.data.size())) << k.version;
        EXPECT_EQ(c.isTransparent(), k.transparent) << k.version;
        EXPECT_EQ(c.anchors(), k.anchors) << k.version;
        EXPECT_EQ(c.layer(), 3u);
    }
    // Cut short: failure through the stream state.
    Bytes cut;
    cut.u32(6).u32(1);
    MemoryReader in;
    in.open(cut.data.data(), static_cast<std::uint32_t>(cut.data.size()));
    Probe c;
    EXPECT_FALSE(c.read(in));
}

TEST(ControlAnchors, StretchMoveAndCentre)
{
    const uia::Rect r{10, 10, 50, 30};
    const uia::Size from{200, 100}, to{251, 140};
    // The width grows by 51 and the height by 40, so left and right become 61 and 101, while only
    // the bottom moves, from 30 to 70.
    const uia::Rect a = vgl::anchoredBounds(r, 0x12, from, to); // move right, stretch bottom
    EXPECT_EQ(a.left, 61);
    EXPECT_EQ(a.right, 101);
    EXPECT_EQ(a.top, 10);
    EXPECT_EQ(a.bottom, 70);
    const uia::Rect c = vgl::anchoredBounds(r, 0x33, from, to); // 251/2 - 200/2 = 25
    EXPECT_EQ(c.left, 35);
    EXPECT_EQ(c.top, 30);
    const uia::Rect n = vgl::anchoredBounds(r, 0x44, from, to);
    EXPECT_EQ(n.left, 10);
    EXPECT_EQ(n.bottom, 30);
}
