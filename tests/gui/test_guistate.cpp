/*
 * Tests for GuiStateManager: initial tables, transitions with conditions, value comparisons,
 * logical operators, value toggles, full synchronisation and the observer chain. Each test starts
 * from the fixture's manager, which is built from InitialStates and InitialValues and has the
 * Recorder registered as its first observer. Tests check both the manager's answers and the
 * records the Recorder collected. Managers and operators are reference counted: they are created
 * with new and released with removeReference, and a holder keeps its own reference.
 */
#include <gtest/gtest.h>

#include <vector>

#include "guistate.h"

namespace {

// Record is 105, so Record and Play share bucket 5 when identifiers are bucketed modulo 100.
enum : int32_t { Play = 5, Stop = 6, Record = 105, Loop = 3, Unknown = 999 };
enum : int32_t { SessionOpen = 1, Playing = 11, Level = 12 };

// Columns are identifier, visible, enabled and checked. Here only 1 reads as true, so Play's
// enabled value of 2 gives false.
const GuiStateTransitionAction InitialStates[] = {
    {Play, 1, 2, 0},
    {Stop, 1, 0, 0},
    {Record, 0, 0, 0},
    {Loop, 1, 1, 1},
    {Play, 0, 1, 1},  // a repeated identifier: the first row counts
};
// Level appears twice and keeps 7 from its first row.
const GuiStateValueData InitialValues[] = {{SessionOpen, 0}, {Playing, 0}, {Level, 7}, {Level, 99}};

// Unknown has no row in InitialStates, so invoking this table sends records only for Play and
// Stop.
const GuiStateTransitionAction StartPlaying[] = {
    {Play, GuiStateUnchanged, GuiStateFalse, GuiStateTrue},
    {Unknown, GuiStateTrue, GuiStateTrue, GuiStateTrue},
    {Stop, GuiStateUnchanged, GuiStateTrue, GuiStateUnchanged},
};
const GuiStateTransitionAction StopPlaying[] = {
    {Play, GuiStateUnchanged, GuiStateTrue, GuiStateFalse},
    {Stop, GuiStateUnchanged, GuiStateFalse, GuiStateUnchanged},
};
const GuiStateTransitionAction Untouched[] = {
    {Record, GuiStateUnchanged, GuiStateUnchanged, GuiStateUnchanged},
};
const GuiStateTransitionAction ShowRecord[] = {{Record, GuiStateTrue, GuiStateTrue, GuiStateUnchanged}};

// Collects every record the manager sends, with the manager's view of the
// command at that moment.
struct Recorder {
    struct Seen {
        GuiStateSet set;
        // Read from the manager inside the callback, so it shows whether the row had been applied
        // when its record went out.
        bool enabledInManager;
    };
    GuiStateManager* manager = nullptr;
    std::vector<Seen> seen;
    // Holds this, so the Recorder must stay at the same address while it is registered.
    GuiStateSetCallbackInstance instance{&Recorder::callback, this};

    // Returning false lets observers registered later in the chain see the same record.
    static bool callback(void* user, void* data)
    {
        auto* self = static_cast<Recorder*>(user);
        auto* set = static_cast<GuiStateSet*>(data);
        self->seen.push_back({*set, self->manager->isEnabled(set->stateId)});
        return false;
    }
};

// Counts evaluations and destructions, to see short-circuiting and releases.
class Probe : public GuiStateValueOperator {
public:
    // The counters are held by reference so the test can read them after the probe is destroyed.
    Probe(bool answer, int& evaluations, int& destroyed)
        : answer_(answer), evaluations_(evaluations), destroyed_(destroyed)
    {
    }
    ~Probe() override { ++destroyed_; }
    bool prepare(GuiStateManager*) override { return true; }
    bool result() const override
    {
        // Counts only real evaluations, so a skipped operand leaves the count unchanged.
        ++evaluations_;
        return answer_;
    }

private:
    bool answer_;
    int& evaluations_;
    int& destroyed_;
};

class GuiStateManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counts 5 and 4 include the duplicate rows, which the manager must skip.
        manager = new GuiStateManager(InitialStates, 5, InitialValues, 4);
        recorder.manager = manager;
        manager->registerCallback(recorder.instance);
    }
    // Test LogicalOperators releases the fixture's manager and then builds a new one, so there is
    // always a manager left to release here.
    void TearDown() override { manager->removeReference(); }

    GuiStateManager* manager = nullptr;
    Recorder recorder;
};

