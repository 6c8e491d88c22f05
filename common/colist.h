// Doubly linked list of untyped item pointers whose iterators stay usable when
// the node they stand on is removed. The list owns its nodes, never its items.
#pragma once

#include <cstdint>

#include "cohash.h"

class OsiListIter;

class OsiList {
public:
    OsiList();
    OsiList(const OsiList&) = delete;
    OsiList& operator=(const OsiList&) = delete;
    // Deletes every node (not the items); iterators still on the list are
    // detached and answer null from then on.
    virtual ~OsiList();

    // Null items are refused (false, nothing changes).
    bool insert(void* item);
    bool insert(OsiListNode* before, void* item);
    bool append(void* item);

    // Removal moves the iterators parked on the node, then deletes it.
    void* remove(OsiListNode* node);
    void* removeFirst();
    void* removeLast();
    bool remove(void* item);
    void removeAll();
    void notifyRemoved(OsiListNode* node) const;

    using Compare = int (*)(const void* a, const void* b);
    using Duplicate = void (*)(void* item);
    // Insertion sort by `compare`; of items that compare equal the first stays
    // and every later one is handed to `duplicate` (when given) and dropped.
    void sort(Compare compare, Duplicate duplicate);

    using ForAll = bool (*)(void* item, void* user);
    // Calls `callback` for each item from the front until it answers true, and
    // answers that item. The callback may remove items.
    void* forAllDo(ForAll callback, void* user) const;

    int32_t count() const { return count_; }
    OsiListNode* firstNode() const { return sentinel_.next(); }
    OsiListNode* lastNode() const { return sentinel_.previous(); }
    const OsiListNode* sentinel() const { return &sentinel_; }

private:
    friend class OsiListIter;
    mutable OsiListNode sentinel_;
    int32_t count_ = 0;
};

// Iterator over one list. Walking off either end lands on the list's sentinel
// (item null); one more step reaches the other end again.
class OsiListIter {
public:
    explicit OsiListIter(OsiList& list);
    explicit OsiListIter(const OsiList& list);
    OsiListIter(const OsiListIter& other);
    OsiListIter& operator=(const OsiListIter&) = delete;
    virtual ~OsiListIter();

    void* first() const;
    void* last() const;
    void* next() const;
    void* prev() const;
    bool find(void* item) const;
    void notifyRemoved() const;
    void detach() const;

    void* current() const { return list_ && node_ && node_ != &list_->sentinel_ ? node_->item() : nullptr; }
    OsiListNode* currentNode() const { return node_; }

private:
    void standOn(OsiListNode* node) const;

    // Null once the list was destroyed under the iterator.
    mutable const OsiList* list_;
    mutable OsiListNode* node_ = nullptr;
    mutable OsiListNode link_;
    bool modifiable_;
    mutable bool backward_ = false;
};

// Typed lists of the module library: the same container under other names.
class OsiWeightingFunctionList : public OsiList {};
class OsiWeightingFunctionListIter : public OsiListIter {
public:
    using OsiListIter::OsiListIter;
};
class OsiUnitLabelList : public OsiList {};
class OsiUnitLabelListIter : public OsiListIter {
public:
    using OsiListIter::OsiListIter;
};
