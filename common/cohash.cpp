/*
 * Keeps void pointer items in buckets chosen by a key's hash, each bucket being a circular doubly
 * linked list closed by a lazily created sentinel node, with new items appended before the
 * sentinel. Keys are copied into their nodes, so callers may pass temporaries. Iterators, keyed or
 * keyless, park a small node in a ring hanging off the node they rest on. Before a node is freed
 * the table tells every parked iterator, which steps off against its walking direction, so a walk
 * survives removals made through the table or another iterator.
 */
#include "cohash.h"

#include <cctype>
#include <cstring>
#include <strings.h>

// ---- OsiListNode ------------------------------------------------------------

OsiListNode::OsiListNode(void* item) : next_(this), previous_(this), item_(item) {}

// With a null before the node stays self-linked; otherwise it is spliced in just before before,
// which at a sentinel means at the tail of that list.
OsiListNode::OsiListNode(OsiListNode* before, void* item) : next_(this), previous_(this), item_(item)
{
    if (!before)
        return;
    previous_ = before->previous_;
    next_ = before;
    before->previous_->next_ = this;
    before->previous_ = this;
}

// Unlinking on destruction keeps the neighbours' links valid after the node is freed.
OsiListNode::~OsiListNode()
{
    detach();
}

void OsiListNode::detach()
{
    previous_->next_ = next_;
    next_->previous_ = previous_;
    // Self-linking afterwards lets detach be called again, or the node be re-spliced, without
    // touching former neighbours.
    next_ = this;
    previous_ = this;
}

// The park node is first detached from whatever ring held it, then appended to this node's ring of
// parked iterators, with parked_ as the ring's head.
void OsiListNode::linkIter(OsiListNode* park)
{
    if (!park)
        return;
    park->detach();
    if (!parked_) {
        parked_ = park;
        return;
    }
    park->previous_ = parked_->previous_;
    park->next_ = parked_;
    parked_->previous_->next_ = park;
    parked_->previous_ = park;
}

void OsiListNode::unlinkIter(OsiListNode* park)
{
    if (!park || !parked_)
        return;
    // When the head leaves, the next park becomes head, or the ring is empty if the head was
    // alone.
    if (parked_ == park)
        parked_ = park->next_ == park ? nullptr : park->next_;
    park->detach();
}

// ---- keys -------------------------------------------------------------------

int OsiNumberHashTableKey::hash(int buckets) const
{
    // Negative values wrap through the unsigned cast: -1 becomes 4294967295, which with 10 buckets
    // gives bucket 5.
    return buckets > 0 ? static_cast<int>(static_cast<uint32_t>(value_) % static_cast<uint32_t>(buckets)) : 0;
}

bool OsiNumberHashTableKey::isEqual(const OsiHashTableKey& other) const
{
    // Type code 0 marks a number key; any other type compares unequal.
    return other.type() == 0 && static_cast<const OsiNumberHashTableKey&>(other).value_ == value_;
}

OsiHashTableKey* OsiNumberHashTableKey::copy() const
{
    return new OsiNumberHashTableKey(value_);
}

// Borrows the caller's bytes without owning them; a null pointer or non-positive length gives an
// empty key.
OsiStructureHashTableKey::OsiStructureHashTableKey(void* data, int length)
    : data_(static_cast<uint8_t*>(data)), length_(data && length > 0 ? length : 0), owns_(false)
{
}

OsiStructureHashTableKey::OsiStructureHashTableKey(const OsiStructureHashTableKey& other, bool own)
    : data_(other.data_), length_(other.length_), owns_(own)
{
    if (own) {
        // At least one byte is allocated, so an owning copy of an empty key still holds a pointer
        // that delete[] frees.
        data_ = new uint8_t[length_ > 0 ? length_ : 1];
        if (length_ > 0)
            std::memcpy(data_, other.data_, static_cast<std::size_t>(length_));
    }
}

OsiStructureHashTableKey::~OsiStructureHashTableKey()
{
    if (owns_)
        delete[] data_;
}

