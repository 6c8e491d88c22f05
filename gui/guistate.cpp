/*
 * Keeps the checked, enabled and visible flags of identified UI elements and pushes changes to
 * listeners. A GuiStateManager owns three hash tables keyed by id: state records, integer values,
 * and transitions. Each transition is a list of action rows with an optional condition tree.
 * Before a transition is stored, its condition tree is bound to the manager's values. Invoking it
 * evaluates the condition, updates the records and sends each change as a GuiStateSet through a
 * callback chain. GuiStateSet::invoke applies such a record to a window, control, tool bar or menu
 * whose id matches, and GuiFindChildWindow finds windows by id under a root.
 */
#include "guistate.h"

#include <wx/checkbox.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/tglbtn.h>
#include <wx/toolbar.h>
#include <wx/window.h>

namespace {

// Bucket counts handed to the manager's three tables in its constructor.
constexpr int StateBuckets = 100;
constexpr int ValueBuckets = 20;
constexpr int TransitionBuckets = 100;

template <class T>
void deleteAll(OsiHashTable& table)
{
    {
        // The braces end the iterator's life before removeAll empties the table it walks.
        OsiKeylessHashTableIter iter(table);
        for (void* item = iter.current(); item; item = iter.next())
            delete static_cast<T*>(item);
    }
    table.removeAll();
}

// Applies the enable and show fields of a record to a window.
void enableOrShow(const GuiStateSet& set, wxWindow* window)
{
    if (set.setEnabled) {
        window->Enable(set.enabled);
        // Refresh followed by Update repaints the window at once instead of waiting for the next
        // paint event.
        window->Refresh(true);
        window->Update();
    }
    if (set.setVisible) {
        bool wasShown = window->IsShown();
        window->Show(set.visible);
        // Layout runs only when visibility really changed, since showing or hiding a child changes
        // how the parent arranges its children.
        if (window->GetParent() && wasShown != set.visible)
            window->GetParent()->Layout();
    }
}

// The controls with a value: identifier test, value, then enable and show.
template <class Control>
bool invokeChecked(const GuiStateSet& set, Control* control)
{
    // False on an id mismatch, so a caller can offer the same record to other controls until one
    // takes it.
    if (!control || control->GetId() != set.stateId)
        return false;
    if (set.setChecked)
        control->SetValue(set.checked);
    enableOrShow(set, control);
    return true;
}

void applyToItem(const GuiStateSet& set, wxMenuItem* item)
{
    if (!item)
        return;
    // Only checkable items take the check; visibility is never applied to menu items.
    if (set.setChecked && item->IsCheckable())
        item->Check(set.checked);
    if (set.setEnabled)
        item->Enable(set.enabled);
}

}  // namespace

// ---- records ----

bool GuiStateSet::invoke(wxWindow* window) const
{
    if (!window || window->GetId() != stateId)
        return false;
    enableOrShow(*this, window);
    return true;
}

bool GuiStateSet::invoke(wxCheckBox* control) const { return invokeChecked(*this, control); }
bool GuiStateSet::invoke(wxRadioButton* control) const { return invokeChecked(*this, control); }
bool GuiStateSet::invoke(wxToggleButton* control) const { return invokeChecked(*this, control); }
bool GuiStateSet::invoke(wxBitmapToggleButton* control) const
{
    return invokeChecked(*this, control);
}

bool GuiStateSet::invoke(wxToolBar* toolBar) const
{
    if (!toolBar)
        return false;
    // A tool bar without this tool still answers true, as does any non-null menu or menu bar
    // whether or not it holds the item.
    if (!toolBar->FindById(stateId))
        return true;
    if (setChecked)
        toolBar->ToggleTool(stateId, checked);
    if (setEnabled)
        toolBar->EnableTool(stateId, enabled);
    return true;
}

bool GuiStateSet::invoke(wxMenu* menu) const
{
    if (!menu)
        return false;
    applyToItem(*this, menu->FindItem(stateId));
    return true;
}

bool GuiStateSet::invoke(wxMenuBar* menuBar) const
{
    if (!menuBar)
        return false;
    applyToItem(*this, menuBar->FindItem(stateId));
    return true;
}

