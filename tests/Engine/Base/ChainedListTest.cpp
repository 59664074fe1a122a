/*
 * Checks a singly linked list that owns its items: order of destruction, access by index,
 * iteration, a choice of deleter, and sorting. The chain ends in a node without an item, which is
 * why the walks over nodes stop where next is null. Destruction is observed through global
 * counters that each test resets before it builds its list.
 */
#include "Engine/Base/ChainedList.h"
#include "Engine/Base/String.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

using namespace zorvik;

namespace {

int g_destroyed = 0;
std::vector<int> g_order;

// Records each destruction in the two globals, in the order in which it happens.
struct Tracked {
    explicit Tracked(int v)
        : value(v)
    {
    }
    ~Tracked()
    {
        ++g_destroyed;
        g_order.push_back(value);
    }
    int value;
};

// Compares without subtracting, so large values cannot overflow. The optional user pointer is a
// call counter, which shows that sort() passes it through.
int byValue(const Tracked* a, const Tracked* b, void* user)
{
    if (user)
        ++*static_cast<int*>(user);
    return a->value < b->value ? -1 : a->value > b->value ? 1 : 0;
}

} // namespace

TEST(ChainedList, DestroysItemsInListOrder)
{
    g_destroyed = 0;
    g_order.clear();
    {
        ChainedList<Tracked> list;
        list.append(new Tracked(1));
        list.append(new Tracked(2));
        list.append(new Tracked(3));
        EXPECT_EQ(list.count(), 3u);
        EXPECT_EQ(list.itemAt(2)->value, 3);
        // An index just past the last item answers null.
        EXPECT_EQ(list.itemAt(3), nullptr);
    }
    EXPECT_EQ(g_destroyed, 3);
    EXPECT_EQ(g_order, (std::vector<int>{1, 2, 3}));

    g_destroyed = 0;
    {
        ChainedList<Tracked> empty;
        EXPECT_TRUE(empty.isEmpty());
    }
    EXPECT_EQ(g_destroyed, 0);
}

TEST(ChainedList, IteratesAndHoldsPlainRecords)
{
    ChainedList<String> names;
    names.append(new String("a"));
    names.append(new String("b"));
    std::string joined;
    for (String* s : names)
        joined += s->c_str();
    EXPECT_EQ(joined, "ab");

    // Memory from malloc must go back through free, so this list replaces the default deleter.
    ChainedList<int, ChainedListFree> raw;
    int* p = static_cast<int*>(std::malloc(sizeof(int)));
    *p = 7;
    raw.append(p);
    EXPECT_EQ(*raw.itemAt(0), 7);
    raw.clear();
    EXPECT_TRUE(raw.isEmpty());
}

TEST(ChainedList, SortOrdersEveryLength)
{
    std::mt19937 rng(7);
    for (int n : {0, 1, 2, 3, 7, 8, 9, 50, 1000}) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            ChainedList<Tracked> list;
            std::vector<int> values;
            for (int i = 0; i < n; ++i) {
                // The four patterns are random values with duplicates, already sorted, reversed,
                // and all equal.
                int v = pattern == 0 ? static_cast<int>(rng() % 100)
                    : pattern == 1   ? i
                    : pattern == 2   ? n - i
                                     : 5;
                values.push_back(v);
                list.append(new Tracked(v));
            }
            std::vector<Tracked*> nodesBefore;
            // The addresses are only compared, never read through, so the cast to Tracked serves
            // just to store them.
            for (auto* node = &list.head(); node->next; node = node->next)
                nodesBefore.push_back(reinterpret_cast<Tracked*>(node));
            int calls = 0;
            ChainedList<Tracked>::sort(list, byValue, &calls);
            std::sort(values.begin(), values.end());
            std::vector<int> got;
            for (Tracked* t : list)
                got.push_back(t->value);
            EXPECT_EQ(got, values) << "n=" << n << " pattern=" << pattern;
            if (n < 2) {
                EXPECT_EQ(calls, 0) << "a list of one item is left alone";
            }
            std::vector<Tracked*> nodesAfter;
            for (auto* node = &list.head(); node->next; node = node->next)
                nodesAfter.push_back(reinterpret_cast<Tracked*>(node));
            // Sorting exchanges the item pointers between nodes, so a pointer to a node stays
            // valid but may afterwards lead to another item.
            EXPECT_EQ(nodesAfter, nodesBefore) << "the nodes stay, only items move";
        }
    }
}

TEST(ChainedList, LongListDestroysWithoutDeepRecursion)
{
    g_destroyed = 0;
    g_order.clear();
    {
        ChainedList<Tracked> list;
        auto* tail = &list.head();
        // Appending walks the chain; build 200000 nodes directly at the tail.
        for (int i = 0; i < 200000; ++i) {
            tail->item = new Tracked(i);
            // Keeps the rule that the last node is empty: the item goes into the current end node
            // and a new empty one is linked behind it. One recursive call per node would need
            // 200000 stack frames on destruction.
            tail->next = new ChainedList<Tracked>::Node;
            tail = tail->next;
        }
    }
    EXPECT_EQ(g_destroyed, 200000);
}
