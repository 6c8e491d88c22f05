/*
 * Implements the audio-driver options panel and the dialog that hosts it. The choices live in
 * static members shared by every panel: per interface the chosen driver and, per driver name, the
 * left and right channel indices, plus the Current routing that validatePanel commits and write
 * and read persist. Showing the panel asks the engine for drivers; the engine answers through
 * appCallback with Begin, Data and End notifications, and the end of the driver list reselects the
 * stored driver, whose channel query ends in applyStoredChannels. Controls are enabled only while
 * playback is stopped, and validation checks and commits only then.
 */
#include "qmdriveroptionsdlg.h"

#include <cstring>

#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "guifileform.h"
#include "guifilesystem.h"
#include "guiprofile.h"
#include "qmdialogcommon.h"
#include "qmplayerglobals.h"
#include "qmsprotocol.h"

// Indexed by interface; each ChannelMap keys a driver name to the index chosen in the left or
// right choice.
string_ext<char> QMDriverOptionsPanel::SelectedDriver[InterfaceCount];
QMDriverOptionsPanel::ChannelMap QMDriverOptionsPanel::SelectedLeftChannel[InterfaceCount];
QMDriverOptionsPanel::ChannelMap QMDriverOptionsPanel::SelectedRightChannel[InterfaceCount];
// Keyed by the choice label text and rebuilt on each channel query, these turn a selected label
// back into the engine's channel and stream numbers.
QMDriverOptionsPanel::ChannelMap QMDriverOptionsPanel::ChannelByName;
QMDriverOptionsPanel::ChannelMap QMDriverOptionsPanel::StreamByName;
string_ext<char> QMDriverOptionsPanel::CurrentDriver;
int QMDriverOptionsPanel::CurrentInterface = 0;
int QMDriverOptionsPanel::CurrentLeftChannel = 0;
int QMDriverOptionsPanel::CurrentLeftStream = 0;
// Channel 1 on the right and 0 on the left hold until read or validatePanel replaces them.
int QMDriverOptionsPanel::CurrentRightChannel = 1;
int QMDriverOptionsPanel::CurrentRightStream = 0;

// The three interface radio buttons share one handler, which recovers the interface from the event
// id; the help command arrives as a menu event from the accelerator or the dialog's Help button.
wxBEGIN_EVENT_TABLE(QMDriverOptionsPanel, wxPanel)
    EVT_RADIOBUTTON(QMDriverOptionsPanel::FirstInterfaceId, QMDriverOptionsPanel::selectInterfaceEvt)
    EVT_RADIOBUTTON(QMDriverOptionsPanel::FirstInterfaceId + 1, QMDriverOptionsPanel::selectInterfaceEvt)
    EVT_RADIOBUTTON(QMDriverOptionsPanel::FirstInterfaceId + 2, QMDriverOptionsPanel::selectInterfaceEvt)
    EVT_LISTBOX(QMDriverOptionsPanel::DriverListId, QMDriverOptionsPanel::selectDriverEvt)
    EVT_CHOICE(QMDriverOptionsPanel::LeftChoiceId, QMDriverOptionsPanel::selectLeftEvt)
    EVT_CHOICE(QMDriverOptionsPanel::RightChoiceId, QMDriverOptionsPanel::selectRightEvt)
    EVT_MENU(QMDialogHelpCommand, QMDriverOptionsPanel::onDialogHelp)
wxEND_EVENT_TABLE()

namespace {

// A text field of a service record, which need not be terminated.
template <std::size_t N>
wxString recordText(const char (&text)[N])
{
    // strnlen stops at N, so a field filled to its full width without a terminator is read to its
    // end and no further.
    return wxString::FromUTF8(text, strnlen(text, N));
}

// Selects index in a choice when it is listed and not already selected.
void selectListed(wxChoice* choice, int index)
{
    // Out-of-range indices, including -1 for no selection, are ignored.
    if (choice && index >= 0 && index < static_cast<int>(choice->GetCount()) &&
        choice->GetSelection() != index)
        choice->SetSelection(index);
}

int lookUp(const QMDriverOptionsPanel::ChannelMap& map, const string_ext<char>& label)
{
    auto found = map.find(label);
    // An absent label yields 0.
    return found == map.end() ? 0 : found->second;
}

// The settings group of one interface's selections.
string_ext<char> interfaceGroup(const char* prefix, int interfaceIndex)
{
    string_ext<char> group;
    // For example prefix "Audio" and index 2 give "AudioInterface2"; a null prefix gives
    // "Interface2".
    group.sprintf("%sInterface%d", prefix ? prefix : "", interfaceIndex);
    return group;
}

} // namespace