void GuiStateSet::invokeEnableOrShow(wxWindow* window) const
{
    if (window)
        enableOrShow(*this, window);
}

// ---- conditions ----

GuiStateValueNotOperator::GuiStateValueNotOperator(GuiStateValueOperator* operand)
    : operand_(operand)
{
    // Operands are shared by reference count: each operator holds one reference per operand and
    // gives it back in its destructor.
    if (operand_)
        operand_->addReference();
}

GuiStateValueNotOperator::~GuiStateValueNotOperator()
{
    if (operand_)
        operand_->removeReference();
}

bool GuiStateValueNotOperator::prepare(GuiStateManager* manager)
{
    return operand_ && operand_->prepare(manager);
}

// With no operand the answer is false, not true.
bool GuiStateValueNotOperator::result() const { return operand_ && !operand_->result(); }

GuiStateValueBinaryOperator::GuiStateValueBinaryOperator(GuiStateValueOperator* left,
                                                         GuiStateValueOperator* right)
    : left_(left), right_(right)
{
    if (left_)
        left_->addReference();
    if (right_)
        right_->addReference();
}

GuiStateValueBinaryOperator::~GuiStateValueBinaryOperator()
{
    if (left_)
        left_->removeReference();
    if (right_)
        right_->removeReference();
}

bool GuiStateValueBinaryOperator::prepare(GuiStateManager* manager)
{
    // Both sides are prepared with no short circuit, so every comparison in the tree gets bound
    // even when the left one fails.
    bool left = left_ && left_->prepare(manager);
    bool right = right_ && right_->prepare(manager);
    return left && right;
}

// No null checks here: these rely on a successful prepare, which needs both operands present.
bool GuiStateValueAndOperator::result() const { return left_->result() && right_->result(); }
bool GuiStateValueOrOperator::result() const { return left_->result() || right_->result(); }
bool GuiStateValueXorOperator::result() const
{
    bool left = left_->result();
    return left != right_->result();
}

GuiStateValueComparisonOperator::GuiStateValueComparisonOperator(int32_t valueId,
                                                                 int32_t otherValueId,
                                                                 int32_t constant)
    : constant_(constant), valueId_(valueId), otherValueId_(otherValueId)
{
}

bool GuiStateValueComparisonOperator::prepare(GuiStateManager* manager)
{
    value_ = manager ? manager->findStateValue(valueId_) : nullptr;
    // An other-value id of 1 or more compares against that value, anything lower against the
    // constant. Example: valueId 5, otherValueId 0, constant 3 compares value 5 with 3.
    otherValue_ = manager && otherValueId_ >= 1 ? manager->findStateValue(otherValueId_) : nullptr;
    // Only a missing main value fails the binding; a missing other value falls back to the
    // constant.
    return value_ != nullptr;
}

bool GuiStateValueComparisonOperator::result() const
{
    if (!value_)
        return false;
    return compare(value_->value, otherValue_ ? otherValue_->value : constant_);
}

// ---- transitions ----

GuiStateTransition::GuiStateTransition(int32_t id, const GuiStateTransitionAction* actions,
                                       int32_t count, GuiStateValueOperator* condition)
    : condition_(condition), actions_(actions), count_(count), id_(id)
{
    if (condition_)
        condition_->addReference();
}

GuiStateTransition::~GuiStateTransition()
{
    if (condition_)
        condition_->removeReference();
}

bool GuiStateTransition::prepare(GuiStateManager* manager)
{
    return !condition_ || condition_->prepare(manager);
}

void GuiStateTransition::invokeTransition(const GuiStateSetCallbackInstance& chain,
                                          OsiHashTable& states) const
{
    // A false condition skips the whole transition, and no listener hears of it.
    if (condition_ && !condition_->result())
        return;
    for (int32_t i = 0; i < count_; ++i) {
        const GuiStateTransitionAction& row = actions_[i];
        auto* state = static_cast<GuiState*>(states.find(OsiNumberHashTableKey(row.id)));
        // Rows naming an id with no state record are skipped silently.
        if (!state)
            continue;
        GuiStateSet set;
        set.stateId = row.id;
        set.transitionId = id_;
        if (row.checked != GuiStateUnchanged) {
            set.setChecked = true;
            // The stored record and the outgoing set are updated together. Any value other than
            // GuiStateUnchanged and GuiStateTrue means false.
            set.checked = state->checked = row.checked == GuiStateTrue;
        }
        if (row.enabled != GuiStateUnchanged) {
            set.setEnabled = true;
            set.enabled = state->enabled = row.enabled == GuiStateTrue;
        }
        if (row.visible != GuiStateUnchanged) {
            set.setVisible = true;
            set.visible = state->visible = row.visible == GuiStateTrue;
        }
        // One notification is sent per row, carrying only the fields that row changes.
        chain.notify(&set);
    }
}