int OsiStructureHashTableKey::hash(int buckets) const
{
    if (buckets <= 0)
        return 0;
    // Each 4-byte word, read in native byte order, is weighted by its 1-based position, and
    // trailing bytes by theirs: for length 6 the sum is word0 + byte4 + 2 * byte5.
    uint32_t sum = 0;
    int words = length_ / 4;
    for (int i = 0; i < words; ++i) {
        uint32_t w;
        std::memcpy(&w, data_ + 4 * i, 4);
        sum += w * static_cast<uint32_t>(i + 1);
    }
    for (int j = 0; j < length_ % 4; ++j)
        sum += static_cast<uint32_t>(data_[4 * words + j]) * static_cast<uint32_t>(j + 1);
    return static_cast<int>(sum % static_cast<uint32_t>(buckets));
}

bool OsiStructureHashTableKey::isEqual(const OsiHashTableKey& other) const
{
    if (other.type() != 1)
        return false;
    const auto& o = static_cast<const OsiStructureHashTableKey&>(other);
    // Two empty keys are equal without memcmp touching their data.
    return o.length_ == length_ && (length_ == 0 || std::memcmp(o.data_, data_, static_cast<std::size_t>(length_)) == 0);
}

OsiHashTableKey* OsiStructureHashTableKey::copy() const
{
    return new OsiStructureHashTableKey(*this, true);
}

// A null text becomes an empty string that is never owned, so the destructor never deletes it.
OsiStringHashTableKey::OsiStringHashTableKey(const char* text, bool caseSensitive)
    : text_(const_cast<char*>(text ? text : "")), caseSensitive_(caseSensitive), owns_(false)
{
}

OsiStringHashTableKey::OsiStringHashTableKey(const OsiStringHashTableKey& other, bool own)
    : text_(other.text_), caseSensitive_(other.caseSensitive_), owns_(own)
{
    if (own) {
        std::size_t n = std::strlen(other.text_) + 1;
        text_ = new char[n];
        std::memcpy(text_, other.text_, n);
    }
}

OsiStringHashTableKey::~OsiStringHashTableKey()
{
    if (owns_)
        delete[] text_;
}

int OsiStringHashTableKey::hash(int buckets) const
{
    if (buckets <= 0)
        return 0;
    // Each character, lowercased unless case-sensitive, is weighted by its 1-based position:
    // caseless "Ab" gives 97 * 1 + 98 * 2 = 293, so bucket 3 of 10. Bytes above 127 count as
    // negative through signed char.
    uint32_t sum = 0;
    uint32_t i = 1;
    for (const char* c = text_; *c; ++c, ++i) {
        int value = caseSensitive_ ? *c : std::tolower(static_cast<unsigned char>(*c));
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(value))) * i;
    }
    return static_cast<int>(sum % static_cast<uint32_t>(buckets));
}

bool OsiStringHashTableKey::isEqual(const OsiHashTableKey& other) const
{
    if (other.type() != 2)
        return false;
    const auto& o = static_cast<const OsiStringHashTableKey&>(other);
    // Caseless keys hash their lowercased text so that keys strcasecmp finds equal land in the
    // same bucket.
    return caseSensitive_ ? std::strcmp(text_, o.text_) == 0 : strcasecmp(text_, o.text_) == 0;
}

OsiHashTableKey* OsiStringHashTableKey::copy() const
{
    return new OsiStringHashTableKey(*this, true);
}

// ---- nodes and iterator base --------------------------------------------------

OsiHashTableNode::OsiHashTableNode(OsiListNode* before, void* item, const OsiHashTableKey& key)
    : OsiListNode(before, item), key_(key.copy())
{
}

// The node owns the key copy made at construction; the base destructor then unlinks the node from
// its bucket.
OsiHashTableNode::~OsiHashTableNode()
{
    delete key_;
}

OsiHashTableIterProtection::OsiHashTableIterProtection()
{
    // The park node points back at its iterator, which is how the table finds the iterator to
    // notify.
    park_.setItem(this);
}

OsiHashTableIterProtection::~OsiHashTableIterProtection() = default;

// ---- OsiHashTable -----------------------------------------------------------

OsiHashTable::OsiHashTable(bool uniqueKeys, int buckets)
    : unique_(uniqueKeys), table_(nullptr), buckets_(buckets > 0 ? buckets : 0)
{
    // With no buckets table_ stays null and insert refuses every item.
    if (buckets_ > 0) {
        table_ = new OsiListNode*[static_cast<std::size_t>(buckets_)];
        for (int b = 0; b < buckets_; ++b)
            table_[b] = nullptr;
    }
}

