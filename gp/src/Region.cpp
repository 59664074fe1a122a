/*
 * Represents an area made of rectangles and computes the union, intersection and difference of two
 * areas. A plain rectangle lives in the bounds alone; other areas add a linked list of nodes,
 * grouped in bands that share a top and a bottom, ordered downwards and then from left to right.
 * The set operations settle simple cases first; otherwise combine sweeps both lists and appends
 * result bands, and updateBounds then derives the bounds. Nodes come from a shared pool, and once
 * it is released regions just forget them.
 */
#include "gp/Region.h"

#include "gp/BlockPool.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace {

LockedBlockPool g_nodePool;
// Counts initPool calls not yet matched by exitPool. A pool that newNode set up on demand does not
// raise it.
int32_t g_poolUsers = 0;
std::mutex g_poolSetup;

void ensurePool()
{
    std::lock_guard<std::mutex> guard(g_poolSetup);
    if (!g_nodePool.isInitialised())
        g_nodePool.init(sizeof(RegionNode), 8192, 0, 0);
}

RegionNode* newNode()
{
    if (!g_nodePool.isInitialised())
        ensurePool();
    void* memory;
    {
        PoolLock lock(g_nodePool);
        memory = g_nodePool.allocate();
    }
    return static_cast<RegionNode*>(memory);
}

void freeNode(RegionNode* node)
{
    // After the pool's release its memory is gone with every node in it.
    if (!g_nodePool.isInitialised())
        return;
    PoolLock lock(g_nodePool);
    g_nodePool.free(node);
}

// Right and bottom edges lie outside a region, so regions that merely touch do not overlap: 0 to 5
// against 5 to 9 fails at 5 < 5.
bool overlaps(const Region& a, const Region& b)
{
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Shared edges count as contained. Just the bounds are compared, so the answer holds for the areas
// when outer is a single rectangle, which unite and intersect check first.
bool contains(const Region& outer, const Region& inner)
{
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right
        && outer.bottom >= inner.bottom;
}

// The first node with another top starts the next band. Null after the last band tells combine
// that a list has run out.
const RegionNode* bandEnd(const RegionNode* n)
{
    const int32_t t = n->top;
    const RegionNode* e = n->next;
    while (e && e->top == t)
        e = e->next;
    return e;
}

} // namespace

bool Region::initPool()
{
    if (g_poolUsers != 0) {
        ++g_poolUsers;
        return true;
    }
    ++g_poolUsers;
    std::lock_guard<std::mutex> guard(g_poolSetup);
    if (g_nodePool.isInitialised())
        return true;
    return g_nodePool.init(sizeof(RegionNode), 8192, 0, 0);
}

bool Region::exitPool()
{
    if (g_poolUsers > 0 && --g_poolUsers == 0) {
        std::lock_guard<std::mutex> guard(g_poolSetup);
        if (g_nodePool.isInitialised())
            g_nodePool.exit();
    }
    return true;
}

uint64_t Region::poolNodesInUse()
{
    if (!g_nodePool.isInitialised())
        return 0;
    PoolLock lock(g_nodePool);
    return g_nodePool.itemsInUse();
}

Region::Region(int32_t l, int32_t t, int32_t r, int32_t b)
{
    setRect(RegionRect{l, t, r, b});
}

Region::~Region()
{
    clear();
    count = 0;
}

Region::Region(const Region& other)
{
    other.copyTo(*this);
}

Region& Region::operator=(const Region& other)
{
    other.copyTo(*this);
    return *this;
}

Region::Region(Region&& other) noexcept
{
    takeFrom(other);
}

Region& Region::operator=(Region&& other) noexcept
{
    if (this != &other)
        takeFrom(other);
    return *this;
}

// Gives back the nodes but leaves count and bounds as they were; callers set these afterwards.
void Region::clear()
{
    if (!g_nodePool.isInitialised()) {
        // The pool was released with every node in it: only forget them.
        head = tail = nullptr;
        return;
    }
    RegionNode* n = head;
    while (n) {
        RegionNode* next = n->next;
        freeNode(n);
        n = next;
    }
    head = tail = nullptr;
}

void Region::setEmpty()
{
    clear();
    count = 0;
    left = top = right = bottom = 0;
}

void Region::setRect(const RegionRect& rect)
{
    clear();
    count = 0;
    if (rect.isEmpty()) {
        left = top = right = bottom = 0;
        return;
    }
    left = rect.left;
    top = rect.top;
    right = rect.right;
    bottom = rect.bottom;
}

