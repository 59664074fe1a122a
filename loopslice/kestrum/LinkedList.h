#pragma once
// CLinkedList: the library's owning doubly linked list. Every element lives by
// value in a node of its own; iteration runs from the head to the end. Lists
// of pointers do not delete what they point to: their owners do.

#include <cstddef>
#include <iterator>
#include <list>

namespace NSKestrum {

template <class T> class CLinkedList {
public:
    using iterator = typename std::list<T>::iterator;
    using const_iterator = typename std::list<T>::const_iterator;

    CLinkedList() = default;
    CLinkedList(const CLinkedList&) = default;
    CLinkedList& operator=(const CLinkedList&) = default;
    virtual ~CLinkedList() = default;

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    void pushBack(const T& value) { items_.push_back(value); }
    void pushFront(const T& value) { items_.push_front(value); }
    iterator insert(iterator before, const T& value) { return items_.insert(before, value); }
    iterator erase(iterator at) { return items_.erase(at); }
    void clear() { items_.clear(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    T& front() { return items_.front(); }
    T& back() { return items_.back(); }
    const T& front() const { return items_.front(); }
    const T& back() const { return items_.back(); }

    /// The element at index i (0-based), or end() when there is none.
    iterator at(std::size_t i)
    {
        if (i >= items_.size())
            return items_.end();
        return std::next(items_.begin(), static_cast<std::ptrdiff_t>(i));
    }
    const_iterator at(std::size_t i) const
    {
        if (i >= items_.size())
            return items_.end();
        return std::next(items_.begin(), static_cast<std::ptrdiff_t>(i));
    }

private:
    std::list<T> items_;
};

} // namespace NSKestrum
