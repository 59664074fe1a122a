/*
 * Checks region arithmetic in two ways: small hand-worked cases with exact rectangles, and
 * thousands of random operations replayed on a plain bitmap. A region is a bounding box plus,
 * where needed, a linked list of rectangles in bands, sorted from top to bottom and from left to
 * right within a band; without nodes the box itself is the area. Right and bottom edges are
 * exclusive. The nodes come from a shared pool, which must be started before regions build node
 * lists and must have every node back when a fixture test ends.
 */
#include "gp/Region.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bitset>
#include <random>
#include <thread>
#include <vector>

namespace {

struct R {
    int32_t l, t, r, b;
    bool operator==(const R& o) const { return l == o.l && t == o.t && r == o.r && b == o.b; }
};

std::ostream& operator<<(std::ostream& os, const R& r)
{
    return os << "(" << r.l << "," << r.t << "," << r.r << "," << r.b << ")";
}

// An empty result means either an empty region or one held as its bounds alone, so the tests
// compare the bounds as well.
std::vector<R> nodesOf(const Region& region)
{
    std::vector<R> out;
    for (const RegionNode* n = region.head; n; n = n->next)
        out.push_back({n->left, n->top, n->right, n->bottom});
    return out;
}

R boundsOf(const Region& region)
{
    return {region.left, region.top, region.right, region.bottom};
}

// Regions that are local to a test body are destroyed before TearDown runs, so by then their nodes
// must be back in the pool.
class RegionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Region::initPool()); }
    void TearDown() override
    {
        // This has to be read before exitPool: when the last user leaves, the count drops to 0 and
        // a leak would no longer show.
        EXPECT_EQ(Region::poolNodesInUse(), 0u) << "a node was not given back";
        Region::exitPool();
    }
};

TEST_F(RegionTest, UnionCases)
{
    // The expected nodes fix the form as well as the area: two touching squares give one node, not
    // a bare rectangle. The overlapping squares at 0 and 5 are cut at y 5 and y 10, which gives
    // the spans 0 to 10, then 0 to 15 where both are present, then 5 to 15.
    struct Case {
        R a, b;
        std::vector<R> nodes;
        R bounds;
    } const cases[] = {
        // Touching spans merge in the band operation.
        {{0, 0, 10, 10}, {10, 0, 20, 10}, {{0, 0, 20, 10}}, {0, 0, 20, 10}},
        // The second band coalesces into the first.
        {{0, 0, 10, 10}, {0, 10, 10, 20}, {{0, 0, 10, 20}}, {0, 0, 10, 20}},
        {{0, 0, 10, 10}, {5, 5, 15, 15}, {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}, {0, 0, 15, 15}},
        // Containment keeps the single-rectangle form (no nodes).
        {{0, 0, 10, 10}, {2, 2, 4, 4}, {}, {0, 0, 10, 10}},
        {{2, 2, 4, 4}, {0, 0, 10, 10}, {}, {0, 0, 10, 10}},
        {{0, 0, 10, 10}, {20, 0, 30, 10}, {{0, 0, 10, 10}, {20, 0, 30, 10}}, {0, 0, 30, 10}},
        {{0, 0, 10, 10}, {0, 0, 0, 0}, {}, {0, 0, 10, 10}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, {}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " + " << c.b);
        // The first result goes to d, which leaves a and b unchanged for the second run, where a
        // is overwritten.
        Region a(c.a.l, c.a.t, c.a.r, c.a.b), b(c.b.l, c.b.t, c.b.r, c.b.b), d;
        Region::unite(d, a, b);
        EXPECT_EQ(nodesOf(d), c.nodes);
        EXPECT_EQ(boundsOf(d), c.bounds);
        // The destination may be the first source.
        Region::unite(a, a, b);
        EXPECT_EQ(nodesOf(a), c.nodes);
        EXPECT_EQ(boundsOf(a), c.bounds);
    }
}

