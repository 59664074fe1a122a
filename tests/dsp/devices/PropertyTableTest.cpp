#include "dsp/devices/PropertyTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(PropertyTable, HashAndEquality)
{
    EXPECT_EQ(propertyNameHash(""), 0u);
    // 'A' (0x41) << 0 ^ 'B' (0x42) << 1
    EXPECT_EQ(propertyNameHash("AB"), 0x41u ^ (0x42u << 1));
    // bytes above 0x7F are widened as signed chars
    EXPECT_EQ(propertyNameHash("\xff"), 0xFFFFFFFFu);
    const char* a = "Latency";
    EXPECT_TRUE(propertyNameEqual(a, a));
    EXPECT_TRUE(propertyNameEqual("Latency", std::string("Latency").c_str()));
    EXPECT_FALSE(propertyNameEqual("Latency", "latency"));
    EXPECT_FALSE(propertyNameEqual(nullptr, "x"));
}

// Growth at the 24th entry keeps every name reachable, and a name bound again
// answers its latest value also after the table has grown (re-insertion in
// iteration order used to resurrect the older binding).
TEST(PropertyTable, GrowthKeepsNamesAndRebindingWins)
{
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < 60; ++i)
        names.push_back("Prop" + std::to_string(i));
    TPropertyTable* t = createPropertyTable();
    int values[60], later = 0;
    addProperty(&t, names[5].c_str(), &values[5]);
    addProperty(&t, names[5].c_str(), &later); // rebind before growth
    for (int i = 0; i < 60; ++i) {
        if (i != 5)
            addProperty(&t, names[size_t(i)].c_str(), &values[i]);
        if (t->entries == 23) {
            EXPECT_EQ(t->bucketCount, 32u);
        }
        if (t->entries == 24) {
            EXPECT_EQ(t->bucketCount, 64u); // the 24th entry grew it
        }
    }
    EXPECT_EQ(t->bucketCount, 128u); // and again at its 48th
    EXPECT_EQ(t->entries, 60u);
    EXPECT_EQ(findProperty(t, "Prop5"), &later);
    for (int i = 0; i < 60; ++i) {
        if (i != 5) {
            EXPECT_EQ(findProperty(t, names[size_t(i)].c_str()), &values[i]) << i;
        }
    }
    EXPECT_EQ(findProperty(t, ""), nullptr);
    int empty = 0;
    addProperty(&t, "", &empty);
    EXPECT_EQ(findProperty(t, ""), &empty);
    EXPECT_EQ(removeProperty(t, "Prop7"), &values[7]);
    EXPECT_EQ(findProperty(t, "Prop7"), nullptr);
    int seen = 0;
    for (TPropertyNode* n = nextProperty(t, nullptr); n; n = nextProperty(t, n))
        ++seen;
    EXPECT_EQ(seen, 60);
    destroyPropertyTable(t);
}