// ---- manager ----

GuiStateManager::GuiStateManager(const GuiStateTransitionAction* states, int stateCount,
                                 const GuiStateValueData* values, int valueCount)
    : states_(true, StateBuckets), values_(true, ValueBuckets), transitions_(false, TransitionBuckets)
{
    initialiseState(states, stateCount);
    initialiseStateValue(values, valueCount);
}

GuiStateManager::~GuiStateManager()
{
    // Transitions go first: their conditions keep pointers to value records that are deleted next.
    deleteAll<GuiStateTransition>(transitions_);
    deleteAll<GuiStateValue>(values_);
    deleteAll<GuiState>(states_);
}

void GuiStateManager::initialiseState(const GuiStateTransitionAction* rows, int count)
{
    if (!rows)
        return;
    for (int i = 0; i < count; ++i) {
        OsiNumberHashTableKey key(rows[i].id);
        // For a repeated id the first row wins; later duplicates are ignored, and the same holds
        // for values.
        if (states_.find(key))
            continue;
        auto* state = new GuiState(static_cast<GuiStateType>(rows[i].visible),
                                   static_cast<GuiStateType>(rows[i].enabled),
                                   static_cast<GuiStateType>(rows[i].checked));
        state->id = rows[i].id;
        states_.insert(state, key);
    }
}

void GuiStateManager::initialiseStateValue(const GuiStateValueData* rows, int count)
{
    if (!rows)
        return;
    for (int i = 0; i < count; ++i) {
        OsiNumberHashTableKey key(rows[i].id);
        if (values_.find(key))
            continue;
        values_.insert(new GuiStateValue{rows[i].id, rows[i].value}, key);
    }
}

bool GuiStateManager::registerStateTransition(int transitionId,
                                              const GuiStateTransitionAction* actions, int count,
                                              GuiStateValueOperator* condition)
{
    if (!actions)
        return false;
    // A condition must be bound before the transition can run: one that
    // names a value this manager lacks would have nothing to compare.
    if (condition && !condition->prepare(this))
        return false;
    // The transition keeps the actions pointer rather than a copy, so the rows must outlive its
    // registration.
    transitions_.insert(new GuiStateTransition(transitionId, actions, count, condition),
                        OsiNumberHashTableKey(transitionId));
    return true;
}

bool GuiStateManager::unRegisterStateTransition(int transitionId,
                                                const GuiStateTransitionAction* actions)
{
    OsiHashTableIter iter(transitions_, OsiNumberHashTableKey(transitionId));
    for (void* item = iter.current(); item; item = iter.next()) {
        auto* transition = static_cast<GuiStateTransition*>(item);
        // A transition is matched by id and by the identity of its actions array; only the first
        // match is removed.
        if (transition->actions() == actions) {
            iter.remove();
            delete transition;
            return true;
        }
    }
    return false;
}

bool GuiStateManager::registerCallback(const GuiStateSetCallbackInstance& instance)
{
    instance.link(&chain_);
    return true;
}

bool GuiStateManager::unRegisterCallback(const GuiStateSetCallbackInstance& instance)
{
    instance.unlink();
    return true;
}

// Every transition stored under the id runs, in table order. The answer is true when any exists,
// even if every condition blocked it.
bool GuiStateManager::invokeTransition(int transitionId)
{
    bool found = false;
    OsiHashTableIter iter(transitions_, OsiNumberHashTableKey(transitionId));
    for (void* item = iter.current(); item; item = iter.next()) {
        found = true;
        static_cast<GuiStateTransition*>(item)->invokeTransition(chain_, states_);
    }
    return found;
}

