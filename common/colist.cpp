/*
 * Keeps untyped items in a ring of OsiListNode around a sentinel that the list holds by value, and
 * lets iterators walk the ring while items are removed. Each iterator parks a record of its own on
 * the node it stands on, and that record's item is the iterator itself. Removing a node first has
 * each iterator parked on it step to a neighbour, and only then deletes the node.
 */
#include "colist.h"

OsiList::OsiList() : sentinel_(nullptr) {}

OsiList::~OsiList()
{
    // removeAll moves the iterators along as nodes go, so every iterator still on the list ends on
    // the sentinel; detaching one unlinks its record, which is what ends the loop.
    removeAll();
    while (OsiListNode* park = sentinel_.parked())
        static_cast<const OsiListIter*>(park->item())->detach();
}

bool OsiList::insert(void* item)
{
    // Placed before the first node, so insert adds at the front while append adds at the back.
    return insert(sentinel_.next(), item);
}

bool OsiList::insert(OsiListNode* before, void* item)
{
    if (!item || !before)
        return false;
    // The node links itself into the ring; the list keeps no other pointer to it and deletes it in
    // remove.
    new OsiListNode(before, item);
    ++count_;
    return true;
}

bool OsiList::append(void* item)
{
    return insert(&sentinel_, item);
}

void OsiList::notifyRemoved(OsiListNode* node) const
{
    if (!node)
        return;
    while (OsiListNode* park = node->parked()) {
        static_cast<const OsiListIter*>(park->item())->notifyRemoved();
        // An iterator that is still parked after its notice is unlinked here, so the loop cannot
        // spin on it.
        if (node->parked() == park)
            node->unlinkIter(park);
    }
}

void* OsiList::remove(OsiListNode* node)
{
    // The sentinel is never removed.
    if (!node || node == &sentinel_)
        return nullptr;
    void* item = node->item();
    // With a count below 1 nothing is removed and only the item is answered.
    if (count_ < 1)
        return item;
    notifyRemoved(node);
    delete node;
    --count_;
    return item;
}

void* OsiList::removeFirst()
{
    return count_ > 0 ? remove(sentinel_.next()) : nullptr;
}

void* OsiList::removeLast()
{
    return count_ > 0 ? remove(sentinel_.previous()) : nullptr;
}

bool OsiList::remove(void* item)
{
    for (OsiListNode* n = sentinel_.next(); n != &sentinel_; n = n->next()) {
        if (n->item() == item) {
            remove(n);
            return true;
        }
    }
    return false;
}

void OsiList::removeAll()
{
    while (count_ > 0 && sentinel_.next() != &sentinel_)
        remove(sentinel_.next());
}

void OsiList::sort(Compare compare, Duplicate duplicate)
{
    if (!compare)
        return;
    // `previous` ends the sorted front part, so an item already in order costs one comparison.
    // Example: for 3, 1 it compares 1 with 3, removes 1, finds nothing it is greater than before
    // reaching the sentinel, and inserts it at the front, giving 1, 3.
    OsiListNode* previous = sentinel_.next();
    if (previous == &sentinel_)
        return;
    OsiListNode* node = previous->next();
    while (node != &sentinel_) {
        OsiListNode* following = node->next();
        void* item = node->item();
        int order = compare(item, previous->item());
        if (order < 0) {
            // Removal deletes the node and moves its iterators; the item comes back in a new node.
            remove(node);
            // Walk back for the place: after the first item the moved one is
            // greater than; an equal item sends it to `duplicate` when given,
            // otherwise it goes in front of the run of equal items.
            OsiListNode* back = previous;
            bool placed = false;
            while (back != &sentinel_) {
                int c = compare(item, back->item());
                if (c > 0) {
                    insert(back->next(), item);
                    placed = true;
                    break;
                }
                if (c == 0 && duplicate) {
                    duplicate(item);
                    placed = true;
                    break;
                }
                back = back->previous();
            }
            if (!placed)
                insert(item);
        } else if (order == 0 && duplicate) {
            remove(node);
            duplicate(item);
        } else {
            previous = node;
        }
        node = following;
    }
}

void* OsiList::forAllDo(ForAll callback, void* user) const
{
    if (!callback)
        return nullptr;
    // Removal moves this iterator like any other, so the callback may remove the current item and
    // the walk goes on with the item that followed it.
    OsiListIter iter(*this);
    for (void* item = iter.first(); item; item = iter.next())
        if (callback(item, user))
            return item;
    return nullptr;
}

OsiListIter::OsiListIter(OsiList& list) : list_(&list), modifiable_(true)
{
    // Through this item the list's notifyRemoved and destructor reach the iterator. On an empty
    // list the first node is the sentinel, so current is null.
    link_.setItem(this);
    standOn(list.sentinel_.next());
}

OsiListIter::OsiListIter(const OsiList& list) : list_(&list), modifiable_(false)
{
    link_.setItem(this);
    standOn(list.sentinel_.next());
}

OsiListIter::OsiListIter(const OsiListIter& other)
    : list_(other.list_), modifiable_(other.modifiable_), backward_(other.backward_)
{
    link_.setItem(this);
    standOn(other.node_);
}

OsiListIter::~OsiListIter()
{
    if (node_)
        node_->unlinkIter(&link_);
}

void OsiListIter::detach() const
{
    if (node_)
        node_->unlinkIter(&link_);
    node_ = nullptr;
    list_ = nullptr;
}

void OsiListIter::standOn(OsiListNode* node) const
{
    if (node_)
        node_->unlinkIter(&link_);
    node_ = node;
    if (node_)
        node_->linkIter(&link_);
}

void* OsiListIter::first() const
{
    backward_ = false;
    if (!list_)
        return nullptr;
    standOn(list_->sentinel_.next());
    return current();
}

void* OsiListIter::last() const
{
    backward_ = true;
    if (!list_)
        return nullptr;
    standOn(list_->sentinel_.previous());
    return current();
}

void* OsiListIter::next() const
{
    backward_ = false;
    if (!node_)
        return nullptr;
    standOn(node_->next());
    return current();
}

void* OsiListIter::prev() const
{
    backward_ = true;
    if (!node_)
        return nullptr;
    standOn(node_->previous());
    return current();
}

bool OsiListIter::find(void* item) const
{
    backward_ = false;
    if (!list_)
        return false;
    for (OsiListNode* n = list_->sentinel_.next(); n != &list_->sentinel_; n = n->next()) {
        if (n->item() == item) {
            standOn(n);
            return true;
        }
    }
    // Standing on the sentinel after a miss makes current null.
    standOn(&list_->sentinel_);
    return false;
}

void OsiListIter::notifyRemoved() const
{
    if (!node_)
        return;
    // A ring of one has no neighbour to step to, so the iterator only takes its record off.
    // Otherwise, when walking forward over A, B, C while on B, removing B puts the iterator on A
    // and next then gives C.
    if (node_->next() == node_) {
        node_->unlinkIter(&link_);
        return;
    }
    // Step off against the walking direction so the next step in that
    // direction reaches the node that followed the removed one. The walking
    // direction is kept, so a second removal before that step cannot turn
    // the walk round and skip an item.
    standOn(backward_ ? node_->next() : node_->previous());
}
