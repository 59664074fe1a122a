// What the patch grammar hands on: value lists, module elements and the
// structural begin/end actions, as one interface that the element handlers
// implement (the engine's instruments, groups and zones; the kit importer).
#pragma once

#include "Engine/Core/PatchValues.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik {

/// One `V` line: name and value, entities decoded; numbers stay text.
using ValuePair = ValuePairNode;

/// The `V` lines of one element in document order. Cleared, a list keeps its
/// pairs' storage, so a list used for element after element copies each
/// line's texts without allocating once it has grown.
class ValueList {
public:
    ValueList() = default;
    ValueList(const ValueList&) = default;
    ValueList& operator=(const ValueList&) = default;
    ValueList(ValueList&& other) noexcept
        : m_pairs(std::move(other.m_pairs))
        , m_size(std::exchange(other.m_size, 0))
    {
    }
    ValueList& operator=(ValueList&& other) noexcept
    {
        m_pairs = std::move(other.m_pairs);
        m_size = std::exchange(other.m_size, 0);
        other.m_pairs.clear();
        return *this;
    }

    void append(ValuePair pair)
    {
        if (m_size < m_pairs.size())
            m_pairs[m_size] = std::move(pair);
        else
            m_pairs.push_back(std::move(pair));
        ++m_size;
    }
    void append(std::string_view name, std::string_view value)
    {
        if (m_size >= m_pairs.size()) {
            appendNew(name, value);
            return;
        }
        // A reused slot mostly holds the same texts already: the element
        // before had the same lines in the same order. The copying is a
        // call of its own, so this path saves no registers.
        ValuePair& pair = m_pairs[m_size++];
        if (!sameText(pair.name, name) || !sameText(pair.value, value))
            replacePair(pair, name, value);
    }
    /// Moves every pair of other, in order, to the end of this list; other
    /// is left empty, its storage holding texts this list held before.
    void join(ValueList&& other);
    /// The last value of that name (a later value wins), or null.
    const std::string* find(std::string_view name) const;

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const ValuePair& operator[](std::size_t i) const { return m_pairs[i]; }
    /// The pairs as the element readers take them.
    ValuePairList pairs() const { return ValuePairList(m_pairs.data(), m_size); }
    auto begin() const { return m_pairs.begin(); }
    auto end() const { return m_pairs.begin() + static_cast<std::ptrdiff_t>(m_size); }
    void clear() { m_size = 0; }

private:
    [[gnu::noinline]] void appendNew(std::string_view name, std::string_view value)
    {
        m_pairs.push_back({std::string(name), std::string(value)});
        ++m_size;
    }
    [[gnu::noinline]] static void replacePair(ValuePair& pair, std::string_view name, std::string_view value)
    {
        if (!sameText(pair.name, name))
            replaceText(pair.name, name);
        if (!sameText(pair.value, value))
            replaceText(pair.value, value);
    }
    /// Whether s holds text already (without a call: the texts are mostly
    /// a few bytes long).
    [[gnu::always_inline]] static bool sameText(const std::string& s, std::string_view text)
    {
        return text.size() == s.size() && sameBytes(s.data(), text.data(), text.size());
    }
    /// Makes s hold text, which differs from it: a text no longer than the
    /// one held is copied over it in place.
    static void replaceText(std::string& s, std::string_view text)
    {
        const std::size_t n = text.size();
        const auto at = reinterpret_cast<std::uintptr_t>(text.data());
        const auto held = reinterpret_cast<std::uintptr_t>(s.data());
        const bool inside = at >= held && at <= held + s.size(); // a view into s itself
        if (inside) {
            s.assign(text.data(), n); // the general replacement, which allows that
        } else if (n <= s.size()) {
            copyBytes(s.data(), text.data(), n);
            s.erase(n);
        } else {
            s.clear();
            s.append(text);
        }
    }
    static std::uint64_t load8(const char* p)
    {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    static std::uint32_t load4(const char* p)
    {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    // Whole words, the last one overlapping the one before (n of 1 to 3:
    // first, middle and last byte).
    static bool sameBytes(const char* a, const char* b, std::size_t n)
    {
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 < n; i += 8)
                if (load8(a + i) != load8(b + i))
                    return false;
            return load8(a + n - 8) == load8(b + n - 8);
        }
        if (n >= 4)
            return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
        return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
    }
    static void copyBytes(char* to, const char* from, std::size_t n)
    {
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 < n; i += 8)
                std::memcpy(to + i, from + i, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n > 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    }