QMDriverOptionsPanel::QMDriverOptionsPanel() : callback_(&QMDriverOptionsPanel::appCallback, this)
{
    CurrentInterface = PanelInterface;
}

QMDriverOptionsPanel::QMDriverOptionsPanel(wxWindow* parent, QMsQuimerApp* engine, int id,
                                           const wxPoint& pos, const wxSize& size, long style,
                                           const wxString& name)
    : callback_(&QMDriverOptionsPanel::appCallback, this), engine_(engine)
{
    // The reference and the callback link are taken together and undone together in the
    // destructor, both only when an engine was given.
    if (engine_) {
        engine_->addReference();
        callback_.link(&engine_->MessageCallbacks);
    }
    CurrentInterface = PanelInterface;
    Create(parent, id, pos, size, style, name);
}

QMDriverOptionsPanel::~QMDriverOptionsPanel()
{
    if (engine_) {
        // The callback is unlinked first, while the engine is still referenced.
        callback_.unlink();
        engine_->removeReference();
    }
}

bool QMDriverOptionsPanel::Create(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                                  long style, const wxString& name)
{
    // Set before wxPanel::Create so that command events from the panel's controls stop at the
    // panel from the start.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    wxPanel::Create(parent, id, pos, size, style, name);
    CreateControls();
    return true;
}

void QMDriverOptionsPanel::CreateControls()
{
    // Playback state is read once here; nothing in this file changes the controls' enabled state
    // afterwards.
    const bool enabled = QMPlaybackStopped();
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    auto* driverBox = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Driver"), wxVERTICAL);
    top->Add(driverBox, 0, wxEXPAND | wxALL, 5);
    drivers_ = new wxListBox(driverBox->GetStaticBox(), DriverListId, wxDefaultPosition, wxDefaultSize, 0,
                             nullptr, wxLB_SINGLE);
    driverBox->Add(drivers_, 0, wxEXPAND | wxALL, 0);

    auto* patching = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Patching"), wxVERTICAL);
    top->Add(patching, 0, wxEXPAND | wxALL, 5);
    wxWindow* box = patching->GetStaticBox();
    // Each row pairs a stretching right-aligned label (proportion 1) with a choice at its natural
    // width, so the choices line up at the right edge.
    auto addRow = [&](const char* text, int id) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        patching->Add(row, 0, wxEXPAND | wxALL, 5);
        row->Add(new wxStaticText(box, wxID_STATIC, text, wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT), 1,
                 wxALIGN_CENTER_VERTICAL | wxALL, 2);
        auto* choice = new wxChoice(box, id);
        row->Add(choice, 0, wxALIGN_CENTER_VERTICAL | wxALL, 2);
        return choice;
    };
    left_ = addRow("&Left Channel", LeftChoiceId);
    right_ = addRow("&Right Channel", RightChoiceId);

    drivers_->Enable(enabled);
    left_->Enable(enabled);
    right_->Enable(enabled);
    // Only the help keys: Return and Escape are set on the hosting dialog by QMLayOutPanelDialog.
    QMSetDialogKeys(this, false, true);
}

bool QMDriverOptionsPanel::OnShow(bool show)
{
    // shown_ gates selectInterfaceEvt, so radio events while hidden are ignored.
    shown_ = show;
    if (show) {
        if (engine_) {
            // The query refills the driver list through appCallback; the matching radio button is
            // checked only when the stored interface differs from the one shown.
            engine_->queryDrivers(CurrentInterface);
            if (CurrentInterface != interface_ && CurrentInterface >= 0 && CurrentInterface < 3 &&
                interfaceButtons_[CurrentInterface])
                interfaceButtons_[CurrentInterface]->SetValue(true);
            interface_ = CurrentInterface;
        }
        // Reselecting the committed driver stores it for this interface and queries its channels;
        // without an engine nothing happens.
        selectDriver(CurrentDriver.c_str());
    }
    return show;
}