// Adds at the end without sorting, so callers must deliver nodes band by band and from left to
// right. The bounds stay untouched until updateBounds runs.
void Region::appendNode(int32_t l, int32_t t, int32_t r, int32_t b)
{
    RegionNode* n = newNode();
    n->prev = tail;
    n->next = nullptr;
    n->left = l;
    n->top = t;
    n->right = r;
    n->bottom = b;
    if (tail)
        tail->next = n;
    else
        head = n;
    tail = n;
    ++count;
}

void Region::removeTail()
{
    RegionNode* n = tail;
    if (!n)
        return;
    tail = n->prev;
    if (tail)
        tail->next = nullptr;
    else
        head = nullptr;
    freeNode(n);
    --count;
}

// Overwrites the destination's existing nodes in place and allocates or frees just the difference
// in length. A single rectangle is copied through its bounds, so the copy has no nodes.
void Region::copyTo(Region& destination) const
{
    if (&destination == this)
        return;
    if (isSingleRect() || head == nullptr) {
        destination.clear();
        destination.count = 0;
        destination.left = left;
        destination.top = top;
        destination.right = right;
        destination.bottom = bottom;
        return;
    }
    RegionNode* d = destination.head;
    RegionNode* lastUsed = nullptr;
    for (const RegionNode* s = head; s; s = s->next) {
        if (d) {
            d->left = s->left;
            d->top = s->top;
            d->right = s->right;
            d->bottom = s->bottom;
            lastUsed = d;
            d = d->next;
        } else {
            destination.appendNode(s->left, s->top, s->right, s->bottom);
            lastUsed = destination.tail;
        }
    }
    // Free the destination's surplus nodes.
    while (destination.tail != lastUsed) {
        RegionNode* n = destination.tail;
        destination.tail = n->prev;
        if (destination.tail)
            destination.tail->next = nullptr;
        else
            destination.head = nullptr;
        freeNode(n);
    }
    // appendNode raised the count for added nodes while the loop above freed surplus ones without
    // lowering it, so the count is set outright here.
    destination.count = count;
    destination.left = left;
    destination.top = top;
    destination.right = right;
    destination.bottom = bottom;
}

// Hands the node list over without allocating. The source ends up empty with its pointers cleared,
// so its destructor cannot free nodes that now belong here.
void Region::takeFrom(Region& source)
{
    if (&source == this)
        return;
    if (source.isSingleRect() || source.head == nullptr) {
        clear();
        count = 0;
        left = source.left;
        top = source.top;
        right = source.right;
        bottom = source.bottom;
        source.clear();
        source.count = 0;
        source.left = source.top = source.right = source.bottom = 0;
        return;
    }
    clear();
    head = source.head;
    tail = source.tail;
    count = source.count;
    left = source.left;
    top = source.top;
    right = source.right;
    bottom = source.bottom;
    source.head = source.tail = nullptr;
    source.count = 0;
    source.left = source.top = source.right = source.bottom = 0;
}

void Region::offset(int32_t dx, int32_t dy)
{
    if (head == nullptr && bounds().isEmpty())
        return;
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
    for (RegionNode* n = head; n; n = n->next) {
        n->left += dx;
        n->right += dx;
        n->top += dy;
        n->bottom += dy;
    }
}

// Visits the whole list, since a lower band may reach further left or right than the first.
// Without nodes the bounds themselves are the area and stay, unless they are empty.
void Region::updateBounds()
{
    if (!head) {
        if (bounds().isEmpty())
            left = top = right = bottom = 0;
        return;
    }
    left = head->left;
    top = head->top;
    right = head->right;
    bottom = head->bottom;
    for (const RegionNode* n = head->next; n; n = n->next) {
        left = std::min(left, n->left);
        top = std::min(top, n->top);
        right = std::max(right, n->right);
        bottom = std::max(bottom, n->bottom);
    }
}

