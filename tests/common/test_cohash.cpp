/*
 * Tests the hash-table module: the text, number and byte-structure keys with their bucket hashes
 * and equality, then a table that stores item pointers under keys. The table can be unique or
 * non-unique and is driven through insertion, lookup, removal, keyed and keyless iterators, and a
 * visit-all callback. Several tests check that iterators resting on an entry keep working when
 * that entry is removed through the table or through the iterator. The items array only supplies
 * distinct addresses; its values are never read.
 */
#include <gtest/gtest.h>

#include <vector>

#include "cohash.h"

namespace {

int items[10];

// Steps from first() until a null return, so a null item would end the walk early.
std::vector<void*> walk(OsiHashTableIter& it)
{
    std::vector<void*> seen;
    for (void* p = it.first(); p; p = it.next())
        seen.push_back(p);
    return seen;
}

} // namespace

TEST(HashKeys, HashesAndEquality)
{
    // The text "ab" hashes to 97 * 1 + 98 * 2 = 293, bucket 93 of 100.
    EXPECT_EQ(OsiStringHashTableKey("ab", true).hash(100), 93);
    // 103 mod 100 gives 3, the same bucket as key 3, which KeysSharingABucketStayApart relies on.
    EXPECT_EQ(OsiNumberHashTableKey(103).hash(100), 3);
    // A negative number hashes as its 32-bit unsigned pattern, so -1 gives 4294967295 % 100 = 95.
    EXPECT_EQ(OsiNumberHashTableKey(-1).hash(100), static_cast<int>(0xFFFFFFFFu % 100));
    // Words weighted by position, then trailing bytes by position.
    uint8_t bytes[6] = {1, 0, 0, 0, 2, 3};
    // The four-byte word adds 1 at weight 1, and the trailing bytes 2 and 3 add at weights 1 and
    // 2, for a total of 9, which is below 1000, so no reduction happens.
    EXPECT_EQ(OsiStructureHashTableKey(bytes, 6).hash(1000), 1 * 1 + 2 * 1 + 3 * 2);

    EXPECT_FALSE(OsiStringHashTableKey("ab", true).isEqual(OsiStringHashTableKey("Ab", true)));
    EXPECT_TRUE(OsiStringHashTableKey("ab", false).isEqual(OsiStringHashTableKey("AB", false)));
    // Keys that ignore case also hash ignoring case, so they meet in one bucket.
    EXPECT_EQ(OsiStringHashTableKey("ab", false).hash(100), OsiStringHashTableKey("AB", false).hash(100));
    // A number key and a text key with the same digits compare unequal.
    EXPECT_FALSE(OsiNumberHashTableKey(1).isEqual(OsiStringHashTableKey("1", true)));

    uint8_t other[6] = {1, 0, 0, 0, 2, 4};
    EXPECT_FALSE(OsiStructureHashTableKey(bytes, 6).isEqual(OsiStructureHashTableKey(other, 6)));
    // Equal leading bytes with a shorter length still compare unequal, so length takes part in
    // equality.
    EXPECT_FALSE(OsiStructureHashTableKey(bytes, 6).isEqual(OsiStructureHashTableKey(bytes, 5)));
}

TEST(HashKeys, CopiesOwnTheirData)
{
    char text[] = "path";
    // copy() must duplicate the text rather than point at the caller's buffer, because changing
    // text afterwards leaves the copy equal to "path". The caller deletes the returned key.
    OsiHashTableKey* copy = OsiStringHashTableKey(text, true).copy();
    text[0] = 'X';
    EXPECT_TRUE(copy->isEqual(OsiStringHashTableKey("path", true)));
    delete copy;
}

TEST(HashTable, NonUniqueKeepsInsertionOrderBothWays)
{
    OsiHashTable table(false, 100);
    OsiNumberHashTableKey seven(7);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(table.insert(&items[i], seven));
    // 107 mod 100 is 7, so this item shares key 7's bucket. The keyed walk must skip it, but
    // count() still includes it.
    ASSERT_TRUE(table.insert(&items[5], OsiNumberHashTableKey(107)));  // same bucket, other key
    OsiHashTableIter it(table, seven);
    EXPECT_EQ(walk(it), (std::vector<void*>{&items[0], &items[1], &items[2]}));
    std::vector<void*> back;
    // last() and prev() visit the same matches in reverse insertion order.
    for (void* p = it.last(); p; p = it.prev())
        back.push_back(p);
    EXPECT_EQ(back, (std::vector<void*>{&items[2], &items[1], &items[0]}));
    EXPECT_EQ(table.count(), 4);
}

