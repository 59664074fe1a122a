/*
 * Keeps string-keyed values in a chained hash table and builds on it a set of callbacks looked up
 * by property name. The table doubles as it fills, which is why adding takes a pointer to the
 * table pointer. TPropertySet holds one table each for info, get and set; binding stores a
 * heap-allocated TPropertyBinding, and info(), get() and set() look it up and call through it. The
 * table frees its nodes but not the values, so the set deletes its bindings before it destroys a
 * table.
 */
#include "dsp/devices/PropertyTable.h"

#include <cstring>

#include "dsp/devices/DeviceTypes.h"

uint32_t propertyNameHash(const char* name)
{
    uint32_t h = 0;
    int shift = 0;
    for (const char* p = name; *p; ++p) {
        // The shift cycles through 0, 1, 2, 3, so the order of the letters matters: "ab" gives
        // 0x61 ^ (0x62 << 1) = 0xA5. A byte from 0x80 up is sign-extended and also flips the high
        // bits.
        h ^= uint32_t(int32_t(static_cast<signed char>(*p))) << shift;
        shift = (shift + 1) & 3;
    }
    return h;
}

bool propertyNameEqual(const char* a, const char* b)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    return std::strcmp(a, b) == 0;
}

TPropertyTable* createPropertyTable(uint32_t buckets, TPropertyHash hash, TPropertyEqual equal)
{
    // Rounds up to a power of two so that the mask can replace a modulo: 5 buckets become 8 with
    // mask 7, and 0 becomes 1.
    uint32_t n = 1;
    while (n < buckets)
        n <<= 1;
    auto* t = new TPropertyTable;
    t->buckets = new TPropertyNode*[n]();
    t->bucketCount = n;
    t->entries = 0;
    t->mask = n - 1;
    t->cursor = 0;
    t->hash = hash;
    t->equal = equal;
    return t;
}

void* findProperty(const TPropertyTable* table, const char* name)
{
    if (!table || !name)
        return nullptr;
    for (TPropertyNode* n = table->buckets[table->hash(name) & table->mask]; n; n = n->next)
        if (table->equal(n->name, name))
            return n->value;
    return nullptr;
}

static TPropertyNode* findNode(const TPropertyTable* table, const char* name)
{
    for (TPropertyNode* n = table->buckets[table->hash(name) & table->mask]; n; n = n->next)
        if (table->equal(n->name, name))
            return n;
    return nullptr;
}

void addProperty(TPropertyTable** tablePtr, const char* name, void* value)
{
    TPropertyTable* t = *tablePtr;
    if (TPropertyNode* existing = findNode(t, name)) {
        existing->value = value;
        return;
    }
    const uint32_t b = t->hash(name) & t->mask;
    // The node keeps the name pointer, not a copy of the text, so the string must stay valid as
    // long as the entry.
    t->buckets[b] = new TPropertyNode{t->buckets[b], name, value};
    ++t->entries;
    // Grows at three quarters full: 8 buckets give a limit of 6, so the sixth entry moves
    // everything to 16. The nodes are rebuilt, so node pointers held from before are dead.
    if (t->entries >= t->bucketCount * 75 / 100) {
        TPropertyTable* bigger = createPropertyTable(t->bucketCount * 2, t->hash, t->equal);
        for (TPropertyNode* n = nextProperty(t, nullptr); n; n = nextProperty(t, n))
            addProperty(&bigger, n->name, n->value);
        destroyPropertyTable(t);
        *tablePtr = bigger;
    }
}

void* removeProperty(TPropertyTable* table, const char* name)
{
    // link addresses the pointer that leads to the node, so the head of a chain and a later node
    // unlink the same way. The value goes back to the caller undeleted.
    TPropertyNode** link = &table->buckets[table->hash(name) & table->mask];
    for (; *link; link = &(*link)->next) {
        if (table->equal((*link)->name, name)) {
            TPropertyNode* dead = *link;
            void* value = dead->value;
            *link = dead->next;
            delete dead;
            --table->entries;
            return value;
        }
    }
    return nullptr;
}

// Null starts a walk, and a returned node leads to the one after it. The bucket position lives in
// table->cursor, so two walks of one table must not overlap, and the node passed in must still
// exist because its next is read.
TPropertyNode* nextProperty(TPropertyTable* table, TPropertyNode* node)
{
    uint32_t b = 0;
    if (node) {
        if (node->next)
            return node->next;
        b = table->cursor + 1;
    }
    for (; b < table->bucketCount; ++b) {
        if (table->buckets[b]) {
            table->cursor = b;
            return table->buckets[b];
        }
    }
    table->cursor = table->bucketCount;
    return nullptr;
}

void destroyPropertyTable(TPropertyTable* table)
{
    if (!table)
        return;
    for (uint32_t b = 0; b < table->bucketCount; ++b) {
        TPropertyNode* n = table->buckets[b];
        while (n) {
            TPropertyNode* next = n->next;
            delete n;
            n = next;
        }
    }
    delete[] table->buckets;
    delete table;
}

TPropertySet::TPropertySet()
    : info_(createPropertyTable())
    , get_(createPropertyTable())
    , set_(createPropertyTable())
{
}

void TPropertySet::freeValues(TPropertyTable* table)
{
    for (TPropertyNode* n = nextProperty(table, nullptr); n; n = nextProperty(table, n))
        delete static_cast<TPropertyBinding*>(n->value);
}

TPropertySet::~TPropertySet()
{
    for (TPropertyTable* t : {info_, get_, set_}) {
        freeValues(t);
        destroyPropertyTable(t);
    }
}

void TPropertySet::bind(TPropertyTable** table, const char* name, TPropertyBinding binding)
{
    // Rebinding overwrites the stored binding in place, so the old allocation is reused rather
    // than leaked.
    if (auto* old = static_cast<TPropertyBinding*>(findProperty(*table, name))) {
        *old = binding;
        return;
    }
    addProperty(table, name, new TPropertyBinding(binding));
}

void TPropertySet::bindInfo(const char* name, void* object, TPropertyInfoFn fn)
{
    bind(&info_, name, TPropertyBinding{object, fn, nullptr, nullptr});
}
void TPropertySet::bindGet(const char* name, void* object, TPropertyGetFn fn)
{
    bind(&get_, name, TPropertyBinding{object, nullptr, fn, nullptr});
}
void TPropertySet::bindSet(const char* name, void* object, TPropertySetFn fn)
{
    bind(&set_, name, TPropertyBinding{object, nullptr, nullptr, fn});
}

int TPropertySet::info(const char* name, uint32_t* size, uint32_t* flags) const
{
    auto* b = static_cast<TPropertyBinding*>(findProperty(info_, name));
    return b ? b->info(b->object, size, flags) : kDspUnknownProperty;
}
int TPropertySet::get(const char* name, void* data, uint32_t* size) const
{
    auto* b = static_cast<TPropertyBinding*>(findProperty(get_, name));
    return b ? b->get(b->object, data, size) : kDspUnknownProperty;
}
int TPropertySet::set(const char* name, const void* data, uint32_t size) const
{
    auto* b = static_cast<TPropertyBinding*>(findProperty(set_, name));
    return b ? b->set(b->object, data, size) : kDspUnknownProperty;
}
bool TPropertySet::hasInfo(const char* name) const
{
    return findProperty(info_, name) != nullptr;
}