TEST_F(RegionTest, IntersectionCases)
{
    // The right edge is exclusive, so a and touching share the line x = 10 but no area. d starts
    // with an area of its own, which the empty result has to clear.
    Region a(0, 0, 10, 10), touching(10, 0, 20, 10), inner(2, 2, 4, 4), d(1, 1, 2, 2);
    Region::intersect(d, a, touching);
    EXPECT_TRUE(d.isEmpty());
    EXPECT_EQ(boundsOf(d), (R{0, 0, 0, 0}));
    Region::intersect(d, a, inner);
    EXPECT_EQ(d.head, nullptr);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(boundsOf(d), (R{2, 2, 4, 4}));

    // A banded region against a rectangle.
    Region ring, hole(3, 3, 6, 6);
    Region::subtract(ring, a, hole);
    // The window covers rows 3 to 5, which lie in the middle band of the ring. That band has the
    // spans 0 to 3 and 6 to 10, and the window's x range 1 to 9 cuts them to 1 to 3 and 6 to 9.
    Region window(1, 3, 9, 5), cut;
    Region::intersect(cut, ring, window);
    EXPECT_EQ(nodesOf(cut), (std::vector<R>{{1, 3, 3, 5}, {6, 3, 9, 5}}));
    EXPECT_EQ(boundsOf(cut), (R{1, 3, 9, 5}));
}

TEST_F(RegionTest, DifferenceCases)
{
    Region a(0, 0, 10, 10), hole(3, 3, 6, 6), d;
    Region::subtract(d, a, hole);
    // The hole makes three bands: full width above it, one rectangle on each side for rows 3 to 6,
    // and full width below it.
    EXPECT_EQ(nodesOf(d), (std::vector<R>{{0, 0, 10, 3}, {0, 3, 3, 6}, {6, 3, 10, 6}, {0, 6, 10, 10}}));
    EXPECT_EQ(boundsOf(d), (R{0, 0, 10, 10}));

    // Nothing is cut away here, so d must drop the four nodes of the previous result and return to
    // the bare form.
    Region far(20, 20, 30, 30);
    Region::subtract(d, a, far);
    EXPECT_EQ(nodesOf(d), std::vector<R>{});
    EXPECT_EQ(boundsOf(d), (R{0, 0, 10, 10}));

    Region::subtract(d, a, a);
    EXPECT_TRUE(d.isEmpty());
    EXPECT_EQ(boundsOf(d), (R{0, 0, 0, 0}));
    // Destination equal to the second source.
    Region b(0, 0, 5, 10);
    // The result 5 to 10 depends on b's old span 0 to 5, so the source must be read before the
    // destination is changed.
    Region::subtract(b, a, b);
    EXPECT_EQ(boundsOf(b), (R{5, 0, 10, 10}));
    EXPECT_TRUE(b.isSingleRect());
}

TEST_F(RegionTest, TestRectCases)
{
    Region a(0, 0, 10, 10);
    EXPECT_EQ(a.testRect({2, 2, 4, 4}), RegionTestInside);
    EXPECT_EQ(a.testRect({20, 20, 30, 30}), RegionTestOutside);
    EXPECT_EQ(a.testRect({5, 5, 15, 15}), RegionTestPartly);
    // A rectangle of zero width has no area to be inside, even where its edge runs through the
    // region.
    EXPECT_EQ(a.testRect({5, 5, 5, 15}), RegionTestOutside);
    Region empty;
    EXPECT_EQ(empty.testRect({0, 0, 1, 1}), RegionTestOutside);

    Region ring, hole(3, 3, 6, 6);
    Region::subtract(ring, a, hole);
    // The hole lies within the bounds of the ring, so the right answer can come only from the
    // nodes. For the same reason the full square counts as partly inside.
    EXPECT_EQ(ring.testRect({3, 3, 6, 6}), RegionTestOutside);
    EXPECT_EQ(ring.testRect({0, 0, 10, 3}), RegionTestInside);
    EXPECT_EQ(ring.testRect({2, 2, 4, 4}), RegionTestPartly);
    EXPECT_EQ(ring.testRect({0, 0, 10, 10}), RegionTestPartly);
}

