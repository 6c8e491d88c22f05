/*
 * Tests reference counting and callback chains built from OsiReferenceCount and
 * OsiCallbackInstance. Counted bumps a caller's counter when it is destroyed, so a test sees
 * exactly which reference drop deleted it. In each chain test, every observer appends its name to
 * a shared log and may unlink, delete or link an instance in the middle of the walk. The log then
 * shows the order of the calls and which observers were reached. The CallbackChain fixture links
 * A, B and C to one head.
 */
#include <gtest/gtest.h>

#include <string>

#include "corefcount.h"

namespace {

struct Counted : OsiReferenceCount {
    explicit Counted(int& deletions) : deletions(deletions) {}
    ~Counted() override { ++deletions; }
    int& deletions;
};

struct Observer {
    std::string name;
    std::string* log;
    bool answer = false;
    OsiCallbackInstance* self = nullptr;
    OsiCallbackInstance* other = nullptr;  // unlinked or linked by the callback
    const OsiCallbackInstance* head = nullptr;
    enum { Nothing, UnlinkSelf, DeleteSelf, UnlinkOther, LinkOther } action = Nothing;
};

// The returned answer decides the walk: true stops notify there and makes it return true, as the
// test at 71 shows.
bool observe(void* user, void*)
{
    auto* o = static_cast<Observer*>(user);
    *o->log += o->name;
    switch (o->action) {
    case Observer::UnlinkSelf: o->self->unlink(); break;
    // Clearing self lets the test confirm that the deletion ran inside the callback.
    case Observer::DeleteSelf: delete o->self; o->self = nullptr; break;
    case Observer::UnlinkOther: o->other->unlink(); break;
    // Resetting the action keeps a later call of A from linking the same instance a second time.
    case Observer::LinkOther: o->other->link(o->head); o->action = Observer::Nothing; break;
    default: break;
    }
    return o->answer;
}

} // namespace

TEST(ReferenceCount, DeletedExactlyOnceAtTheLastDrop)
{
    int deletions = 0;
    auto* c = new Counted(deletions);
    EXPECT_EQ(c->referenceCount(), 1);
    c->addReference();
    EXPECT_FALSE(c->removeReference());
    EXPECT_EQ(deletions, 0);
    EXPECT_TRUE(c->removeReference());
    EXPECT_EQ(deletions, 1);
}

class CallbackChain : public ::testing::Test {
protected:
    std::string log;
    OsiCallbackInstance head;
    Observer a{"A", &log}, b{"B", &log}, c{"C", &log};
    OsiCallbackInstance ia{observe, &a}, ib{observe, &b}, ic{observe, &c};
    // The link order sets the call order A, B, C; the self pointers let observers act on their own
    // instance.
    void linkAll()
    {
        ia.link(&head);
        ib.link(&head);
        ic.link(&head);
        a.self = &ia;
        b.self = &ib;
        c.self = &ic;
    }
};

TEST_F(CallbackChain, CallsInLinkOrderUntilOneHandles)
{
    EXPECT_FALSE(head.notify(nullptr));
    linkAll();
    EXPECT_FALSE(head.notify(nullptr));
    EXPECT_EQ(log, "ABC");
    log.clear();
    b.answer = true;
    EXPECT_TRUE(head.notify(nullptr));
    EXPECT_EQ(log, "AB");
}

TEST_F(CallbackChain, ObserverUnlinksItselfDuringNotify)
{
    linkAll();
    b.action = Observer::UnlinkSelf;
    head.notify(nullptr);
    EXPECT_EQ(log, "ABC");
    EXPECT_FALSE(ib.isLinked());
    log.clear();
    head.notify(nullptr);
    EXPECT_EQ(log, "AC");
}

TEST_F(CallbackChain, ObserverDestroyedDuringNotify)
{
    linkAll();
    Observer d{"D", &log};
    // Heap-allocated because observe deletes it during notify.
    auto* id = new OsiCallbackInstance(observe, &d);
    d.self = id;
    d.action = Observer::DeleteSelf;
    ia.unlink();
    id->link(&head);   // order: B C D
    // Relinking A puts it after D, so the walk must survive D's deletion to log "BCDA".
    ia.link(&head);    // order: B C D A
    head.notify(nullptr);
    EXPECT_EQ(log, "BCDA");
    EXPECT_EQ(d.self, nullptr);
}

TEST_F(CallbackChain, ObserverUnlinksTheNextOne)
{
    linkAll();
    a.action = Observer::UnlinkOther;
    a.other = &ib;
    head.notify(nullptr);
    EXPECT_EQ(log, "AC");
}

TEST_F(CallbackChain, ObserverLinkedDuringNotifyIsReachedInTheSameWalk)
{
    ia.link(&head);
    a.action = Observer::LinkOther;
    a.other = &ib;
    a.head = &head;
    head.notify(nullptr);
    EXPECT_EQ(log, "AB");
}

TEST_F(CallbackChain, CopyIsAnUnlinkedObserver)
{
    linkAll();
    OsiCallbackInstance copy(ib);
    EXPECT_FALSE(copy.isLinked());
    EXPECT_FALSE(copy.isHead());
    EXPECT_EQ(copy.user(), &b);
    copy.link(&head);
    head.notify(nullptr);
    // The copy keeps the callback and user of ib, so B is logged a second time, at the end.
    EXPECT_EQ(log, "ABCB");
}

TEST_F(CallbackChain, DestroyedHeadLeavesObserversUnlinked)
{
    auto* h = new OsiCallbackInstance;
    ia.link(h);
    // Deleting the head leaves ia unlinked, free to join another head.
    delete h;
    OsiCallbackInstance other;
    ia.link(&other);
    EXPECT_FALSE(other.notify(nullptr));
    EXPECT_EQ(log, "A");
}