OsiHashTable::~OsiHashTable()
{
    // Emptying first lets parked iterators leave their nodes before the sentinels go.
    removeAll();
    for (int b = 0; b < buckets_; ++b)
        delete table_[b];
    delete[] table_;
}

bool OsiHashTable::insert(void* item, const OsiHashTableKey& key)
{
    // Null items are refused because null is what lookups return for no match.
    if (!item || !table_)
        return false;
    // Since stored items are never null, a non-null find means an equal key is already present.
    if (unique_ && find(key))
        return false;
    int bucket = key.hash(buckets_);
    // A bucket's sentinel is created on its first insertion; buckets never used keep a null entry.
    if (!table_[bucket])
        table_[bucket] = new OsiListNode(nullptr);
    new OsiHashTableNode(table_[bucket], item, key);
    ++count_;
    return true;
}

OsiHashTableNode* OsiHashTable::matchFrom(const OsiListNode* from, const OsiHashTableKey& key,
                                          bool forward) const
{
    // The walk starts after from and stops at the sentinel of the key's bucket, so from should lie
    // in that bucket.
    const OsiListNode* end = sentinel(key.hash(buckets_));
    if (!end || !from)
        return nullptr;
    for (OsiListNode* n = forward ? from->next() : from->previous(); n != end;
         n = forward ? n->next() : n->previous()) {
        auto* node = static_cast<OsiHashTableNode*>(n);
        if (node->key().isEqual(key))
            return node;
    }
    return nullptr;
}

OsiHashTableNode* OsiHashTable::firstFrom(int& bucket, bool forward) const
{
    // Scans buckets from bucket in the given direction and leaves bucket at the one holding the
    // returned node, or at -1 or buckets_ when none is found.
    for (; bucket >= 0 && bucket < buckets_; bucket += forward ? 1 : -1) {
        OsiListNode* s = table_[bucket];
        if (s && s->next() != s)
            return static_cast<OsiHashTableNode*>(forward ? s->next() : s->previous());
    }
    return nullptr;
}

OsiHashTableNode* OsiHashTable::stepKeyless(const OsiListNode* node, int& bucket, bool forward) const
{
    const OsiListNode* end = sentinel(bucket);
    if (!node || !end)
        return nullptr;
    // Within the bucket this is a plain step; at the sentinel it moves on to the next non-empty
    // bucket in that direction.
    OsiListNode* n = forward ? node->next() : node->previous();
    if (n != end)
        return static_cast<OsiHashTableNode*>(n);
    bucket += forward ? 1 : -1;
    return firstFrom(bucket, forward);
}

void* OsiHashTable::find(const OsiHashTableKey& key) const
{
    OsiHashTableNode* node = matchFrom(sentinel(key.hash(buckets_)), key, true);
    return node ? node->item() : nullptr;
}

bool OsiHashTable::find(void* item, const OsiHashTableKey& key) const
{
    if (!item)
        return false;
    // Equal keys may hold several items, so each match is compared by pointer.
    for (OsiHashTableNode* n = matchFrom(sentinel(key.hash(buckets_)), key, true); n;
         n = matchFrom(n, key, true))
        if (n->item() == item)
            return true;
    return false;
}

void OsiHashTable::notifyRemoved(OsiHashTableNode* node) const
{
    if (!node)
        return;
    // Each notified iterator is expected to unlink itself, so the ring's head changes on every
    // round.
    while (OsiListNode* park = node->parked()) {
        static_cast<const OsiHashTableIterProtection*>(park->item())->notifyRemoved();
        // An iterator must leave the node; never loop on one that did not.
        if (node->parked() == park)
            node->unlinkIter(park);
    }
}

void OsiHashTable::removeNode(OsiHashTableNode* node)
{
    // Iterators are moved off before the delete, while the node's neighbours can still be reached
    // from it.
    notifyRemoved(node);
    delete node;
    --count_;
}