TEST_F(GuiStateManagerTest, InitialTablesFirstRowWins)
{
    EXPECT_TRUE(manager->isVisible(Play));
    EXPECT_FALSE(manager->isEnabled(Play));  // 2 is not true in an initial table
    EXPECT_FALSE(manager->isChecked(Play));
    EXPECT_TRUE(manager->isChecked(Loop));
    EXPECT_EQ(manager->stateValue(Level), 7);
    // Identifiers absent from the tables read as no state, invisible and value 0, and setting a
    // value for one does not create it.
    EXPECT_EQ(manager->state(Unknown), nullptr);
    EXPECT_FALSE(manager->isVisible(Unknown));
    EXPECT_EQ(manager->stateValue(Unknown), 0);
    manager->stateValue(Unknown, 5);
    EXPECT_EQ(manager->findStateValue(Unknown), nullptr);
}

TEST_F(GuiStateManagerTest, TransitionUpdatesStatesAndNotifiesPerKnownCommand)
{
    ASSERT_TRUE(manager->registerStateTransition(100, StartPlaying, 3, nullptr));
    EXPECT_TRUE(manager->invokeTransition(100));
    ASSERT_EQ(recorder.seen.size(), 2u);  // the unknown command is skipped
    const GuiStateSet& play = recorder.seen[0].set;
    EXPECT_EQ(play.stateId, Play);
    EXPECT_EQ(play.transitionId, 100);
    EXPECT_TRUE(play.setChecked && play.checked);
    EXPECT_TRUE(play.setEnabled && !play.enabled);
    EXPECT_FALSE(play.setVisible);
    // Play stays visible because its row leaves visibility unchanged and the initial table made it
    // visible.
    EXPECT_TRUE(manager->isChecked(Play));
    EXPECT_TRUE(manager->isVisible(Play));
    // Each row is applied before its record goes out, and not before.
    EXPECT_FALSE(recorder.seen[0].enabledInManager);
    EXPECT_TRUE(recorder.seen[1].enabledInManager);
    EXPECT_TRUE(manager->isEnabled(Stop));

    recorder.seen.clear();
    // 999 has no registered transition, so invoking it returns false.
    EXPECT_FALSE(manager->invokeTransition(Unknown));
    EXPECT_TRUE(recorder.seen.empty());

    // Rows that change nothing still send a record, with no field to apply.
    manager->registerStateTransition(101, Untouched, 1, nullptr);
    manager->invokeTransition(101);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_FALSE(recorder.seen[0].set.setChecked || recorder.seen[0].set.setEnabled ||
                 recorder.seen[0].set.setVisible);
}

// Condition arguments are a value identifier, a second value identifier and a constant.
TEST_F(GuiStateManagerTest, TransitionsUnderOneIdentifierRunInOrderWhenTheirConditionHolds)
{
    auto* notPlaying = new GuiStateValueEqual(Playing, 0, 0);
    auto* sessionOpen = new GuiStateValueNotEqual(SessionOpen, 0, 0);
    ASSERT_TRUE(manager->registerStateTransition(200, StartPlaying, 3, sessionOpen));
    ASSERT_TRUE(manager->registerStateTransition(200, ShowRecord, 1, notPlaying));
    // The manager holds its own references, so releasing these does not end the registered
    // conditions.
    notPlaying->removeReference();
    sessionOpen->removeReference();

    // SessionOpen starts at 0, so only notPlaying (Playing == 0) holds.
    EXPECT_TRUE(manager->invokeTransition(200));  // only the second condition holds
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].set.stateId, Record);

    recorder.seen.clear();
    manager->stateValue(SessionOpen, 1);  // conditions read values when evaluated
    manager->invokeTransition(200);
    ASSERT_EQ(recorder.seen.size(), 3u);
    EXPECT_EQ(recorder.seen[0].set.stateId, Play);
    EXPECT_EQ(recorder.seen[1].set.stateId, Stop);
    EXPECT_EQ(recorder.seen[2].set.stateId, Record);

    // Removal matches both identifier and table, and StopPlaying was never registered under 200.
    EXPECT_FALSE(manager->unRegisterStateTransition(200, StopPlaying));
    EXPECT_TRUE(manager->unRegisterStateTransition(200, StartPlaying));
    recorder.seen.clear();
    manager->invokeTransition(200);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].set.stateId, Record);
}