// Walks the bands with y as the top of the part of rect still to be examined; y moves down when a
// node reaches rect's right edge. With nodes (0,0,10,5) and (0,5,10,10), rect (2,2,8,8) takes y
// from 2 to 5 to 10, which is past 8, so the answer is inside.
int32_t Region::testRect(const RegionRect& rect) const
{
    if (bounds().isEmpty() || rect.isEmpty())
        return RegionTestOutside;
    if (!(left < rect.right && rect.left < right && top < rect.bottom && rect.top < bottom))
        return RegionTestOutside;
    if (isSingleRect()) {
        const bool within
            = rect.left >= left && rect.top >= top && rect.right <= right && rect.bottom <= bottom;
        return within ? RegionTestInside : RegionTestPartly;
    }
    bool partIn = false;
    bool partOut = false;
    int32_t y = rect.top;
    const int32_t x = rect.left;
    for (const RegionNode* n = head; n; n = n->next) {
        if (n->bottom <= y)
            continue;
        // A band starting below y leaves a gap, so part of rect is outside.
        if (n->top > y) {
            partOut = true;
            if (partIn || n->top >= rect.bottom)
                break;
            y = n->top;
        }
        if (n->right <= x)
            continue;
        if (n->left > x) {
            partOut = true;
            if (partIn)
                break;
        }
        if (n->left < rect.right) {
            partIn = true;
            if (partOut)
                break;
        }
        // A node that stops short of rect's right edge leaves uncovered space beside it, because
        // touching spans of a band are stored as one node. The search can then end.
        if (n->right >= rect.right) {
            y = n->bottom;
            if (y >= rect.bottom)
                break;
        } else {
            break;
        }
    }
    if (!partIn)
        return RegionTestOutside;
    return y < rect.bottom ? RegionTestPartly : RegionTestInside;
}

void Region::appendBand(const RegionNode* band, const RegionNode* end, int32_t t, int32_t b)
{
    for (const RegionNode* n = band; n != end; n = n->next)
        appendNode(n->left, t, n->right, b);
}

// Merges two bands into one from t to b by taking nodes from both in order of their left edge and
// growing a pending span. A new span starts only beyond spanRight, so touching ones are joined: 0
// to 5 and 5 to 9 give one node 0 to 9.
void Region::uniteBand(const RegionNode* r1, const RegionNode* e1, const RegionNode* r2, const RegionNode* e2,
    int32_t t, int32_t b)
{
    bool haveSpan = false;
    int32_t spanLeft = 0;
    int32_t spanRight = 0;
    auto take = [&](const RegionNode* n) {
        if (!haveSpan) {
            spanLeft = n->left;
            spanRight = n->right;
            haveSpan = true;
        } else if (n->left > spanRight) {
            appendNode(spanLeft, t, spanRight, b);
            spanLeft = n->left;
            spanRight = n->right;
        } else if (n->right > spanRight) {
            spanRight = n->right;
        }
    };
    while (r1 != e1 && r2 != e2) {
        // On equal lefts the rectangle of region 2 comes first.
        if (r2->left <= r1->left) {
            take(r2);
            r2 = r2->next;
        } else {
            take(r1);
            r1 = r1->next;
        }
    }
    for (; r1 != e1; r1 = r1->next)
        take(r1);
    for (; r2 != e2; r2 = r2->next)
        take(r2);
    if (haveSpan)
        appendNode(spanLeft, t, spanRight, b);
}

// Appends the overlap of the current pair of spans, then moves on in the list whose span ends
// first, or in both on a tie. Spans 0 to 10 against 2 to 4 and 6 to 12 give 2 to 4 and 6 to 10.
void Region::intersectBand(const RegionNode* r1, const RegionNode* e1, const RegionNode* r2,
    const RegionNode* e2, int32_t t, int32_t b)
{
    while (r1 != e1 && r2 != e2) {
        const int32_t l = std::max(r1->left, r2->left);
        const int32_t r = std::min(r1->right, r2->right);
        if (l < r)
            appendNode(l, t, r, b);
        const bool end1 = r1->right == r;
        const bool end2 = r2->right == r;
        if (end1)
            r1 = r1->next;
        if (end2)
            r2 = r2->next;
    }
}

// Appends what is left of the first band after cutting out the second. x1 is the left end of the
// part of m not yet decided. Cutting 2 to 4 and 8 to 12 from 0 to 10 appends 0 to 2, sets x1 to 4,
// appends 4 to 8, and x1 at 12 then ends m.
void Region::subtractBand(const RegionNode* m, const RegionNode* e1, const RegionNode* s,
    const RegionNode* e2, int32_t t, int32_t b)
{
    int32_t x1 = m->left;
    while (m != e1 && s != e2) {
        if (s->right <= x1) {
            s = s->next;
        } else if (s->left <= x1) {
            x1 = s->right;
            if (x1 >= m->right) {
                // s is kept here, because a span reaching past the end of m may also cut the next
                // one.
                m = m->next;
                if (m != e1)
                    x1 = m->left;
            } else {
                s = s->next;
            }
        } else if (s->left < m->right) {
            appendNode(x1, t, s->left, b);
            x1 = s->right;
            if (x1 >= m->right) {
                m = m->next;
                if (m != e1)
                    x1 = m->left;
            } else {
                s = s->next;
            }
        } else {
            if (x1 < m->right)
                appendNode(x1, t, m->right, b);
            m = m->next;
            if (m != e1)
                x1 = m->left;
        }
    }
    while (m != e1) {
        if (x1 < m->right)
            appendNode(x1, t, m->right, b);
        m = m->next;
        if (m != e1)
            x1 = m->left;
    }
}

