// Chained hash table of item pointers under number, byte-block or text keys,
// with iterators that stay valid when the node under them is removed. Its node
// type, OsiListNode, is also the node of the list container OsiList.
#pragma once

#include <cstdint>

// Node of a circular doubly linked ring that also carries the ring of park
// records of the iterators resting on it. A node alone is a ring of one.
class OsiListNode {
public:
    explicit OsiListNode(void* item = nullptr);
    // Inserted before `before` (at the end of the ring when that is a
    // sentinel); a ring of one when `before` is null.
    OsiListNode(OsiListNode* before, void* item);
    OsiListNode(const OsiListNode&) = delete;
    OsiListNode& operator=(const OsiListNode&) = delete;
    // Unlinks the node from its ring; containers move resting iterators first.
    virtual ~OsiListNode();

    void linkIter(OsiListNode* park);
    void unlinkIter(OsiListNode* park);
    // Takes the node out of its ring without deleting it (a ring of one).
    void detach();

    OsiListNode* next() const { return next_; }
    OsiListNode* previous() const { return previous_; }
    OsiListNode* parked() const { return parked_; }
    void* item() const { return item_; }
    void setItem(void* item) { item_ = item; }

private:
    OsiListNode* next_;
    OsiListNode* previous_;
    OsiListNode* parked_ = nullptr;
    void* item_;
};

class OsiHashTableKey {
public:
    virtual ~OsiHashTableKey() = default;
    // Bucket index in 0 .. buckets - 1.
    virtual int hash(int buckets) const = 0;
    virtual bool isEqual(const OsiHashTableKey& other) const = 0;
    // A new key, owned by the caller, that owns a copy of the key data.
    virtual OsiHashTableKey* copy() const = 0;
    virtual int type() const = 0;
};

class OsiNumberHashTableKey : public OsiHashTableKey {
public:
    explicit OsiNumberHashTableKey(int value) : value_(value) {}
    int hash(int buckets) const override;
    bool isEqual(const OsiHashTableKey& other) const override;
    OsiHashTableKey* copy() const override;
    int type() const override { return 0; }
    int value() const { return value_; }

private:
    int value_;
};

class OsiStructureHashTableKey : public OsiHashTableKey {
public:
    // Refers to the caller's bytes without owning them.
    OsiStructureHashTableKey(void* data, int length);
    // Copies the bytes into storage of its own when `own` is set.
    OsiStructureHashTableKey(const OsiStructureHashTableKey& other, bool own);
    OsiStructureHashTableKey(const OsiStructureHashTableKey&) = delete;
    OsiStructureHashTableKey& operator=(const OsiStructureHashTableKey&) = delete;
    ~OsiStructureHashTableKey() override;
    int hash(int buckets) const override;
    bool isEqual(const OsiHashTableKey& other) const override;
    OsiHashTableKey* copy() const override;
    int type() const override { return 1; }
    const uint8_t* data() const { return data_; }
    int length() const { return length_; }

private:
    uint8_t* data_;
    int length_;
    bool owns_;
};

class OsiStringHashTableKey : public OsiHashTableKey {
public:
    // Refers to the caller's text without owning it. Keys that are not case
    // sensitive compare ignoring case and also hash ignoring case, so equal
    // keys always share a bucket.
    OsiStringHashTableKey(const char* text, bool caseSensitive);
    OsiStringHashTableKey(const OsiStringHashTableKey& other, bool own);
    OsiStringHashTableKey(const OsiStringHashTableKey&) = delete;
    OsiStringHashTableKey& operator=(const OsiStringHashTableKey&) = delete;
    ~OsiStringHashTableKey() override;
    int hash(int buckets) const override;
    bool isEqual(const OsiHashTableKey& other) const override;
    OsiHashTableKey* copy() const override;
    int type() const override { return 2; }
    const char* text() const { return text_; }
    bool caseSensitive() const { return caseSensitive_; }

private:
    char* text_;
    bool caseSensitive_;
    bool owns_;
};

class OsiHashTableNode : public OsiListNode {
public:
    OsiHashTableNode(OsiListNode* before, void* item, const OsiHashTableKey& key);
    ~OsiHashTableNode() override;
    const OsiHashTableKey& key() const { return *key_; }

private:
    OsiHashTableKey* key_;
};

// Base of both iterators: its park record rests on the node it stands on.
class OsiHashTableIterProtection {
public:
    OsiHashTableIterProtection();
    OsiHashTableIterProtection(const OsiHashTableIterProtection&) = delete;
    OsiHashTableIterProtection& operator=(const OsiHashTableIterProtection&) = delete;
    // The node the iterator stands on is being removed: move off it.
    virtual void notifyRemoved() const = 0;
    virtual ~OsiHashTableIterProtection();

protected:
    mutable OsiListNode park_;
};

class OsiHashTable {
public:
    OsiHashTable(bool uniqueKeys, int buckets);
    OsiHashTable(const OsiHashTable&) = delete;
    OsiHashTable& operator=(const OsiHashTable&) = delete;
    virtual ~OsiHashTable();

