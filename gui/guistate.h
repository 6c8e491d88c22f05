// The rule engine that decides which commands of a window are visible,
// enabled and checked. Command states are keyed by command identifier (the
// window, tool or menu-item identifier); integer state values describe the
// application's situation; transitions are named lists of actions, each
// optionally guarded by a condition over the state values. Invoking a
// transition updates the command states and hands one GuiStateSet per
// command to the observers, which apply it to their widgets.
// GUI thread only; no locks.
#pragma once

#include <cstdint>
#include <map>

#include "cohash.h"
#include "corefcount.h"

class wxWindow;
class wxCheckBox;
class wxRadioButton;
class wxToggleButton;
class wxBitmapToggleButton;
class wxToolBar;
class wxMenu;
class wxMenuBar;

class GuiStateManager;

// The value of an action field. In an initial state table every value other
// than GuiStateTrue means false.
enum GuiStateType : int32_t {
    GuiStateFalse = 0,
    GuiStateTrue = 1,
    GuiStateUnchanged = 2,
};

// One row of an initial state table or of a transition's action table.
struct GuiStateTransitionAction {
    int32_t id;
    int32_t visible;
    int32_t enabled;
    int32_t checked;
};

// One row of an initial state-value table.
struct GuiStateValueData {
    int32_t id;
    int32_t value;
};

struct GuiState {
    GuiState() = default;
    GuiState(bool visible_, bool enabled_, bool checked_)
        : visible(visible_), enabled(enabled_), checked(checked_)
    {
    }
    GuiState(GuiStateType visible_, GuiStateType enabled_, GuiStateType checked_)
        : visible(visible_ == GuiStateTrue), enabled(enabled_ == GuiStateTrue),
          checked(checked_ == GuiStateTrue)
    {
    }

    int32_t id = -1;
    bool visible = false;
    bool enabled = false;
    bool checked = false;
};

struct GuiStateValue {
    int32_t id = 0;
    int32_t value = 0;
};

// The record handed to observers: which fields to apply and their values.
// A field whose set flag is false is left alone. Valid only during the
// notification.
struct GuiStateSet {
    int32_t stateId = 0;
    // The transition that produced the record; -1 from synchronise.
    int32_t transitionId = -1;
    bool setChecked = false;
    bool setEnabled = false;
    bool setVisible = false;
    bool checked = false;
    bool enabled = false;
    bool visible = false;

    // True when the window exists and has the identifier stateId, after
    // applying the record.
    bool invoke(wxWindow* window) const;
    bool invoke(wxCheckBox* control) const;
    bool invoke(wxRadioButton* control) const;
    bool invoke(wxToggleButton* control) const;
    bool invoke(wxBitmapToggleButton* control) const;
    // False only for a null pointer; tools and items that do not exist are
    // left alone. Visibility is not applied to tools and menu items.
    bool invoke(wxToolBar* toolBar) const;
    bool invoke(wxMenu* menu) const;
    bool invoke(wxMenuBar* menuBar) const;
    // Enables and shows without testing the identifier.
    void invokeEnableOrShow(wxWindow* window) const;
};

// A condition over state values, reference counted: created with one
// reference, released by its holders.
class GuiStateValueOperator : public OsiReferenceCount {
public:
    // Binds the condition to a manager's state values; false when a value
    // it compares does not exist there.
    virtual bool prepare(GuiStateManager* manager) = 0;
    virtual bool result() const = 0;
};

class GuiStateValueNotOperator : public GuiStateValueOperator {
public:
    // Takes a reference on the operand.
    explicit GuiStateValueNotOperator(GuiStateValueOperator* operand);
    ~GuiStateValueNotOperator() override;
    bool prepare(GuiStateManager* manager) override;
    bool result() const override;

private:
    GuiStateValueOperator* operand_;
};

class GuiStateValueBinaryOperator : public GuiStateValueOperator {
public:
    // Takes a reference on each operand.
    GuiStateValueBinaryOperator(GuiStateValueOperator* left, GuiStateValueOperator* right);
    ~GuiStateValueBinaryOperator() override;
    bool prepare(GuiStateManager* manager) override;

protected:
    GuiStateValueOperator* left_;
    GuiStateValueOperator* right_;
};

// Evaluates the right operand only when the left one leaves the answer open.
class GuiStateValueAndOperator : public GuiStateValueBinaryOperator {
public:
    using GuiStateValueBinaryOperator::GuiStateValueBinaryOperator;
    bool result() const override;
};

class GuiStateValueOrOperator : public GuiStateValueBinaryOperator {
public:
    using GuiStateValueBinaryOperator::GuiStateValueBinaryOperator;
    bool result() const override;
};

class GuiStateValueXorOperator : public GuiStateValueBinaryOperator {
public:
    using GuiStateValueBinaryOperator::GuiStateValueBinaryOperator;
    bool result() const override;
};