TEST_F(RegionTest, OffsetCopyTakeAndClear)
{
    Region empty;
    // An empty region keeps all four bounds at zero; shifting them would break the rule that
    // brokenInvariant checks below.
    empty.offset(5, -3);
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(boundsOf(empty), (R{0, 0, 0, 0}));

    Region a(0, 0, 10, 10), hole(3, 3, 6, 6), ring;
    Region::subtract(ring, a, hole);
    ring.offset(5, -3);
    EXPECT_EQ(nodesOf(ring), (std::vector<R>{{5, -3, 15, 0}, {5, 0, 8, 3}, {11, 0, 15, 3}, {5, 3, 15, 7}}));
    EXPECT_EQ(boundsOf(ring), (R{5, -3, 15, 7}));

    // Copy reuses and trims the destination's nodes.
    Region big;
    Region many(0, 0, 100, 100);
    // Ten separate holes on the diagonal leave 11 full-width bands and 10 bands of two rectangles,
    // 31 nodes in all. Copying the four-node ring over them later leaves surplus nodes to trim.
    for (int i = 0; i < 10; ++i) {
        Region dot(i * 10 + 1, i * 10 + 1, i * 10 + 3, i * 10 + 3);
        Region::subtract(many, many, dot);
    }
    many.copyTo(big);
    EXPECT_EQ(big.count, many.count);
    ring.copyTo(big);
    EXPECT_EQ(nodesOf(big), nodesOf(ring));
    EXPECT_EQ(big.count, 4);
    a.copyTo(big);
    EXPECT_EQ(big.head, nullptr);
    EXPECT_EQ(boundsOf(big), (R{0, 0, 10, 10}));

    Region moved;
    // The nodes change owner instead of being copied, so the source ends up empty with a count of
    // 0.
    moved.takeFrom(ring);
    EXPECT_EQ(moved.count, 4);
    EXPECT_TRUE(ring.isEmpty());
    EXPECT_EQ(ring.count, 0);
    // A bare rectangle brings no nodes with it, and the four that moved still holds must go.
    moved.takeFrom(a);
    EXPECT_EQ(moved.head, nullptr);
    EXPECT_EQ(boundsOf(moved), (R{0, 0, 10, 10}));
    EXPECT_TRUE(a.isEmpty());
}

// ---- differential test against a bitmap ----

constexpr int kSize = 128;
using Bitmap = std::array<std::bitset<kSize>, kSize>; // [y][x]

// Paints either form of a region, clipped to the bitmap, so that regions with different nodes but
// the same area compare equal.
Bitmap render(const Region& region)
{
    Bitmap bm{};
    auto fill = [&bm](int32_t l, int32_t t, int32_t r, int32_t b) {
        for (int32_t y = std::max(t, 0); y < std::min(b, kSize); ++y)
            for (int32_t x = std::max(l, 0); x < std::min(r, kSize); ++x)
                bm[y][x] = true;
    };
    if (region.head) {
        for (const RegionNode* n = region.head; n; n = n->next)
            fill(n->left, n->top, n->right, n->bottom);
    } else if (!region.bounds().isEmpty()) {
        fill(region.left, region.top, region.right, region.bottom);
    }
    return bm;
}