    bool insert(void* item, const OsiHashTableKey& key);
    void* find(const OsiHashTableKey& key) const;
    bool find(void* item, const OsiHashTableKey& key) const;
    bool remove(void* item, const OsiHashTableKey& key);
    bool remove(const OsiHashTableKey& key);
    void removeAll();

    using ForAll = bool (*)(void* item, void* user);
    void* forAllDo(ForAll callback, void* user) const;
    void* forAllDo(ForAll callback, const OsiHashTableKey& key, void* user) const;

    // Walks under one key, in insertion order; node is none at the end.
    void* findFirst(const OsiHashTableKey& key, OsiHashTableNode*& node) const;
    void* findNext(const OsiHashTableKey& key, OsiHashTableNode*& node) const;
    void* findLast(const OsiHashTableKey& key, OsiHashTableNode*& node) const;
    void* findPrev(const OsiHashTableKey& key, OsiHashTableNode*& node) const;
    // Walks over every item, bucket by bucket.
    void* findFirst(OsiHashTableNode*& node, int& bucket) const;
    void* findNext(OsiHashTableNode*& node, int& bucket) const;
    void* findLast(OsiHashTableNode*& node, int& bucket) const;
    void* findPrev(OsiHashTableNode*& node, int& bucket) const;

    // Moves every iterator resting on the node off it.
    void notifyRemoved(OsiHashTableNode* node) const;

    int count() const { return count_; }
    int buckets() const { return buckets_; }
    bool uniqueKeys() const { return unique_; }

private:
    friend class OsiHashTableIter;
    friend class OsiKeylessHashTableIter;

    OsiListNode* sentinel(int bucket) const
    {
        return table_ && bucket >= 0 && bucket < buckets_ ? table_[bucket] : nullptr;
    }
    void removeNode(OsiHashTableNode* node);
    // The next (or previous) node after `from` in the key's bucket ring whose
    // key is equal to `key`; null at the sentinel.
    OsiHashTableNode* matchFrom(const OsiListNode* from, const OsiHashTableKey& key,
                                bool forward) const;
    // The first (or last) node of the first non-empty bucket from `bucket` on
    // (or back); bucket is set to its index.
    OsiHashTableNode* firstFrom(int& bucket, bool forward) const;
    OsiHashTableNode* stepKeyless(const OsiListNode* node, int& bucket, bool forward) const;

    bool unique_;
    OsiListNode** table_;
    int buckets_;
    int count_ = 0;
};

// Iterator over the items stored under one key.
class OsiHashTableIter : public OsiHashTableIterProtection {
public:
    OsiHashTableIter(OsiHashTable& table, const OsiHashTableKey& key);
    OsiHashTableIter(OsiHashTable* table, const OsiHashTableKey& key);
    OsiHashTableIter(const OsiHashTable& table, const OsiHashTableKey& key);
    OsiHashTableIter(const OsiHashTable* table, const OsiHashTableKey& key);
    OsiHashTableIter(const OsiHashTableIter& other);
    OsiHashTableIter& operator=(const OsiHashTableIter&) = delete;
    ~OsiHashTableIter() override;

    void* first();
    void* last();
    void* first(const OsiHashTableKey& key);
    void* last(const OsiHashTableKey& key);
    void* next();
    void* prev();
    void* operator++(int);
    void* operator--(int);
    bool find(void* item);
    void* remove();
    void notifyRemoved() const override;

    void* current() const { return item_; }

private:
    void init(const OsiHashTable* table, bool mayRemove, const OsiHashTableKey& key);
    void rest(OsiListNode* node) const;
    void leave() const;
    void* move(bool forward) const;

    const OsiHashTable* table_ = nullptr;
    // The node it rests on; a bucket's sentinel after the first matching
    // node was removed under a backward move, so the walk can go on.
    mutable OsiListNode* node_ = nullptr;
    OsiHashTableKey* key_ = nullptr;
    mutable void* item_ = nullptr;
    bool mayRemove_ = false;
    mutable bool backward_ = false;
};

// Iterator over every item of a table, bucket by bucket.
class OsiKeylessHashTableIter : public OsiHashTableIterProtection {
public:
    explicit OsiKeylessHashTableIter(OsiHashTable& table);
    explicit OsiKeylessHashTableIter(OsiHashTable* table);
    explicit OsiKeylessHashTableIter(const OsiHashTable& table);
    explicit OsiKeylessHashTableIter(const OsiHashTable* table);
    OsiKeylessHashTableIter(const OsiKeylessHashTableIter& other);
    OsiKeylessHashTableIter& operator=(const OsiKeylessHashTableIter&) = delete;
    ~OsiKeylessHashTableIter() override;

    void* first();
    void* last();
    void* next();
    void* prev();
    void* operator++(int);
    void* operator--(int);
    bool find(void* item);
    void* remove();
    void notifyRemoved() const override;

    void* current() const { return item_; }

private:
    void init(const OsiHashTable* table, bool mayRemove);
    void rest(OsiListNode* node) const;
    void leave() const;
    void* move(bool forward) const;

    const OsiHashTable* table_ = nullptr;
    mutable OsiListNode* node_ = nullptr;
    mutable int bucket_ = 0;
    mutable void* item_ = nullptr;
    bool mayRemove_ = false;
    mutable bool backward_ = false;
};