// Joins the current band to the one above when they touch vertically and hold the same left and
// right edges: rows 0 to 5 and 5 to 9 become 0 to 9. Returns the band that the next one is to be
// compared with.
RegionNode* Region::coalesce(RegionNode* prevBand, RegionNode* curBand)
{
    if (prevBand == curBand || prevBand->bottom != curBand->top)
        return curBand;
    const RegionNode* p = prevBand;
    const RegionNode* c = curBand;
    while (p != curBand && c) {
        if (p->left != c->left || p->right != c->right)
            return curBand;
        p = p->next;
        c = c->next;
    }
    if (p != curBand || c != nullptr)
        return curBand;
    const int32_t newBottom = curBand->bottom;
    for (RegionNode* n = prevBand; n != curBand; n = n->next)
        n->bottom = newBottom;
    // The current band is the last one of the list: take its nodes off the tail.
    int32_t remove = 0;
    for (const RegionNode* n = curBand; n; n = n->next)
        ++remove;
    while (remove-- > 0)
        removeTail();
    return prevBand;
}

// Splits both regions into strips of rows. Strips covered by both go to the band function of op;
// those covered by one are kept when its append flag is set. With rows 0 to 10 in reg1 and 4 to 6
// in reg2, a union appends 0 to 4, merges 4 to 6 and leaves 6 to 10 to remainder. target must
// start empty and be neither input.
void Region::combine(
    Region& target, const Region& reg1, const Region& reg2, BandOp op, bool append1, bool append2)
{
    // A region without nodes takes part as a one-node band built from its bounds.
    RegionNode temp1{nullptr, nullptr, reg1.left, reg1.top, reg1.right, reg1.bottom};
    RegionNode temp2{nullptr, nullptr, reg2.left, reg2.top, reg2.right, reg2.bottom};
    const RegionNode* r1 = reg1.head ? reg1.head : &temp1;
    const RegionNode* r2 = reg2.head ? reg2.head : &temp2;
    // Bottom of the last strip handled, so a partly used band resumes there.
    int32_t ybot = std::min(r1->top, r2->top);
    RegionNode* prevBand = nullptr;

    // Tries to join the band just appended to the previous one. If the operation appended nothing,
    // firstAdded is null and prevBand stays as it is.
    auto afterAdd = [&](RegionNode* oldTail) {
        RegionNode* firstAdded = oldTail ? oldTail->next : target.head;
        if (!prevBand)
            prevBand = target.head;
        else if (firstAdded)
            prevBand = target.coalesce(prevBand, firstAdded);
    };
    auto runBand = [&](const RegionNode* b1, const RegionNode* e1, const RegionNode* b2, const RegionNode* e2,
                       int32_t t, int32_t b) {
        switch (op) {
        case BandOp::Unite:
            target.uniteBand(b1, e1, b2, e2, t, b);
            break;
        case BandOp::Intersect:
            target.intersectBand(b1, e1, b2, e2, t, b);
            break;
        case BandOp::Subtract:
            target.subtractBand(b1, e1, b2, e2, t, b);
            break;
        }
    };

    for (;;) {
        const RegionNode* r1End = bandEnd(r1);
        const RegionNode* r2End = bandEnd(r2);
        int32_t ytop;
        if (r1->top < r2->top) {
            if (append1) {
                const int32_t t = std::max(r1->top, ybot);
                const int32_t b = std::min(r1->bottom, r2->top);
                if (t != b) {
                    RegionNode* oldTail = target.tail;
                    target.appendBand(r1, r1End, t, b);
                    afterAdd(oldTail);
                }
            }
            ytop = r2->top;
        } else if (r2->top < r1->top) {
            if (append2) {
                const int32_t t = std::max(r2->top, ybot);
                const int32_t b = std::min(r2->bottom, r1->top);
                if (t != b) {
                    RegionNode* oldTail = target.tail;
                    target.appendBand(r2, r2End, t, b);
                    afterAdd(oldTail);
                }
            }
            ytop = r1->top;
        } else {
            ytop = r1->top;
        }
        ybot = std::min(r1->bottom, r2->bottom);
        if (ytop < ybot) {
            RegionNode* oldTail = target.tail;
            runBand(r1, r1End, r2, r2End, ytop, ybot);
            afterAdd(oldTail);
        }
        // A band is left only when its bottom was reached; the other one is used again in the next
        // round.
        if (r1->bottom == ybot)
            r1 = r1End;
        if (r2->bottom == ybot)
            r2 = r2End;
        if (!r1 || !r2)
            break;
    }

    // The first band may already be used down to ybot, so just its rest is added; the bands below
    // it are copied unchanged.
    auto remainder = [&](const RegionNode* r) {
        const RegionNode* rEnd = bandEnd(r);
        const int32_t t = std::max(r->top, ybot);
        if (t < r->bottom) {
            RegionNode* oldTail = target.tail;
            target.appendBand(r, rEnd, t, r->bottom);
            afterAdd(oldTail);
        }
        for (const RegionNode* n = rEnd; n; n = n->next)
            target.appendNode(n->left, n->top, n->right, n->bottom);
    };
    if (r1 && !r2 && append1)
        remainder(r1);
    else if (r2 && !r1 && append2)
        remainder(r2);
}