bool GuiStateManager::synchronise()
{
    bool any = false;
    OsiKeylessHashTableIter iter(states_);
    for (void* item = iter.current(); item; item = iter.next()) {
        any = true;
        auto* state = static_cast<GuiState*>(item);
        GuiStateSet set;
        set.stateId = state->id;
        // An id of -1 marks a full resend rather than a transition, with all three fields set, so
        // listeners can bring controls in line with the stored records.
        set.transitionId = -1;
        set.setChecked = set.setEnabled = set.setVisible = true;
        set.checked = state->checked;
        set.enabled = state->enabled;
        set.visible = state->visible;
        chain_.notify(&set);
    }
    return any;
}

bool GuiStateManager::stateSet(bool flag, int onTransition, int offTransition)
{
    // The answer is whether the chosen transition exists, not the flag.
    return invokeTransition(flag ? onTransition : offTransition);
}

bool GuiStateManager::stateToggle(bool current, int onTransition, int offTransition)
{
    // The new state is returned whether or not the transition exists.
    invokeTransition(current ? offTransition : onTransition);
    return !current;
}

int GuiStateManager::stateToggle(int valueId, int onTransition, int offTransition)
{
    auto* value = static_cast<GuiStateValue*>(values_.find(OsiNumberHashTableKey(valueId)));
    if (value && value->value != 0) {
        // The transition runs before the value changes, so a condition reading this value still
        // sees the old one.
        invokeTransition(offTransition);
        value->value = 0;
        return 0;
    }
    // A missing value still runs the on transition and answers 1, but nothing is stored.
    invokeTransition(onTransition);
    if (value)
        value->value = 1;
    return 1;
}

const GuiStateValue* GuiStateManager::findStateValue(int valueId) const
{
    return static_cast<const GuiStateValue*>(values_.find(OsiNumberHashTableKey(valueId)));
}

int32_t GuiStateManager::stateValue(int valueId) const
{
    const GuiStateValue* value = findStateValue(valueId);
    return value ? value->value : 0;
}

void GuiStateManager::stateValue(int valueId, int32_t newValue)
{
    // Unknown ids are ignored. The const_cast is needed because findStateValue answers a const
    // pointer to a record the table owns.
    if (auto* value = const_cast<GuiStateValue*>(findStateValue(valueId)))
        value->value = newValue;
}

int32_t GuiStateManager::incrementStateValue(int valueId)
{
    auto* value = const_cast<GuiStateValue*>(findStateValue(valueId));
    // A missing value answers 0, which a caller cannot tell from a real 0.
    if (!value)
        return 0;
    // The step goes through uint32_t so that it wraps without signed overflow: INT32_MAX plus one
    // gives INT32_MIN.
    value->value = static_cast<int32_t>(static_cast<uint32_t>(value->value) + 1u);
    return value->value;
}

int32_t GuiStateManager::decrementStateValue(int valueId)
{
    auto* value = const_cast<GuiStateValue*>(findStateValue(valueId));
    if (!value)
        return 0;
    value->value = static_cast<int32_t>(static_cast<uint32_t>(value->value) - 1u);
    return value->value;
}

const GuiState* GuiStateManager::state(int stateId) const
{
    return static_cast<const GuiState*>(states_.find(OsiNumberHashTableKey(stateId)));
}

bool GuiStateManager::isVisible(int stateId) const
{
    const GuiState* s = state(stateId);
    // Unknown ids read as false for all three flags.
    return s && s->visible;
}

bool GuiStateManager::isEnabled(int stateId) const
{
    const GuiState* s = state(stateId);
    return s && s->enabled;
}

bool GuiStateManager::isChecked(int stateId) const
{
    const GuiState* s = state(stateId);
    return s && s->checked;
}

// ---- child windows ----

GuiFindChildWindow::GuiFindChildWindow(wxWindow* root)
{
    if (root)
        add(root);
}

void GuiFindChildWindow::add(wxWindow* window)
{
    // The walk is depth first. Windows with wxID_ANY are left out of the index, and add expects a
    // non-null window, which the constructor ensures for the root.
    int id = window->GetId();
    if (id != wxID_ANY)
        windows_.emplace(id, window);
    for (wxWindow* child : window->GetChildren())
        add(child);
}

wxWindow* GuiFindChildWindow::find(int id) const
{
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second;
}