void QMDriverOptionsPanel::selectInterface(int interfaceIndex)
{
    // Indices outside 0 to InterfaceCount-1 are dropped, and nothing happens without an engine.
    if (!engine_ || interfaceIndex < 0 || interfaceIndex >= InterfaceCount)
        return;
    engine_->queryDrivers(interfaceIndex);
    if (interfaceIndex != interface_ && interfaceIndex < 3 && interfaceButtons_[interfaceIndex])
        interfaceButtons_[interfaceIndex]->SetValue(true);
    interface_ = interfaceIndex;
}

void QMDriverOptionsPanel::selectDriver(const char* name)
{
    if (!name || !engine_)
        return;
    // The name is stored even when the list lacks it, so a remembered driver is kept while the
    // list has not yet arrived.
    SelectedDriver[interface_] = name;
    if (drivers_) {
        // The search ignores case; a name not found leaves the list's selection as it is.
        int index = drivers_->FindString(GuiToWx(name), false);
        if (index != wxNOT_FOUND && index != drivers_->GetSelection())
            drivers_->SetSelection(index);
    }
    // The channel query clears and refills both choices through appCallback, ending in
    // applyStoredChannels.
    engine_->queryChannels(interface_, name);
}

void QMDriverOptionsPanel::selectLeft(int index)
{
    if (index < 0)
        return;
    // Stored under the current interface and driver, so each driver keeps its own patching.
    SelectedLeftChannel[interface_][SelectedDriver[interface_]] = index;
    selectListed(left_, index);
}

void QMDriverOptionsPanel::selectRight(int index)
{
    if (index < 0)
        return;
    SelectedRightChannel[interface_][SelectedDriver[interface_]] = index;
    selectListed(right_, index);
}

bool QMDriverOptionsPanel::channelsNotSet()
{
    const string_ext<char>& driver = SelectedDriver[interface_];
    // Equal left and right indices for the current driver are the state add treats as no patching
    // chosen yet.
    return SelectedLeftChannel[interface_][driver] == SelectedRightChannel[interface_][driver];
}

void QMDriverOptionsPanel::add(const QMPN_Query_Drivers_Record* data)
{
    if (data && drivers_)
        drivers_->Append(recordText(data->device));
}

void QMDriverOptionsPanel::add(const QMPN_Query_Channels_Record* data)
{
    if (!data || !left_ || !right_)
        return;
    wxString name = recordText(data->label);
    // For example channel 3 with label "Front" lists as "3,Front", and channel 3 without a label
    // as "3"; records with the same text share one map entry, the later one winning.
    wxString label = name.empty() ? wxString::Format("%d", data->channel)
                                  : wxString::Format("%d,%s", data->channel, name);
    string_ext<char> key = GuiFromWx(label);
    ChannelByName[key] = data->channel;
    StreamByName[key] = data->stream;
    left_->Append(label);
    right_->Append(label);
    // A device met for the first time starts with its first channel on the
    // left and its second on the right.
    if (left_->GetCount() == 2 && channelsNotSet()) {
        selectLeft(0);
        selectRight(1);
    }
}

void QMDriverOptionsPanel::applyStoredChannels()
{
    const string_ext<char>& driver = SelectedDriver[interface_];
    int& leftIndex = SelectedLeftChannel[interface_][driver];
    int& rightIndex = SelectedRightChannel[interface_][driver];
    // A remembered index beyond the device's channel list (the device now
    // has fewer outputs) is replaced by the first-time proposal.
    const int count = left_ ? static_cast<int>(left_->GetCount()) : 0;
    // For example a stored right index 5 with 4 listed channels becomes left 0, right 1; with one
    // channel both become 0; an empty list leaves the indices untouched.
    if (count > 0 && (leftIndex < 0 || leftIndex >= count || rightIndex < 0 || rightIndex >= count)) {
        leftIndex = 0;
        rightIndex = count > 1 ? 1 : 0;
    }
    selectListed(left_, leftIndex);
    selectListed(right_, rightIndex);
}