TEST_F(GuiStateManagerTest, RegistrationRefusesNullTablesAndUnboundComparisons)
{
    EXPECT_FALSE(manager->registerStateTransition(1, nullptr, 1, nullptr));
    auto* unbound = new GuiStateValueGreaterThan(Unknown, 0, 0);
    auto* bound = new GuiStateValueEqual(Playing, 0, 0);
    auto* combined = new GuiStateValueAndOperator(bound, unbound);
    bound->removeReference();
    // Greater-than on the unknown value 999 cannot be bound, so registration fails. The And
    // operator fails for the same reason, through its right operand.
    EXPECT_FALSE(manager->registerStateTransition(2, ShowRecord, 1, unbound));
    EXPECT_FALSE(manager->registerStateTransition(3, ShowRecord, 1, combined));
    EXPECT_FALSE(manager->invokeTransition(2));
    EXPECT_FALSE(manager->invokeTransition(3));
    EXPECT_FALSE(unbound->result());  // never reads an unbound value
    // combined holds references to both operands, so bound stays alive until this release.
    combined->removeReference();
    unbound->removeReference();
    // An empty action table is allowed and changes nothing.
    EXPECT_TRUE(manager->registerStateTransition(4, ShowRecord, 0, nullptr));
    EXPECT_TRUE(manager->invokeTransition(4));
    EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(GuiStateManagerTest, ComparisonsTable)
{
    // Comparisons use the second identifier's value when one exists. Otherwise they use the
    // constant: 4 > 3 is true, and 4 < 7 uses Level.
    manager->stateValue(Playing, 4);  // compared with Level = 7 or a constant
    struct Case {
        GuiStateValueOperator* op;
        bool expected;
    } cases[] = {
        {new GuiStateValueGreaterThan(Playing, 0, 3), true},
        {new GuiStateValueGreaterThan(Playing, 0, 4), false},
        {new GuiStateValueGreaterThanOrEqual(Playing, 0, 4), true},
        {new GuiStateValueLessThan(Playing, Level, 0), true},
        {new GuiStateValueLessThanOrEqual(Level, Playing, 100), false},
        {new GuiStateValueEqual(Playing, 0, 4), true},
        {new GuiStateValueNotEqual(Playing, 0, 4), false},
        {new GuiStateValueEqual(Playing, Unknown, 4), true},  // no such value: the constant
        {new GuiStateValueLessThan(Playing, 0, -2147483647 - 1), false},  // signed comparison
    };
    int i = 0;
    for (const Case& c : cases) {
        // prepare binds the operator to this manager's values before result is read.
        EXPECT_TRUE(c.op->prepare(manager)) << i;
        EXPECT_EQ(c.op->result(), c.expected) << i;
        c.op->removeReference();
        ++i;
    }
}

TEST_F(GuiStateManagerTest, LogicalOperatorsShortCircuitAndReleaseTheirOperands)
{
    int evaluations = 0, destroyed = 0;
    struct Case {
        int kind;  // 0 and, 1 or, 2 xor
        bool left, right, expected;
        // Short-circuiting: And stops after a false left operand and Or stops after a true one, so
        // each makes one evaluation. Xor always evaluates both.
        int evaluated;
    } cases[] = {
        {0, false, true, false, 1}, {0, true, true, true, 2},  {1, true, false, true, 1},
        {1, false, false, false, 2}, {2, true, true, false, 2}, {2, true, false, true, 2},
    };
    for (const Case& c : cases) {
        evaluations = 0;
        auto* left = new Probe(c.left, evaluations, destroyed);
        auto* right = new Probe(c.right, evaluations, destroyed);
        GuiStateValueOperator* op;
        if (c.kind == 0)
            op = new GuiStateValueAndOperator(left, right);
        else if (c.kind == 1)
            op = new GuiStateValueOrOperator(left, right);
        else
            op = new GuiStateValueXorOperator(left, right);
        left->removeReference();
        right->removeReference();
        auto* negated = new GuiStateValueNotOperator(op);
        // negated still holds op, so op stays usable after this release.
        op->removeReference();
        // Evaluations are checked before negated runs, so only op's own evaluation is counted.
        EXPECT_EQ(op->result(), c.expected) << c.kind << c.left << c.right;
        EXPECT_EQ(evaluations, c.evaluated) << c.kind << c.left << c.right;
        EXPECT_EQ(negated->result(), !c.expected);
        negated->removeReference();
    }
    // Six cases with two probes each. Releasing negated releases op, which releases both probes.
    EXPECT_EQ(destroyed, 12);

    // A transition's condition lives until the manager goes.
    destroyed = 0;
    auto* probe = new Probe(true, evaluations, destroyed);
    manager->registerStateTransition(7, ShowRecord, 1, probe);
    probe->removeReference();
    EXPECT_EQ(destroyed, 0);
    // Destroying the manager releases the condition registered with transition 7, which destroys
    // the probe.
    manager->removeReference();
    EXPECT_EQ(destroyed, 1);
    manager = new GuiStateManager(nullptr, 0, nullptr, 0);
}

TEST_F(GuiStateManagerTest, ToggleByValueRunsTheTransitionBeforeTheValueChanges)
{
    auto* playing = new GuiStateValueEqual(Playing, 0, 1);
    manager->registerStateTransition(300, StopPlaying, 2, playing);
    manager->registerStateTransition(301, StartPlaying, 3, nullptr);
    playing->removeReference();

    // Toggling runs the second identifier when turning on and the third when turning off.
    manager->stateValue(Playing, 1);
    // Playing is 1, so the toggle runs 300 first. Its condition Playing == 1 still holds, and
    // StopPlaying sends two records.
    EXPECT_EQ(manager->stateToggle(Playing, 301, 300), 0);
    EXPECT_EQ(manager->stateValue(Playing), 0);
    ASSERT_EQ(recorder.seen.size(), 2u);  // the condition saw the old value 1
    EXPECT_EQ(recorder.seen[0].set.transitionId, 300);

    recorder.seen.clear();
    EXPECT_EQ(manager->stateToggle(Playing, 301, 300), 1);
    EXPECT_EQ(recorder.seen[0].set.transitionId, 301);
    // The Recorder is cleared next, so no records are checked for this call.
    EXPECT_EQ(manager->stateToggle(Unknown, 301, 300), 1);  // unknown value: on, still 1

    recorder.seen.clear();
    // The flag true is turned to false, so 300 runs while Playing is still 1 and sends two
    // records. stateSet(true) runs 301 for two more. stateSet(false) runs 999, which has no
    // transitions.
    EXPECT_FALSE(manager->stateToggle(true, 301, 300));
    EXPECT_TRUE(manager->stateSet(true, 301, 300));
    EXPECT_FALSE(manager->stateSet(false, 301, Unknown));
    ASSERT_EQ(recorder.seen.size(), 2u + 2u);
    EXPECT_EQ(recorder.seen[0].set.transitionId, 300);
    EXPECT_EQ(recorder.seen[2].set.transitionId, 301);

    manager->stateValue(Level, 2147483647);
    // Increment wraps from 2147483647 to the minimum int32, and decrement wraps back.
    EXPECT_EQ(manager->incrementStateValue(Level), -2147483647 - 1);
    EXPECT_EQ(manager->decrementStateValue(Level), 2147483647);
    EXPECT_EQ(manager->incrementStateValue(Unknown), 0);
}

// The full state goes out bucket by bucket (identifier modulo 100), in the
// order of adding within a bucket.
TEST_F(GuiStateManagerTest, SynchroniseSendsEveryStateInTableOrder)
{
    // Buckets 3, 5 and 6 give Loop, then Play followed by Record (added after Play in bucket 5),
    // then Stop.
    EXPECT_TRUE(manager->synchronise());
    std::vector<int32_t> order;
    for (const auto& seen : recorder.seen) {
        order.push_back(seen.set.stateId);
        // Synchronise records carry transition -1 and set all three fields.
        EXPECT_EQ(seen.set.transitionId, -1);
        EXPECT_TRUE(seen.set.setChecked && seen.set.setEnabled && seen.set.setVisible);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{Loop, Play, Record, Stop}));
    EXPECT_TRUE(recorder.seen[0].set.checked);
    EXPECT_FALSE(recorder.seen[1].set.enabled);

    GuiStateManager* empty = new GuiStateManager(nullptr, 0, nullptr, 0);
    // With no states there is nothing to send, so synchronise returns false.
    EXPECT_FALSE(empty->synchronise());
    empty->removeReference();
}

TEST_F(GuiStateManagerTest, ObserversRunInChainOrderUntilOneAnswersTrue)
{
    struct Stopper {
        int calls = 0;
        static bool callback(void* user, void*)
        {
            ++static_cast<Stopper*>(user)->calls;
            return true;
        }
    } stopper;
    Recorder late;
    // late must know the manager because its callback queries isEnabled.
    late.manager = manager;
    GuiStateSetCallbackInstance stop(&Stopper::callback, &stopper);
    // Chain order is Recorder (from the fixture), then Stopper, then late. Stopper returns true,
    // so late is never reached.
    manager->registerCallback(stop);
    manager->registerCallback(late.instance);
    manager->synchronise();
    EXPECT_EQ(recorder.seen.size(), 4u);
    EXPECT_EQ(stopper.calls, 4);
    EXPECT_TRUE(late.seen.empty());
    // With the stopper removed, late follows the Recorder and gets all four records.
    manager->unRegisterCallback(stop);
    manager->synchronise();
    EXPECT_EQ(late.seen.size(), 4u);
}

}  // namespace