    std::vector<ValuePair> m_pairs; ///< the first m_size are the list
    std::size_t m_size = 0;
};

/// The level under which a module element is handed on.
enum class ElementLevel : int { Group = 0, Zone = 1, Instrument = 2, Bank = 3, Preset = 4, Automation = 5 };

/// The tag of a module element (the element readers select by it).
enum class ModuleTag : int {
    Parameters = 0,
    SendLevels = 1,
    Sample = 2,
    Loop = 3,
    PlayPosOffset = 4,
    LoopOffset = 5,
    Filter = 6,
    Grain = 7,
    StartCriteria = 8,
    FXCompressor = 9,
    FXInverter = 10,
    FXLoFi = 11,
    FXShaper = 12,
    FXStereo = 13,
    FXDistortion = 14,
    FXFilter = 15,
    FXDelay = 16,
    FXChorus = 17,
    FXFlanger = 18,
    FXPhaser = 19,
    FXReverb = 20,
    IntMod = 21,
    ExtMod = 22,
    StatMod = 23,
    VoiceGroup = 24,
    ModTable = 25,
};

/// One finished module element.
struct PatchModuleElement {
    ElementLevel level;
    ModuleTag tag;
    /// The element's keyword code (PatchKeyword), e.g. FXFilter or VmSS_IntMod.
    int element;
    /// Attribute texts in document order, as pushed by the grammar: the
    /// element's own (index, version ...), for VmSS_IntMod followed by the
    /// modulator's name, type and version, for FXFilter followed by the inner
    /// Filter's version ("0.0" when it has none).
    const std::vector<std::string>& attributes;
    /// Null for the empty pair and the short form.
    const ValueList* values;
};

/// The actions the grammar calls, through the load context, once a file has
/// passed the checking pass. Every default does nothing.
class PatchElementHandler {
public:
    virtual ~PatchElementHandler() = default;

    virtual void beginBank(std::string_view /*name*/, std::uint16_t /*version*/) { }
    virtual void endBank() { }
    virtual void beginProgram(std::int32_t /*index*/, std::string_view /*name*/, std::uint16_t /*version*/) {
    }
    /// Also called after Cancel (the handler then frees what it began).
    virtual void endProgram() { }
    virtual void beginGroup(std::int32_t /*index*/, std::string_view /*name*/, std::uint16_t /*version*/) { }
    virtual void endGroup() { }
    virtual void beginZone(std::int32_t /*index*/, std::int32_t /*groupIdx*/, std::uint16_t /*version*/) { }
    virtual void endZone() { }
    virtual void beginPreset(std::uint16_t /*version*/) { }
    virtual void endPreset() { }
    virtual void moduleElement(const PatchModuleElement& /*element*/) { }

    // Drum kit documents.
    virtual void beginKit(
        std::string_view /*name*/, bool /*hasVolume*/, std::string_view /*volume*/, std::uint16_t /*version*/)
    {
    }
    /// Also called after Cancel (the handler then frees what it began).
    virtual void endKit() { }
    /// The slot's attributes as pairs in document order (a name may repeat).
    virtual void beginKitSlot(std::int32_t /*index*/, const ValueList& /*attributes*/) { }
    virtual void endKitSlot() { }
    virtual void kitSample(std::string_view /*file*/, std::string_view /*lowVelo*/,
        std::string_view /*highVelo*/, std::string_view /*layerVolume*/)
    {
    }
};

} // namespace zorvik
