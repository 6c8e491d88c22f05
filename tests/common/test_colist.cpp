/*
 * Tests the doubly linked list of item pointers: adding at either end, removing by item or from an
 * end, sorting with an optional duplicate callback, and forAllDo, whose callback may remove the
 * item it is given. Iterators pass through a sentinel between the last and first items, where
 * current() is null. They survive removal of the node they rest on and detach when the list is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "colist.h"

namespace {

int values[] = {0, 1, 2, 3, 4};

// Each element of values equals its own index, so the item pointers read back as small numbers.
std::vector<int> contents(const OsiList& list)
{
    std::vector<int> out;
    OsiListIter it(list);
    for (void* p = it.first(); p; p = it.next())
        out.push_back(*static_cast<int*>(p));
    return out;
}

int ascending(const void* a, const void* b)
{
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// Counts the calls the sort makes to the duplicate callback.
int duplicates = 0;
void countDuplicate(void*) { ++duplicates; }

} // namespace

TEST(OsiList, InsertAppendAndRefuseNull)
{
    OsiList list;
    // Null items are refused at either end.
    EXPECT_FALSE(list.append(nullptr));
    EXPECT_FALSE(list.insert(nullptr));
    EXPECT_EQ(list.count(), 0);
    list.append(&values[2]);
    // insert() adds at the front and append() at the back, giving 1, 2, 3.
    list.insert(&values[1]);
    list.append(&values[3]);
    EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.removeFirst(), &values[1]);
    EXPECT_EQ(list.removeLast(), &values[3]);
    EXPECT_TRUE(list.remove(&values[2]));
    // Removing an absent item returns false.
    EXPECT_FALSE(list.remove(&values[2]));
    // Both ends of an empty list return null.
    EXPECT_EQ(list.removeFirst(), nullptr);
    EXPECT_EQ(list.removeLast(), nullptr);
    EXPECT_EQ(list.count(), 0);
}

TEST(OsiList, IteratorsSurviveRemovalOfTheirNode)
{
    OsiList list;
    for (int i = 1; i <= 3; ++i)
        list.append(&values[i]);

    OsiListIter forward(list);
    forward.find(&values[2]);
    OsiListIter backward(list);
    backward.last();
    ASSERT_EQ(backward.prev(), &values[2]);

    list.remove(&values[2]);
    // An iterator on a removed node steps back against its last direction of travel. forward falls
    // back to 1, so next() continues at 3, while backward moves to 3, so prev() continues at 1.
    EXPECT_EQ(forward.current(), &values[1]);
    EXPECT_EQ(forward.next(), &values[3]);
    EXPECT_EQ(backward.current(), &values[3]);
    EXPECT_EQ(backward.prev(), &values[1]);

    // Removing the last item under an iterator, then stepping: the end.
    forward.find(&values[3]);
    // forward falls back to 1, whose successor is the sentinel.
    list.remove(&values[3]);
    EXPECT_EQ(forward.next(), nullptr);
    // Walking off an end lands on the sentinel; one more step wraps.
    EXPECT_EQ(forward.next(), &values[1]);
}

TEST(OsiList, FindMissingLeavesIteratorOnTheSentinel)
{
    OsiList list;
    list.append(&values[1]);
    OsiListIter it(list);
    // A missing item returns false and leaves the iterator on the sentinel, from which next()
    // gives the first item.
    EXPECT_FALSE(it.find(&values[4]));
    EXPECT_EQ(it.current(), nullptr);
    EXPECT_EQ(it.next(), &values[1]);
}

TEST(OsiList, SortWithAndWithoutDuplicates)
{
    OsiList a;
    a.append(&values[3]);
    a.append(&values[1]);
    a.append(&values[2]);
    a.sort(ascending, nullptr);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 3}));

    int two = 2;
    OsiList b;
    b.append(&values[2]);
    b.append(&values[1]);
    b.append(&two);
    duplicates = 0;
    // Equal items, two and values[2], are merged: one is dropped, passed to the callback, and the
    // count falls to 2.
    b.sort(ascending, countDuplicate);
    EXPECT_EQ(contents(b), (std::vector<int>{1, 2}));
    EXPECT_EQ(duplicates, 1);
    EXPECT_EQ(b.count(), 2);

    int four[] = {4, 0, 4, 3, 1};
    OsiList c;
    for (int& v : four)
        c.append(&v);
    // Without a callback, both 4s stay.
    c.sort(ascending, nullptr);
    EXPECT_EQ(contents(c), (std::vector<int>{0, 1, 3, 4, 4}));
    EXPECT_EQ(c.count(), 5);
}

TEST(OsiList, ForAllDoMayRemoveTheItemItIsGiven)
{
    OsiList list;
    for (int i = 0; i < 5; ++i)
        list.append(&values[i]);
    struct Context {
        OsiList* list;
        std::vector<int> seen;
    } context{&list, {}};
    // Even items are removed as they are seen. The walk continues past each removal and stops at
    // 3, so 4 is never visited and stays.
    auto removeEven = [](void* item, void* user) {
        auto* c = static_cast<Context*>(user);
        int v = *static_cast<int*>(item);
        c->seen.push_back(v);
        if (v % 2 == 0)
            c->list->remove(item);
        return v == 3;
    };
    EXPECT_EQ(list.forAllDo(removeEven, &context), &values[3]);
    EXPECT_EQ(context.seen, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(contents(list), (std::vector<int>{1, 3, 4}));
    // A null callback returns null.
    EXPECT_EQ(list.forAllDo(nullptr, nullptr), nullptr);
}

TEST(OsiList, DestroyedListDetachesIterators)
{
    auto* list = new OsiList;
    list->append(&values[1]);
    OsiListIter it(*list);
    it.first();
    // Deleting the list detaches its iterators, so current(), next() and first() then return null.
    delete list;
    EXPECT_EQ(it.current(), nullptr);
    EXPECT_EQ(it.next(), nullptr);
    EXPECT_EQ(it.first(), nullptr);
}