TEST(HashTable, UniqueRefusesSecondEqualKey)
{
    OsiHashTable table(true, 100);
    EXPECT_TRUE(table.insert(&items[0], OsiStringHashTableKey("a", true)));
    // A unique table refuses an equal key and keeps the first item.
    EXPECT_FALSE(table.insert(&items[1], OsiStringHashTableKey("a", true)));
    EXPECT_EQ(table.find(OsiStringHashTableKey("a", true)), &items[0]);
    // A null item is refused, so count stays at 1.
    EXPECT_FALSE(table.insert(nullptr, OsiStringHashTableKey("b", true)));
    EXPECT_EQ(table.count(), 1);
}

TEST(HashTable, KeysSharingABucketStayApart)
{
    OsiHashTable table(false, 100);
    table.insert(&items[0], OsiNumberHashTableKey(3));
    table.insert(&items[1], OsiNumberHashTableKey(103));
    EXPECT_EQ(table.find(OsiNumberHashTableKey(103)), &items[1]);
    // find(item, key) asks whether that exact pair is stored. items[0] under 103 is absent even
    // though the bucket is shared.
    EXPECT_TRUE(table.find(&items[0], OsiNumberHashTableKey(3)));
    EXPECT_FALSE(table.find(&items[0], OsiNumberHashTableKey(103)));
    EXPECT_EQ(table.find(OsiStringHashTableKey("Ab", true)), nullptr);
}

TEST(HashTable, RemoveVariants)
{
    OsiHashTable table(false, 10);
    OsiNumberHashTableKey k(1);
    table.insert(&items[0], k);
    table.insert(&items[1], k);
    table.insert(&items[2], OsiNumberHashTableKey(2));
    // Removing a pair fails when the item is stored under another key.
    EXPECT_FALSE(table.remove(&items[2], k));
    EXPECT_TRUE(table.remove(&items[1], k));
    // remove(key) alone takes the remaining entry with that key, items[0], so the next call finds
    // nothing.
    EXPECT_TRUE(table.remove(k));
    EXPECT_FALSE(table.remove(k));
    EXPECT_EQ(table.count(), 1);
    // removeAll empties every bucket, and later lookups return null.
    table.removeAll();
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(table.find(OsiNumberHashTableKey(2)), nullptr);
}

TEST(HashTable, KeylessOrderReachesTheLastBucket)
{
    OsiHashTable table(false, 10);
    table.insert(&items[0], OsiNumberHashTableKey(9));
    table.insert(&items[1], OsiNumberHashTableKey(19));
    table.insert(&items[2], OsiNumberHashTableKey(0));
    // The keyless walk goes bucket by bucket from 0 upward, and within a bucket in insertion
    // order: key 0 in bucket 0, then 9 and 19 in bucket 9, the last of the 10 buckets.
    OsiKeylessHashTableIter it(table);
    std::vector<void*> seen;
    for (void* p = it.first(); p; p = it.next())
        seen.push_back(p);
    EXPECT_EQ(seen, (std::vector<void*>{&items[2], &items[0], &items[1]}));
    std::vector<void*> back;
    for (void* p = it.last(); p; p = it.prev())
        back.push_back(p);
    EXPECT_EQ(back, (std::vector<void*>{&items[1], &items[0], &items[2]}));

    OsiHashTableNode* node = nullptr;
    int bucket = 0;
    std::vector<void*> found;
    // node and bucket act as the cursor that findFirst and findNext update, and they must yield
    // the keyless iterator's order.
    for (void* p = table.findFirst(node, bucket); p; p = table.findNext(node, bucket))
        found.push_back(p);
    EXPECT_EQ(found, seen);
}