// The invariants of the banded form; returns the first one broken, or "".
std::string brokenInvariant(const Region& r)
{
    // In the bare form an empty area has one representation only, all zeros.
    if (!r.head) {
        if (r.count != 0)
            return "count without nodes";
        if (r.bounds().isEmpty() && (r.left || r.top || r.right || r.bottom))
            return "empty region with non-zero bounds";
        return "";
    }
    int32_t n = 0;
    const RegionNode* prev = nullptr;
    // These start values give way to the first node's edges, and the list is known to hold at
    // least one node here.
    int32_t l = INT32_MAX, t = INT32_MAX, rr = INT32_MIN, b = INT32_MIN;
    for (const RegionNode* node = r.head; node; node = node->next) {
        ++n;
        if (node->prev != prev)
            return "broken back link";
        if (node->left >= node->right || node->top >= node->bottom)
            return "empty node";
        if (prev) {
            if (node->top == prev->top) {
                if (node->bottom != prev->bottom)
                    return "band with two bottoms";
                // Touching counts as broken too: a rectangle that ends at x = 10 and a neighbour
                // that starts there must be a single node.
                if (node->left <= prev->right)
                    return "rectangles of a band overlap or touch";
            } else {
                // A gap between two bands is allowed, so only a top above the previous bottom is
                // wrong.
                if (node->top < prev->bottom)
                    return "bands overlap or are out of order";
            }
        }
        l = std::min(l, node->left);
        t = std::min(t, node->top);
        rr = std::max(rr, node->right);
        b = std::max(b, node->bottom);
        prev = node;
    }
    if (prev != r.tail)
        return "tail is not the last node";
    if (n != r.count)
        return "count differs from the nodes";
    if (r.left != l || r.top != t || r.right != rr || r.bottom != b)
        return "bounds are not the nodes' bounds";
    // Adjacent bands with identical spans must have been merged.
    const RegionNode* band = r.head;
    while (band) {
        // next moves on to the first node of the following band. The two bands are compared only
        // if that one starts where this one ends, since bands with a gap cannot be merged.
        const RegionNode* next = band;
        while (next && next->top == band->top)
            next = next->next;
        if (next && next->top == band->bottom) {
            const RegionNode* p = band;
            const RegionNode* q = next;
            bool same = true;
            while (p != next && q && q->top == next->top) {
                if (p->left != q->left || p->right != q->right)
                    same = false;
                p = p->next;
                q = q->next;
            }
            // Equal spans so far are not enough: both bands must also end together, or a band of
            // two spans would match one that has the same two and a third.
            if (same && p == next && (!q || q->top != next->top))
                return "adjacent bands with identical spans";
        }
        band = next;
    }
    return "";
}