// Compares the value valueId with the value otherValueId when that is 1 or
// more and exists, else with the constant. Values are read when the
// condition is evaluated; an unbound comparison answers false.
class GuiStateValueComparisonOperator : public GuiStateValueOperator {
public:
    GuiStateValueComparisonOperator(int32_t valueId, int32_t otherValueId, int32_t constant);
    bool prepare(GuiStateManager* manager) override;
    bool result() const override;

protected:
    virtual bool compare(int32_t value, int32_t other) const = 0;

    int32_t constant_;
    int32_t valueId_;
    int32_t otherValueId_;
    const GuiStateValue* value_ = nullptr;
    const GuiStateValue* otherValue_ = nullptr;
};

#define GUI_STATE_COMPARISON(Name, op)                                                  \
    class Name : public GuiStateValueComparisonOperator {                              \
    public:                                                                            \
        using GuiStateValueComparisonOperator::GuiStateValueComparisonOperator;        \
                                                                                       \
    protected:                                                                         \
        bool compare(int32_t value, int32_t other) const override { return value op other; } \
    };
GUI_STATE_COMPARISON(GuiStateValueGreaterThan, >)
GUI_STATE_COMPARISON(GuiStateValueGreaterThanOrEqual, >=)
GUI_STATE_COMPARISON(GuiStateValueLessThan, <)
GUI_STATE_COMPARISON(GuiStateValueLessThanOrEqual, <=)
GUI_STATE_COMPARISON(GuiStateValueEqual, ==)
GUI_STATE_COMPARISON(GuiStateValueNotEqual, !=)
#undef GUI_STATE_COMPARISON

// An observer of a manager: its callback receives the user pointer and a
// GuiStateSet* as the data.
class GuiStateSetCallbackInstance : public OsiCallbackInstance {
public:
    GuiStateSetCallbackInstance() = default;
    GuiStateSetCallbackInstance(Callback callback, void* user) : OsiCallbackInstance(callback, user) {}
};

// A registered transition; holds one reference on its condition. The action
// table is the caller's and must outlive the registration.
class GuiStateTransition {
public:
    GuiStateTransition(int32_t id, const GuiStateTransitionAction* actions, int32_t count,
                       GuiStateValueOperator* condition);
    GuiStateTransition(const GuiStateTransition&) = delete;
    GuiStateTransition& operator=(const GuiStateTransition&) = delete;
    virtual ~GuiStateTransition();

    bool prepare(GuiStateManager* manager);
    // Applies the actions to the states and notifies the chain once per
    // known command, unless the condition is false.
    void invokeTransition(const GuiStateSetCallbackInstance& chain, OsiHashTable& states) const;

    int32_t id() const { return id_; }
    const GuiStateTransitionAction* actions() const { return actions_; }

private:
    GuiStateValueOperator* condition_;
    const GuiStateTransitionAction* actions_;
    int32_t count_;
    int32_t id_;
};

class GuiStateManager : public OsiReferenceCount {
public:
    GuiStateManager(const GuiStateTransitionAction* states, int stateCount,
                    const GuiStateValueData* values, int valueCount);
    ~GuiStateManager() override;

    // Further rows; the first row of an identifier wins.
    void initialiseState(const GuiStateTransitionAction* states, int count);
    void initialiseStateValue(const GuiStateValueData* values, int count);

    // False, registering nothing, for a null action table or a condition
    // that compares a value the manager does not hold.
    bool registerStateTransition(int transitionId, const GuiStateTransitionAction* actions,
                                 int count, GuiStateValueOperator* condition);
    // Removes the first transition under the identifier with this table.
    bool unRegisterStateTransition(int transitionId, const GuiStateTransitionAction* actions);
    bool registerCallback(const GuiStateSetCallbackInstance& instance);
    bool unRegisterCallback(const GuiStateSetCallbackInstance& instance);

    // True when a transition is registered under the identifier, whether or
    // not its condition held.
    bool invokeTransition(int transitionId);
    // Sends the full state of every command; true when there is one.
    bool synchronise();

    bool stateSet(bool flag, int onTransition, int offTransition);
    bool stateToggle(bool current, int onTransition, int offTransition);
    // Invokes offTransition and clears the value when it is not 0, else
    // invokes onTransition and sets it to 1; answers the new value.
    int stateToggle(int valueId, int onTransition, int offTransition);

    int32_t stateValue(int valueId) const;
    void stateValue(int valueId, int32_t value);
    int32_t incrementStateValue(int valueId);
    int32_t decrementStateValue(int valueId);

    const GuiState* state(int stateId) const;
    bool isVisible(int stateId) const;
    bool isEnabled(int stateId) const;
    bool isChecked(int stateId) const;
    const GuiStateValue* findStateValue(int valueId) const;

private:
    OsiHashTable states_;
    OsiHashTable values_;
    OsiHashTable transitions_;
    GuiStateSetCallbackInstance chain_;
};

class wxWindow;

// Map from window identifier to window over a root and its descendants,
// built once; the first window found keeps an identifier.
class GuiFindChildWindow {
public:
    explicit GuiFindChildWindow(wxWindow* root);
    virtual ~GuiFindChildWindow() = default;

    wxWindow* find(int id) const;

private:
    void add(wxWindow* window);

    std::map<int, wxWindow*> windows_;
};