// Emptying a destination that is also an input would free nodes that combine still has to read, so
// in that case the result is built in a temporary and handed over.
void Region::runOp(
    Region& destination, const Region& a, const Region& b, BandOp op, bool append1, bool append2)
{
    if (&destination == &a || &destination == &b) {
        Region temp;
        combine(temp, a, b, op, append1, append2);
        temp.updateBounds();
        // Move the result as it is, so that a one-node result stays one node
        // whichever region it is written to.
        destination.setEmpty();
        destination.head = temp.head;
        destination.tail = temp.tail;
        destination.count = temp.count;
        destination.left = temp.left;
        destination.top = temp.top;
        destination.right = temp.right;
        destination.bottom = temp.bottom;
        // The nodes now belong to destination, so temp must not free them.
        temp.head = temp.tail = nullptr;
        temp.count = 0;
        return;
    }
    destination.setEmpty();
    combine(destination, a, b, op, append1, append2);
    destination.updateBounds();
}

// Copies one operand where the other adds nothing: it is the same region, empty, or inside a
// single rectangle. Otherwise both append flags are set, since rows held by either region belong
// to the union.
void Region::unite(Region& destination, const Region& a, const Region& b)
{
    if (&a == &b || b.isEmpty()) {
        a.copyTo(destination);
        return;
    }
    if (a.isEmpty()) {
        b.copyTo(destination);
        return;
    }
    if (a.isSingleRect() && contains(a, b)) {
        a.copyTo(destination);
        return;
    }
    if (b.isSingleRect() && contains(b, a)) {
        b.copyTo(destination);
        return;
    }
    runOp(destination, a, b, BandOp::Unite, true, true);
}

// Two single rectangles are intersected directly from their edges. In the general case both append
// flags are off, because rows held by one region alone are not in the result.
void Region::intersect(Region& destination, const Region& a, const Region& b)
{
    if (a.isEmpty() || b.isEmpty() || a.bounds().isEmpty() || b.bounds().isEmpty() || !overlaps(a, b)) {
        destination.setEmpty();
        return;
    }
    if (&a == &b) {
        a.copyTo(destination);
        return;
    }
    if (a.isSingleRect() && b.isSingleRect()) {
        const RegionRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
        destination.setRect(r);
        return;
    }
    if (a.isSingleRect() && contains(a, b)) {
        b.copyTo(destination);
        return;
    }
    if (b.isSingleRect() && contains(b, a)) {
        a.copyTo(destination);
        return;
    }
    runOp(destination, a, b, BandOp::Intersect, false, false);
}

// Without overlapping bounds nothing can be cut, so a is copied. Otherwise rows that a alone
// covers are kept and rows that b alone covers are dropped.
void Region::subtract(Region& destination, const Region& a, const Region& b)
{
    if (!a.isEmpty() && !b.isEmpty() && !a.bounds().isEmpty() && !b.bounds().isEmpty() && overlaps(a, b)) {
        runOp(destination, a, b, BandOp::Subtract, true, false);
        return;
    }
    a.copyTo(destination);
}