TEST(HashTable, ForwardWalkSurvivesRemovalThroughTheTable)
{
    OsiHashTable table(false, 100);
    OsiNumberHashTableKey k(4);
    for (int i = 0; i < 4; ++i)
        table.insert(&items[i], k);
    OsiHashTableIter it(table, k);
    OsiHashTableIter second(table, k);
    ASSERT_EQ(it.first(), &items[0]);
    ASSERT_EQ(it.next(), &items[1]);
    // find() places the second iterator on items[1], beside the one that reached it by next().
    second.find(&items[1]);
    // Both iterators rest on items[1]; both move when it goes.
    table.remove(&items[1], k);
    EXPECT_EQ(it.next(), &items[2]);
    EXPECT_EQ(second.next(), &items[2]);
    // Two removals in a row before the next step still skip nothing.
    table.remove(&items[2], k);
    // items[0] lies behind the iterator's position, so removing it does not disturb the walk.
    table.remove(&items[0], k);
    EXPECT_EQ(it.next(), &items[3]);
}

TEST(HashTable, RemovingTheFirstMatchUnderAForwardWalkContinues)
{
    OsiHashTable table(false, 100);
    OsiNumberHashTableKey k(4);
    table.insert(&items[0], k);
    table.insert(&items[1], k);
    OsiHashTableIter it(table, k);
    // A new iterator already rests on the first match, so current() works without first().
    ASSERT_EQ(it.current(), &items[0]);
    table.remove(&items[0], k);
    EXPECT_EQ(it.next(), &items[1]);
    EXPECT_EQ(it.next(), nullptr);

    OsiKeylessHashTableIter all(table);
    ASSERT_EQ(all.current(), &items[1]);
    // Key 5 lands in bucket 5, after key 4's bucket, so once its node goes the keyless iterator
    // must cross into a later bucket.
    table.insert(&items[2], OsiNumberHashTableKey(5));
    table.remove(&items[1], k);
    EXPECT_EQ(all.next(), &items[2]);
}

TEST(HashTable, IteratorRemove)
{
    OsiHashTable table(false, 100);
    OsiNumberHashTableKey k(1);
    for (int i = 0; i < 3; ++i)
        table.insert(&items[i], k);
    const OsiHashTable& constant = table;
    // An iterator over a const table cannot remove: remove() returns null and the table is
    // unchanged.
    OsiHashTableIter reader(constant, k);
    EXPECT_EQ(reader.remove(), nullptr);
    EXPECT_EQ(table.count(), 3);

    OsiHashTableIter it(table, k);
    it.find(&items[1]);
    // remove() returns the removed item and moves the iterator to the next match, while the other
    // iterator on items[0] stays put.
    EXPECT_EQ(it.remove(), &items[1]);
    EXPECT_EQ(it.current(), &items[2]);
    EXPECT_EQ(reader.current(), &items[0]);
    EXPECT_EQ(table.count(), 2);

    OsiKeylessHashTableIter all(table);
    // The keyless iterator removes its current item too, and reader, which rested on items[0],
    // then reaches items[2].
    EXPECT_EQ(all.remove(), &items[0]);
    EXPECT_EQ(all.current(), &items[2]);
    EXPECT_EQ(reader.next(), &items[2]);
}

TEST(HashTable, ForAllDoStopsAtTheFirstTrue)
{
    OsiHashTable table(false, 100);
    for (int i = 0; i < 5; ++i)
        table.insert(&items[i], OsiNumberHashTableKey(i));
    int calls = 0;
    // Keys 0 to 4 fill buckets 0 to 4 in order, so the callback is called for items 0, 1 and 2 and
    // stops on the first true, giving 3 calls.
    auto stopAtTwo = [](void* item, void* user) {
        ++*static_cast<int*>(user);
        return item == &items[2];
    };
    EXPECT_EQ(table.forAllDo(stopAtTwo, &calls), &items[2]);
    EXPECT_EQ(calls, 3);
    // A null callback visits nothing and returns null.
    EXPECT_EQ(table.forAllDo(nullptr, nullptr), nullptr);
    calls = 0;
    // The keyed form visits only key 4's single item. The callback returns false there, so the
    // result is null.
    EXPECT_EQ(table.forAllDo(stopAtTwo, OsiNumberHashTableKey(4), &calls), nullptr);
    EXPECT_EQ(calls, 1);
}

TEST(HashTable, TableWithoutBucketsRefusesEverything)
{
    // With zero buckets, insert fails, find returns null and iteration yields nothing.
    OsiHashTable table(false, 0);
    EXPECT_FALSE(table.insert(&items[0], OsiNumberHashTableKey(1)));
    EXPECT_EQ(table.find(OsiNumberHashTableKey(1)), nullptr);
    OsiKeylessHashTableIter it(table);
    EXPECT_EQ(it.first(), nullptr);
}