bool QMDriverOptionsPanel::appCallback(void* user, QMsQuimerAppMsg* msg)
{
    // Only player notifications with data are handled; every path returns false.
    if (!user || !msg || msg->kind != QMsQuimerAppMsg::PlayerNotification || !msg->data)
        return false;
    auto* panel = static_cast<QMDriverOptionsPanel*>(user);
    auto* service = static_cast<QMsQuimerAppServiceMsg*>(msg->data);
    switch (service->id) {
    case QMPN_Query_Drivers_Data:
        panel->add(static_cast<const QMPN_Query_Drivers_Record*>(service->payload));
        break;
    case QMPN_Query_Channels_Data:
        panel->add(static_cast<const QMPN_Query_Channels_Record*>(service->payload));
        break;
    case QMPN_Query_Drivers_Begin:
        if (panel->drivers_)
            panel->drivers_->Clear();
        break;
    case QMPN_Query_Drivers_End:
        // Once the list is complete the shown interface's remembered driver is reselected, which
        // starts its channel query.
        if (panel->drivers_)
            panel->selectDriver(SelectedDriver[panel->interface_].c_str());
        break;
    case QMPN_Query_Channels_Begin:
        if (panel->left_ && panel->right_) {
            panel->left_->Clear();
            panel->right_->Clear();
            // The label maps are cleared with the choices, so labels from another driver no longer
            // resolve.
            ChannelByName.clear();
            StreamByName.clear();
        }
        break;
    case QMPN_Query_Channels_End:
        panel->applyStoredChannels();
        break;
    default:
        break;
    }
    return false;
}

void QMDriverOptionsPanel::refuse(const char* message)
{
    // Captioned with the title of the dialog that shows the panel.
    GuiMessageForm(this, message, QMDialogTitle(this).c_str(), wxOK | wxICON_EXCLAMATION);
}

bool QMDriverOptionsPanel::validatePanel()
{
    // While audio plays nothing is checked or committed and the dialog may close.
    if (!QMPlaybackStopped())
        return true;
    const string_ext<char> driver = SelectedDriver[interface_];
    if (driver.empty()) {
        refuse("No driver selected. Please select a driver.");
        return false;
    }
    const int leftIndex = SelectedLeftChannel[interface_][driver];
    const int rightIndex = SelectedRightChannel[interface_][driver];
    // Equal indices are refused before the lists are consulted.
    if (leftIndex == rightIndex) {
        refuse("Same channel selected for left and right outputs. Please select unique channels.");
        return false;
    }
    if (!left_ || !right_)
        return true;
    // Before the device's channels have arrived the choices are empty: the
    // routing must not be built from texts that are not there.
    const int count = static_cast<int>(left_->GetCount());
    if (leftIndex < 0 || rightIndex < 0 || leftIndex >= count ||
        rightIndex >= static_cast<int>(right_->GetCount())) {
        refuse("The channels of the selected driver are not listed. Please select a driver and its channels.");
        return false;
    }
    // The chosen labels are translated back through the label maps; the Current values are
    // overwritten only after every check passes, so a refusal keeps the previous routing.
    const string_ext<char> leftText = GuiFromWx(left_->GetString(leftIndex));
    const string_ext<char> rightText = GuiFromWx(right_->GetString(rightIndex));
    CurrentDriver = driver;
    CurrentInterface = interface_;
    CurrentLeftChannel = lookUp(ChannelByName, leftText);
    CurrentLeftStream = lookUp(StreamByName, leftText);
    CurrentRightChannel = lookUp(ChannelByName, rightText);
    CurrentRightStream = lookUp(StreamByName, rightText);
    return true;
}

void QMDriverOptionsPanel::write(const char* prefix, GuiProfile& profile)
{
    const string_ext<char> previous = profile.groupName();
    // For each interface only the entry of its selected driver is saved; patching remembered for
    // other drivers is not written.
    for (int i = 0; i < InterfaceCount; ++i) {
        profile.group(interfaceGroup(prefix, i).c_str());
        profile.write(SelectedDriver[i], "SelectedDriver");
        profile.write(SelectedLeftChannel[i][SelectedDriver[i]], "SelectedLeftChannel");
        profile.write(SelectedRightChannel[i][SelectedDriver[i]], "SelectedRightChannel");
    }
    profile.group(prefix);
    profile.write(CurrentDriver, "CurrentDriver");
    profile.write(CurrentInterface, "CurrentInterface");
    profile.write(CurrentLeftChannel, "CurrentLeftChannel");
    profile.write(CurrentLeftStream, "CurrentLeftStream");
    profile.write(CurrentRightChannel, "CurrentRightChannel");
    profile.write(CurrentRightStream, "CurrentRightStream");
    // The caller's group is restored, so write can be called from inside any group.
    profile.group(previous.c_str());
}