bool OsiHashTable::remove(void* item, const OsiHashTableKey& key)
{
    if (!item)
        return false;
    for (OsiHashTableNode* n = matchFrom(sentinel(key.hash(buckets_)), key, true); n;
         n = matchFrom(n, key, true)) {
        if (n->item() == item) {
            removeNode(n);
            return true;
        }
    }
    return false;
}

bool OsiHashTable::remove(const OsiHashTableKey& key)
{
    bool removed = false;
    // Each search restarts at the sentinel because the node just matched has been freed.
    while (OsiHashTableNode* n = matchFrom(sentinel(key.hash(buckets_)), key, true)) {
        removeNode(n);
        removed = true;
    }
    return removed;
}

void OsiHashTable::removeAll()
{
    for (int b = 0; b < buckets_; ++b) {
        OsiListNode* s = table_[b];
        // Always removes the bucket's first node until only the sentinel is left.
        while (s && s->next() != s)
            removeNode(static_cast<OsiHashTableNode*>(s->next()));
    }
}

void* OsiHashTable::forAllDo(ForAll callback, void* user) const
{
    if (!callback)
        return nullptr;
    // A walking iterator, so a callback may remove items from the table.
    OsiKeylessHashTableIter iter(this);
    // Stops at the first item for which the callback answers true and returns it.
    for (void* item = iter.current(); item; item = iter.next())
        if (callback(item, user))
            return item;
    return nullptr;
}

void* OsiHashTable::forAllDo(ForAll callback, const OsiHashTableKey& key, void* user) const
{
    if (!callback)
        return nullptr;
    OsiHashTableIter iter(this, key);
    for (void* item = iter.current(); item; item = iter.next())
        if (callback(item, user))
            return item;
    return nullptr;
}

void* OsiHashTable::findFirst(const OsiHashTableKey& key, OsiHashTableNode*& node) const
{
    // The node out parameter is the cursor findNext continues from; it is null after the last
    // match.
    node = matchFrom(sentinel(key.hash(buckets_)), key, true);
    return node ? node->item() : nullptr;
}

void* OsiHashTable::findNext(const OsiHashTableKey& key, OsiHashTableNode*& node) const
{
    node = matchFrom(node, key, true);
    return node ? node->item() : nullptr;
}

void* OsiHashTable::findLast(const OsiHashTableKey& key, OsiHashTableNode*& node) const
{
    node = matchFrom(sentinel(key.hash(buckets_)), key, false);
    return node ? node->item() : nullptr;
}

void* OsiHashTable::findPrev(const OsiHashTableKey& key, OsiHashTableNode*& node) const
{
    node = matchFrom(node, key, false);
    return node ? node->item() : nullptr;
}

void* OsiHashTable::findFirst(OsiHashTableNode*& node, int& bucket) const
{
    bucket = 0;
    node = firstFrom(bucket, true);
    return node ? node->item() : nullptr;
}

void* OsiHashTable::findNext(OsiHashTableNode*& node, int& bucket) const
{
    node = stepKeyless(node, bucket, true);
    return node ? node->item() : nullptr;
}

void* OsiHashTable::findLast(OsiHashTableNode*& node, int& bucket) const
{
    // Walks from the last bucket toward the first; findPrev then follows with the same bucket
    // cursor.
    bucket = buckets_ - 1;
    node = firstFrom(bucket, false);
    return node ? node->item() : nullptr;
}

void* OsiHashTable::findPrev(OsiHashTableNode*& node, int& bucket) const
{
    node = stepKeyless(node, bucket, false);
    return node ? node->item() : nullptr;
}

// ---- OsiHashTableIter -------------------------------------------------------

OsiHashTableIter::OsiHashTableIter(OsiHashTable& table, const OsiHashTableKey& key)
{
    // Non-const tables allow remove(); iterators built on const tables refuse it.
    init(&table, true, key);
}

OsiHashTableIter::OsiHashTableIter(OsiHashTable* table, const OsiHashTableKey& key)
{
    init(table, true, key);
}

OsiHashTableIter::OsiHashTableIter(const OsiHashTable& table, const OsiHashTableKey& key)
{
    init(&table, false, key);
}

OsiHashTableIter::OsiHashTableIter(const OsiHashTable* table, const OsiHashTableKey& key)
{
    init(table, false, key);
}

