#pragma once
// Sets of pixels made of rectangles (invalid areas, clipping).
//
// Representation: y-x bands. The area is cut into horizontal bands; a band is a
// run of nodes with equal top and bottom, ordered by left, that neither overlap
// nor touch; bands do not overlap vertically, and two vertically adjacent bands
// never have identical x spans (they are merged). Left and top are inside a
// rectangle, right and bottom are not.
//
// Forms: empty (no nodes, all-zero bounds); single rectangle (head == tail, at
// most one node, and the bounds are the area; a region made from one rectangle
// holds no node); banded (two or more nodes inside the bounds).
//
// Threads: a Region is not locked, one thread at a time uses a given region.
// Nodes come from one process-wide pool under its own lock, so different
// threads may build and free different regions at the same time. initPool and
// exitPool (main thread) bracket the use of regions; a node asked for before
// initPool sets the pool up on demand. A pool that cannot supply a node throws
// std::bad_alloc out of the operation.

#include <cstdint>

struct RegionRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    bool isEmpty() const { return left >= right || top >= bottom; }
};

struct RegionNode {
    RegionNode* prev;
    RegionNode* next;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

/// Result of Region::testRect.
enum RegionTest : int32_t {
    RegionTestInside = 0,
    RegionTestOutside = 1,
    RegionTestPartly = 2,
};

class Region {
public:
    Region() = default;
    /// The single-rectangle region (no node); an empty rectangle gives the empty region.
    Region(int32_t l, int32_t t, int32_t r, int32_t b);
    ~Region();
    Region(const Region& other);
    Region& operator=(const Region& other);
    Region(Region&& other) noexcept;
    Region& operator=(Region&& other) noexcept;

    /// destination = a ∪ b, a ∩ b, a − b. The destination may be a or b.
    static void unite(Region& destination, const Region& a, const Region& b);
    static void intersect(Region& destination, const Region& a, const Region& b);
    static void subtract(Region& destination, const Region& a, const Region& b);

    /// destination = this (reusing the destination's nodes).
    void copyTo(Region& destination) const;
    /// Moves the source's content here; the source becomes empty.
    void takeFrom(Region& source);
    /// Moves the region; an empty region stays as it is.
    void offset(int32_t dx, int32_t dy);
    /// 0 inside, 1 outside, 2 partly inside.
    int32_t testRect(const RegionRect& rect) const;
    /// Recomputes the bounds from the nodes (without nodes: empty bounds become all zero).
    void updateBounds();
    /// Frees all nodes; count and bounds are left as they are.
    void clear();
    /// Makes this the single-rectangle region of `rect` (the empty region when it is empty).
    void setRect(const RegionRect& rect);
    /// Makes this the empty region.
    void setEmpty();

    /// No nodes and an empty bounding rectangle.
    bool isEmpty() const { return head == nullptr && bounds().isEmpty(); }
    /// head == tail with non-empty bounds.
    bool isSingleRect() const { return head == tail && !bounds().isEmpty(); }
    RegionRect bounds() const { return RegionRect{left, top, right, bottom}; }

    /// Counts a user of the node pool; the first creates it (first block 8192 nodes).
    static bool initPool();
    /// Releases a user; the last one releases the pool. Returns true.
    static bool exitPool();
    /// Nodes handed out by the pool now (for tests).
    static uint64_t poolNodesInUse();

    RegionNode* head = nullptr;
    RegionNode* tail = nullptr;
    int32_t count = 0;
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

private:
    enum class BandOp { Unite, Intersect, Subtract };
    static void combine(
        Region& target, const Region& r1, const Region& r2, BandOp op, bool append1, bool append2);
    static void runOp(
        Region& destination, const Region& a, const Region& b, BandOp op, bool append1, bool append2);
    void appendNode(int32_t l, int32_t t, int32_t r, int32_t b);
    void appendBand(const RegionNode* band, const RegionNode* bandEnd, int32_t t, int32_t b);
    void uniteBand(const RegionNode* b1, const RegionNode* e1, const RegionNode* b2, const RegionNode* e2,
        int32_t t, int32_t b);
    void intersectBand(const RegionNode* b1, const RegionNode* e1, const RegionNode* b2, const RegionNode* e2,
        int32_t t, int32_t b);
    void subtractBand(const RegionNode* b1, const RegionNode* e1, const RegionNode* b2, const RegionNode* e2,
        int32_t t, int32_t b);
    RegionNode* coalesce(RegionNode* prevBand, RegionNode* curBand);
    void removeTail();
};
