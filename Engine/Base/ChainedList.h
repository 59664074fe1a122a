// ChainedList: the engine's owning singly linked list.
//
// The owner embeds the head node by value. Every chain ends in an empty
// terminator node (item null, next null); an empty list is a head whose item
// and next are both null, so the number of items is the number of nodes minus
// one. Items are owned: destroying the list destroys every item in list order
// (through Deleter) and every node behind the head.
//
//   ChainedList<String> names;
//   names.append(new String("kick.wav"));
//   for (String* s : names) ...
//   ChainedList<String>::sort(names, compareNames, nullptr);
//
// Raw records allocated with std::malloc use ChainedListFree as the deleter.
// A list is used by its owner's thread only; it holds no lock.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace zorvik {

/// Deleter for plain records that were allocated with std::malloc.
struct ChainedListFree {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <typename T, typename Deleter = std::default_delete<T>> class ChainedList {
public:
    struct Node {
        T* item = nullptr;
        Node* next = nullptr;
    };

    /// Comparison of two items with the caller's data; the sort orders the
    /// items so that compare(a, b) <= 0 for every a before b.
    using Compare = int (*)(const T* a, const T* b, void* user);

    ChainedList() = default;
    ChainedList(const ChainedList&) = delete;
    ChainedList& operator=(const ChainedList&) = delete;
    ~ChainedList() { clear(); }

    /// Stores the item (taking ownership) in the terminator node and attaches
    /// a new empty terminator behind it.
    void append(T* item)
    {
        std::unique_ptr<Node> terminator(new Node);
        Node* n = &m_head;
        while (n->next)
            n = n->next;
        n->item = item;
        n->next = terminator.release();
    }

    /// Destroys every item in list order and every node behind the head
    /// (iteratively, so long lists cannot exhaust the stack).
    void clear() noexcept
    {
        Node* n = &m_head;
        while (n) {
            T* item = n->item;
            n->item = nullptr;
            if (item)
                Deleter()(item);
            Node* next = n->next;
            n->next = nullptr;
            if (n != &m_head)
                delete n;
            n = next;
        }
    }

    std::size_t count() const noexcept
    {
        std::size_t c = 0;
        for (const Node* n = &m_head; n->next; n = n->next)
            ++c;
        return c;
    }
    bool isEmpty() const noexcept { return m_head.next == nullptr; }

    /// Item i, or null when there is none.
    T* itemAt(std::size_t i) const noexcept
    {
        const Node* n = &m_head;
        for (; n->next && i > 0; n = n->next)
            --i;
        return n->next ? n->item : nullptr;
    }

    Node& head() noexcept { return m_head; }
    const Node& head() const noexcept { return m_head; }

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T*;
        using difference_type = std::ptrdiff_t;
        using pointer = T**;
        using reference = T*;
        explicit iterator(const Node* n)
            : m_node(n)
        {
        }
        T* operator*() const { return m_node->item; }
        iterator& operator++()
        {
            m_node = m_node->next;
            return *this;
        }
        bool operator==(const iterator& o) const { return at() == o.at(); }
        bool operator!=(const iterator& o) const { return !(*this == o); }

    private:
        // The terminator node and "past the end" compare equal.
        const Node* at() const { return m_node && m_node->next ? m_node : nullptr; }
        const Node* m_node;
    };
    iterator begin() const { return iterator(&m_head); }
    iterator end() const { return iterator(nullptr); }

    /// Sorts the items in place (the nodes stay, their items are exchanged).
    /// Quicksort with a median-of-three pivot and insertion sort for ranges of
    /// up to seven items; not stable.
    static void sort(ChainedList& list, Compare compare, void* user)
    {
        std::vector<Node*> nodes;
        for (Node* n = &list.m_head; n->next; n = n->next)
            nodes.push_back(n);
        if (nodes.size() < 2 || !compare)
            return;
        sortRange(nodes, 0, nodes.size() - 1, compare, user);
    }

private:
    static int cmp(const std::vector<Node*>& v, std::size_t a, std::size_t b, Compare c, void* u)
    {
        return c(v[a]->item, v[b]->item, u);
    }
    static void exchange(std::vector<Node*>& v, std::size_t a, std::size_t b)
    {
        std::swap(v[a]->item, v[b]->item);
    }

    static void sortRange(std::vector<Node*>& v, std::size_t lo, std::size_t hi, Compare c, void* u)
    {
        while (hi > lo) {
            if (hi - lo < 7) {
                for (std::size_t i = lo + 1; i <= hi; ++i)
                    for (std::size_t j = i; j > lo && cmp(v, j - 1, j, c, u) > 0; --j)
                        exchange(v, j - 1, j);
                return;
            }
            const std::size_t mid = lo + (hi - lo) / 2;
            // Median of three to the middle, then to lo as the pivot.
            if (cmp(v, mid, lo, c, u) < 0)
                exchange(v, mid, lo);
            if (cmp(v, hi, lo, c, u) < 0)
                exchange(v, hi, lo);
            if (cmp(v, hi, mid, c, u) < 0)
                exchange(v, hi, mid);
            exchange(v, lo, mid);
            std::size_t i = lo, j = hi + 1;
            for (;;) {
                do {
                    ++i;
                } while (i <= hi && cmp(v, i, lo, c, u) < 0);
                do {
                    --j;
                } while (j > lo && cmp(v, j, lo, c, u) > 0);
                if (i >= j)
                    break;
                exchange(v, i, j);
            }
            exchange(v, lo, j);
            // Recurse into the smaller side, loop on the larger one.
            if (j - lo < hi - j) {
                if (j > lo)
                    sortRange(v, lo, j - 1, c, u);
                lo = j + 1;
            } else {
                if (j < hi)
                    sortRange(v, j + 1, hi, c, u);
                if (j == 0)
                    return;
                hi = j - 1;
            }
        }
    }

    Node m_head;
};

} // namespace zorvik
