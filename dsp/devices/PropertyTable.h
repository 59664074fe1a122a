#pragma once
// Property tables: chained hash tables from a property name to a binding.
//
// Names are not copied (callers pass string literals). The table starts with
// 32 buckets and doubles when the entry count reaches 75 % of the buckets;
// the owner's table pointer is replaced then, so insertion takes its address.
// Binding a name that is bound already replaces the value in place, so a
// rebound name answers its latest binding also after the table has grown.
// Main thread only.
#include <cstdint>
#include <cstring>

struct TPropertyNode {
    TPropertyNode* next;
    const char* name;
    void* value;
};

using TPropertyHash = uint32_t (*)(const char* name);
using TPropertyEqual = bool (*)(const char* a, const char* b);

struct TPropertyTable {
    TPropertyNode** buckets;
    uint32_t bucketCount;
    uint32_t entries;
    uint32_t mask;
    uint32_t cursor;
    TPropertyHash hash;
    TPropertyEqual equal;
};

uint32_t propertyNameHash(const char* name);
bool propertyNameEqual(const char* a, const char* b);

TPropertyTable* createPropertyTable(
    uint32_t buckets = 32, TPropertyHash hash = propertyNameHash, TPropertyEqual equal = propertyNameEqual);
// Frees the nodes and the table, not the values.
void destroyPropertyTable(TPropertyTable* table);
// Binds name to value (replacing an existing binding); may grow *table.
void addProperty(TPropertyTable** table, const char* name, void* value);
void* findProperty(const TPropertyTable* table, const char* name);
// Removes the binding; returns its value or null.
void* removeProperty(TPropertyTable* table, const char* name);
// Iteration: next(table, null) gives the first node; one iteration per table at a time.
TPropertyNode* nextProperty(TPropertyTable* table, TPropertyNode* node);

// Values at byte offsets of a property's data buffer (native byte order, any
// alignment). The caller has checked the buffer's size.
template <class T> void propertyPut(void* data, uint32_t offset, T v)
{
    std::memcpy(static_cast<uint8_t*>(data) + offset, &v, sizeof v);
}
template <class T> T propertyTake(const void* data, uint32_t offset)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(data) + offset, sizeof v);
    return v;
}

// The value a device or the manager stores: an object and one accessor.
using TPropertyInfoFn = int (*)(void* object, uint32_t* size, uint32_t* flags);
using TPropertyGetFn = int (*)(void* object, void* data, uint32_t* size);
using TPropertySetFn = int (*)(void* object, const void* data, uint32_t size);

struct TPropertyBinding {
    void* object = nullptr;
    TPropertyInfoFn info = nullptr;
    TPropertyGetFn get = nullptr;
    TPropertySetFn set = nullptr;
};

// A device's three tables (info, get, set) with owned bindings.
class TPropertySet {
public:
    TPropertySet();
    ~TPropertySet();
    TPropertySet(const TPropertySet&) = delete;
    TPropertySet& operator=(const TPropertySet&) = delete;

    void bindInfo(const char* name, void* object, TPropertyInfoFn fn);
    void bindGet(const char* name, void* object, TPropertyGetFn fn);
    void bindSet(const char* name, void* object, TPropertySetFn fn);

    // -9367 when the name has no accessor of that kind.
    int info(const char* name, uint32_t* size, uint32_t* flags) const;
    int get(const char* name, void* data, uint32_t* size) const;
    int set(const char* name, const void* data, uint32_t size) const;
    bool hasInfo(const char* name) const;

private:
    static void freeValues(TPropertyTable* table);
    void bind(TPropertyTable** table, const char* name, TPropertyBinding binding);
    TPropertyTable* info_;
    TPropertyTable* get_;
    TPropertyTable* set_;
};