OsiHashTableIter::OsiHashTableIter(const OsiHashTableIter& other)
    : OsiHashTableIterProtection(), table_(other.table_), key_(other.key_ ? other.key_->copy() : nullptr),
      mayRemove_(other.mayRemove_), backward_(other.backward_)
{
    // The copy parks its own node on the same position, so it is notified separately.
    rest(other.node_);
}

OsiHashTableIter::~OsiHashTableIter()
{
    leave();
    delete key_;
}

void OsiHashTableIter::init(const OsiHashTable* table, bool mayRemove, const OsiHashTableKey& key)
{
    table_ = table;
    mayRemove_ = mayRemove;
    // The iterator owns a copy of the key and deletes it on destruction or when a new key is
    // given.
    key_ = key.copy();
    first();
}

void OsiHashTableIter::rest(OsiListNode* node) const
{
    node_ = node;
    item_ = node ? node->item() : nullptr;
    if (node)
        node->linkIter(&park_);
}

void OsiHashTableIter::leave() const
{
    if (node_)
        node_->unlinkIter(&park_);
}

void* OsiHashTableIter::first()
{
    leave();
    backward_ = false;
    // Without a table or key the iterator starts with no node and yields nothing.
    rest(table_ && key_ ? table_->matchFrom(table_->sentinel(key_->hash(table_->buckets_)), *key_, true) : nullptr);
    return item_;
}

void* OsiHashTableIter::last()
{
    leave();
    backward_ = true;
    rest(table_ && key_ ? table_->matchFrom(table_->sentinel(key_->hash(table_->buckets_)), *key_, false) : nullptr);
    return item_;
}

void* OsiHashTableIter::first(const OsiHashTableKey& key)
{
    delete key_;
    key_ = key.copy();
    return first();
}

void* OsiHashTableIter::last(const OsiHashTableKey& key)
{
    delete key_;
    key_ = key.copy();
    return last();
}

void* OsiHashTableIter::move(bool forward) const
{
    backward_ = !forward;
    // Once the walk has run past the end node_ is null and only first() or last() restarts it; the
    // direction is still recorded.
    if (!node_ || !key_)
        return nullptr;
    leave();
    rest(table_->matchFrom(node_, *key_, forward));
    return item_;
}

void* OsiHashTableIter::next()
{
    return move(true);
}

void* OsiHashTableIter::prev()
{
    return move(false);
}

void* OsiHashTableIter::operator++(int)
{
    // Postfix form: returns the item it was on before stepping.
    void* item = item_;
    move(true);
    return item;
}

void* OsiHashTableIter::operator--(int)
{
    void* item = item_;
    move(false);
    return item;
}

bool OsiHashTableIter::find(void* item)
{
    // Restarts from the first match, so the iterator is left on the item found or past the end.
    for (void* current = first(); current; current = next())
        if (current == item)
            return true;
    return false;
}

void* OsiHashTableIter::remove()
{
    if (!mayRemove_ || !node_ || !item_ || !key_)
        return nullptr;
    auto* removed = static_cast<OsiHashTableNode*>(node_);
    void* item = item_;
    // The following match is found before the node is freed, as its links are gone afterwards.
    OsiHashTableNode* following = table_->matchFrom(removed, *key_, true);
    leave();
    // Leaving and clearing node_ first keeps removeNode from notifying this iterator about its own
    // removal.
    node_ = nullptr;
    const_cast<OsiHashTable*>(table_)->removeNode(removed);
    rest(following);
    return item;
}

void OsiHashTableIter::notifyRemoved() const
{
    // Step off the node against the walking direction, so the next step in
    // that direction reaches the node that followed the removed one. The
    // walking direction itself is kept: a second removal before that step
    // must not turn the walk round. With no matching node left on that side
    // the iterator rests on the bucket's sentinel, which the next step leaves.
    if (!node_ || !key_)
        return;
    OsiListNode* from = node_;
    leave();
    OsiListNode* to = table_->matchFrom(from, *key_, backward_);
    // Resting on the sentinel sets item_ to the sentinel's null item until the next step.
    if (!to)
        to = table_->sentinel(key_->hash(table_->buckets_));
    rest(to);
}