void QMDriverOptionsPanel::read(const char* prefix, GuiProfile& profile)
{
    const string_ext<char> previous = profile.groupName();
    for (int i = 0; i < InterfaceCount; ++i) {
        profile.group(interfaceGroup(prefix, i).c_str());
        profile.read(SelectedDriver[i], "SelectedDriver", "");
        // The indices go into the entry of the driver name just read; defaults 0 and 1 match the
        // first-time proposal in add.
        profile.read(SelectedLeftChannel[i][SelectedDriver[i]], "SelectedLeftChannel", 0);
        profile.read(SelectedRightChannel[i][SelectedDriver[i]], "SelectedRightChannel", 1);
    }
    profile.group(prefix);
    profile.read(CurrentDriver, "CurrentDriver", "");
    profile.read(CurrentInterface, "CurrentInterface", 0);
    profile.read(CurrentLeftChannel, "CurrentLeftChannel", 0);
    profile.read(CurrentLeftStream, "CurrentLeftStream", 0);
    profile.read(CurrentRightChannel, "CurrentRightChannel", 1);
    profile.read(CurrentRightStream, "CurrentRightStream", 0);
    profile.group(previous.c_str());
}

void QMDriverOptionsPanel::selectInterfaceEvt(wxCommandEvent& event)
{
    if (!shown_ || !engine_)
        return;
    const int id = event.GetId();
    // An id outside the three radio buttons falls back to interface 0.
    selectInterface(id >= FirstInterfaceId && id < FirstInterfaceId + 3 ? id - FirstInterfaceId : 0);
}

void QMDriverOptionsPanel::selectDriverEvt(wxCommandEvent&)
{
    if (drivers_)
        selectDriver(GuiFromWx(drivers_->GetStringSelection()).c_str());
}

void QMDriverOptionsPanel::selectLeftEvt(wxCommandEvent&)
{
    if (left_)
        selectLeft(left_->GetSelection());
}

void QMDriverOptionsPanel::selectRightEvt(wxCommandEvent&)
{
    if (right_)
        selectRight(right_->GetSelection());
}

void QMDriverOptionsPanel::onDialogHelp(wxCommandEvent&)
{
    QMOpenDialogHelp(HelpPage);
}

wxIMPLEMENT_DYNAMIC_CLASS(QMDriverOptionsDlg, wxDialog);

QMDriverOptionsDlg::QMDriverOptionsDlg(wxWindow* parent, QMsQuimerApp* engine, int id,
                                       const wxString& caption, const wxPoint& pos, const wxSize& size,
                                       long style)
    : engine_(engine)
{
    // CreateControls builds the panel with engine_, which the initialiser list has already set.
    Create(parent, id, caption, pos, size, style);
}

bool QMDriverOptionsDlg::Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                                const wxSize& size, long style)
{
    QMCreateDialog(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
    return true;
}

void QMDriverOptionsDlg::CreateControls()
{
    panel_ = new QMDriverOptionsPanel(this, engine_, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                      wxTAB_TRAVERSAL, wxPanelNameStr);
    // Help on the dialog's button is sent to this panel, whose event table handles the help
    // command.
    QMLayOutPanelDialog(this, panel_);
}

bool QMDriverOptionsDlg::Show(bool show)
{
    bool changed = wxDialog::Show(show);
    // The panel learns of showing after the dialog is shown, and that starts the driver query.
    if (panel_)
        panel_->OnShow(show);
    return changed;
}

bool QMDriverOptionsDlg::Validate()
{
    if (!wxDialog::Validate())
        return false;
    // Base validators run first; the panel checks and commits only when they pass.
    return panel_ ? panel_->validatePanel() : true;
}