TEST_F(RegionTest, MatchesABitmapOverRandomOperations)
{
    // The fixed seed and the plain engine output make the sequence repeatable, so the step number
    // in a failure message leads back to the same case.
    std::mt19937 random(20260101);
    // Edges run from 0 to 128 inclusive, because an exclusive right or bottom edge may lie one
    // past the last pixel, 127.
    auto coord = [&random] { return static_cast<int32_t>(random() % (kSize + 1)); };
    auto randomRect = [&] {
        int32_t l = coord(), r = coord(), t = coord(), b = coord();
        // Equal edges are left as they are, so empty rectangles are among the inputs.
        if (l > r)
            std::swap(l, r);
        if (t > b)
            std::swap(t, b);
        if (random() % 4 == 0) { // thin shapes make many bands
            r = std::min(l + 1 + static_cast<int32_t>(random() % 4), kSize);
            b = std::min(t + 1 + static_cast<int32_t>(random() % 30), kSize);
        }
        return R{l, t, r, b};
    };
    std::array<Region, 4> regions;
    std::array<Bitmap, 4> expected{};
    for (int step = 0; step < 10000; ++step) {
        // Destination and sources are drawn independently, so they are often the same region,
        // which tests operations in place.
        const int d = static_cast<int>(random() % 4);
        const int a = static_cast<int>(random() % 4);
        const bool withRect = random() % 2 == 0;
        Region rectRegion;
        Bitmap rectMap{};
        const Region* b = &regions[random() % 4];
        // The index comes from the pointer's place in the array, so it has to be taken before b is
        // pointed at rectRegion, which lies outside.
        Bitmap bMap = expected[b - regions.data()];
        if (withRect) {
            const R r = randomRect();
            rectRegion.setRect({r.l, r.t, r.r, r.b});
            rectMap = render(rectRegion);
            b = &rectRegion;
            bMap = rectMap;
        }
        const int op = static_cast<int>(random() % 5);
        Bitmap want{};
        switch (op) {
        case 0:
            Region::unite(regions[d], regions[a], *b);
            for (int y = 0; y < kSize; ++y)
                want[y] = expected[a][y] | bMap[y];
            break;
        case 1:
            Region::intersect(regions[d], regions[a], *b);
            for (int y = 0; y < kSize; ++y)
                want[y] = expected[a][y] & bMap[y];
            break;
        case 2:
            Region::subtract(regions[d], regions[a], *b);
            for (int y = 0; y < kSize; ++y)
                want[y] = expected[a][y] & ~bMap[y];
            break;
        case 3:
            regions[a].copyTo(regions[d]);
            want = expected[a];
            break;
        default: {
            // Move away and back: the area is unchanged.
            const int32_t dx = static_cast<int32_t>(random() % 41) - 20;
            const int32_t dy = static_cast<int32_t>(random() % 41) - 20;
            regions[a].offset(dx, dy);
            regions[a].offset(-dx, -dy);
            regions[a].copyTo(regions[d]);
            want = expected[a];
            break;
        }
        }
        // The model is replaced only after the operation is worked out, since d may also be one of
        // the sources.
        expected[d] = want;
        ASSERT_EQ(render(regions[d]), want) << "step " << step << " op " << op;
        const std::string broken = brokenInvariant(regions[d]);
        ASSERT_EQ(broken, "") << "step " << step << " op " << op;
        if (step % 16 == 0) {
            // testRect agrees with the bitmap.
            const R q = randomRect();
            bool anyIn = false, anyOut = false;
            for (int y = q.t; y < q.b; ++y)
                for (int x = q.l; x < q.r; ++x)
                    (expected[d][y][x] ? anyIn : anyOut) = true;
            // An empty query rectangle sets neither flag and so expects the answer for outside.
            const int32_t want3 = !anyIn ? RegionTestOutside : (anyOut ? RegionTestPartly : RegionTestInside);
            ASSERT_EQ(regions[d].testRect({q.l, q.t, q.r, q.b}), want3) << "step " << step << " rect " << q;
        }
    }
}

TEST_F(RegionTest, ThreadsBuildTheirOwnRegions)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // The threads share the pool but no region. Dot 57 of thread t, for example, sits at x =
        // 21 and y = 3 + t; steps of 3 between dots of size 2 leave gaps, so they stay separate
        // rectangles.
        threads.emplace_back([t, &wrong] {
            Region acc;
            for (int i = 0; i < 500; ++i) {
                Region dot(i % 50 * 3, i / 50 * 3 + t, i % 50 * 3 + 2, i / 50 * 3 + t + 2);
                Region::unite(acc, acc, dot);
            }
            if (acc.count == 0)
                ++wrong;
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

namespace {

TEST(RegionPool, NestedUsersAndALateRegion)
{
    // The pool counts its users: with two starts, the first exitPool leaves the nodes in place and
    // the second releases them.
    ASSERT_TRUE(Region::initPool());
    ASSERT_TRUE(Region::initPool());
    // Allocated on the heap so that it can be destroyed after the pool has gone, while it still
    // has a list of two nodes.
    auto* late = new Region();
    Region a(0, 0, 10, 10), b(20, 0, 30, 10);
    Region::unite(*late, a, b);
    EXPECT_EQ(late->count, 2);
    EXPECT_TRUE(Region::exitPool());
    EXPECT_EQ(Region::poolNodesInUse(), 2u); // still in use: one user left
    EXPECT_TRUE(Region::exitPool());
    EXPECT_EQ(Region::poolNodesInUse(), 0u);
    delete late; // its nodes went with the pool; nothing is freed twice
}

} // namespace