// ---- OsiKeylessHashTableIter ------------------------------------------------

OsiKeylessHashTableIter::OsiKeylessHashTableIter(OsiHashTable& table)
{
    init(&table, true);
}

OsiKeylessHashTableIter::OsiKeylessHashTableIter(OsiHashTable* table)
{
    init(table, true);
}

OsiKeylessHashTableIter::OsiKeylessHashTableIter(const OsiHashTable& table)
{
    init(&table, false);
}

OsiKeylessHashTableIter::OsiKeylessHashTableIter(const OsiHashTable* table)
{
    init(table, false);
}

OsiKeylessHashTableIter::OsiKeylessHashTableIter(const OsiKeylessHashTableIter& other)
    : OsiHashTableIterProtection(), table_(other.table_), bucket_(other.bucket_),
      mayRemove_(other.mayRemove_), backward_(other.backward_)
{
    rest(other.node_);
}

OsiKeylessHashTableIter::~OsiKeylessHashTableIter()
{
    leave();
}

void OsiKeylessHashTableIter::init(const OsiHashTable* table, bool mayRemove)
{
    table_ = table;
    mayRemove_ = mayRemove;
    first();
}

void OsiKeylessHashTableIter::rest(OsiListNode* node) const
{
    node_ = node;
    item_ = node ? node->item() : nullptr;
    if (node)
        node->linkIter(&park_);
}

void OsiKeylessHashTableIter::leave() const
{
    if (node_)
        node_->unlinkIter(&park_);
}

void* OsiKeylessHashTableIter::first()
{
    leave();
    backward_ = false;
    bucket_ = 0;
    rest(table_ ? table_->firstFrom(bucket_, true) : nullptr);
    return item_;
}

void* OsiKeylessHashTableIter::last()
{
    leave();
    backward_ = true;
    // Starts at the highest bucket and scans downward for a non-empty one.
    bucket_ = table_ ? table_->buckets_ - 1 : 0;
    rest(table_ ? table_->firstFrom(bucket_, false) : nullptr);
    return item_;
}

void* OsiKeylessHashTableIter::move(bool forward) const
{
    backward_ = !forward;
    if (!node_)
        return nullptr;
    leave();
    // bucket_ follows the step into whichever bucket holds the new node.
    rest(table_->stepKeyless(node_, bucket_, forward));
    return item_;
}

void* OsiKeylessHashTableIter::next()
{
    return move(true);
}

void* OsiKeylessHashTableIter::prev()
{
    return move(false);
}

void* OsiKeylessHashTableIter::operator++(int)
{
    void* item = item_;
    move(true);
    return item;
}

void* OsiKeylessHashTableIter::operator--(int)
{
    void* item = item_;
    move(false);
    return item;
}

bool OsiKeylessHashTableIter::find(void* item)
{
    for (void* current = first(); current; current = next())
        if (current == item)
            return true;
    return false;
}

void* OsiKeylessHashTableIter::remove()
{
    if (!mayRemove_ || !node_ || !item_)
        return nullptr;
    auto* removed = static_cast<OsiHashTableNode*>(node_);
    void* item = item_;
    int bucket = bucket_;
    // The removal always advances forward, even on an iterator walking backward; a local bucket
    // keeps bucket_ unchanged until the node is freed.
    OsiHashTableNode* following = table_->stepKeyless(removed, bucket, true);
    leave();
    node_ = nullptr;
    const_cast<OsiHashTable*>(table_)->removeNode(removed);
    bucket_ = bucket;
    rest(following);
    return item;
}

void OsiKeylessHashTableIter::notifyRemoved() const
{
    // As the keyed iterator: step against the walking direction, keep the
    // direction, and rest on the bucket's sentinel when nothing is left on
    // that side of the table.
    if (!node_)
        return;
    OsiListNode* from = node_;
    int bucket = bucket_;
    leave();
    OsiListNode* to = table_->stepKeyless(from, bucket, backward_);
    if (!to) {
        // stepKeyless left the local bucket at -1 or buckets_, so the node's own bucket is
        // restored for its sentinel.
        bucket = bucket_;
        to = table_->sentinel(bucket);
    }
    bucket_ = bucket;
    rest(to);
}
