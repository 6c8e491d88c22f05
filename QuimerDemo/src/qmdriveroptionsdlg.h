// The driver options: which audio output device ("driver") the playback
// service uses and which of its channels carry the left and the right output.
// The panel fills its lists by asking the engine to query the playback
// service and by listening to the answers the engine forwards; what the user
// confirms becomes the process-wide current routing that the main window
// hands to the engine and the settings file keeps. The dialog wraps the panel
// with OK and Cancel; the preferences dialog shows the same panel on a page.
// GUI thread only.
#pragma once

#include <map>

#include <wx/dialog.h>
#include <wx/panel.h>

#include "costring.h"
#include "qmsquimerapp.h"

class GuiProfile;
class wxChoice;
class wxListBox;
class wxRadioButton;
struct QMPN_Query_Channels_Record;
struct QMPN_Query_Drivers_Record;

class QMDriverOptionsPanel : public wxPanel {
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int InterfaceCount = 5;
    using ChannelMap = std::map<string_ext<char>, int>;

    QMDriverOptionsPanel();
    // Takes a reference on a non-null engine and observes its messages until
    // destroyed.
    QMDriverOptionsPanel(wxWindow* parent, QMsQuimerApp* engine, int id, const wxPoint& pos,
                         const wxSize& size, long style, const wxString& name);
    ~QMDriverOptionsPanel() override;

    bool Create(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                const wxString& name);
    void CreateControls();

    // Called by the owning dialog's Show: showing asks the service for its
    // drivers and selects the confirmed one, which asks for its channels.
    bool OnShow(bool show);
    void selectInterface(int interfaceIndex);
    // Remembers name as the interface's driver, selects it in the list and
    // asks for its channels. Nothing for a null name or without an engine.
    void selectDriver(const char* name);
    // Stores a channel-list index (>= 0) as the left (right) output of the
    // interface's driver and selects it in the choice when it is listed.
    void selectLeft(int index);
    void selectRight(int index);
    // True when the stored left and right indices are equal.
    bool channelsNotSet();

    void add(const QMPN_Query_Drivers_Record* data);
    void add(const QMPN_Query_Channels_Record* data);

    // The engine's message observer; answers false so that the message also
    // reaches the observers after this one.
    static bool appCallback(void* user, QMsQuimerAppMsg* msg);

    // The panel's confirmation: refuses, with a message, a missing driver,
    // one channel for both sides or a channel that is not listed; otherwise
    // stores the current routing. While playback runs it accepts and stores
    // nothing. Not named Validate: the toolkit's validation of a parent
    // recurses into its children, and the owner runs this check once.
    bool validatePanel();

    // The selections of the five interfaces and the current routing, in the
    // groups prefix + "Interface0" to "Interface4" and prefix, keeping the
    // profile's current group.
    static void write(const char* prefix, GuiProfile& profile);
    static void read(const char* prefix, GuiProfile& profile);

    void selectInterfaceEvt(wxCommandEvent& event);
    void selectDriverEvt(wxCommandEvent& event);
    void selectLeftEvt(wxCommandEvent& event);
    void selectRightEvt(wxCommandEvent& event);
    void onDialogHelp(wxCommandEvent& event);

    wxListBox* driverList() const { return drivers_; }
    wxChoice* leftChoice() const { return left_; }
    wxChoice* rightChoice() const { return right_; }
    int interfaceIndex() const { return interface_; }
    bool shown() const { return shown_; }

    // Per interface: the device name last chosen, and per device the
    // channel-list index of the left and of the right output.
    static string_ext<char> SelectedDriver[InterfaceCount];
    static ChannelMap SelectedLeftChannel[InterfaceCount];
    static ChannelMap SelectedRightChannel[InterfaceCount];
    // Channel and stream number of each label of the list now shown.
    static ChannelMap ChannelByName;
    static ChannelMap StreamByName;
    // The confirmed routing.
    static string_ext<char> CurrentDriver;
    static int CurrentInterface;
    static int CurrentLeftChannel;
    static int CurrentLeftStream;
    static int CurrentRightChannel;
    static int CurrentRightStream;

    static constexpr int PanelInterface = 2;
    static constexpr int FirstInterfaceId = 10113;
    static constexpr int DriverListId = 10116;
    static constexpr int LeftChoiceId = 10117;
    static constexpr int RightChoiceId = 10118;
    static constexpr const char* HelpPage = "../Resources/help/links/Dialogs~Driver_Options.html";

private:
    void applyStoredChannels();
    void refuse(const char* message);

    QMsQuimerAppMsgCallbackInstance callback_;
    QMsQuimerApp* engine_ = nullptr;
    // The interface buttons are not built: the panel always works on
    // interface 2, so every use of them is skipped.
    wxRadioButton* interfaceButtons_[3] = {nullptr, nullptr, nullptr};
    wxListBox* drivers_ = nullptr;
    wxChoice* left_ = nullptr;
    wxChoice* right_ = nullptr;
    int interface_ = PanelInterface;
    bool shown_ = false;
};

// The driver panel in a dialog with OK and Cancel.
class QMDriverOptionsDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(QMDriverOptionsDlg);

public:
    QMDriverOptionsDlg() = default;
    QMDriverOptionsDlg(wxWindow* parent, QMsQuimerApp* engine, int id, const wxString& caption,
                       const wxPoint& pos, const wxSize& size, long style);

    bool Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);
    void CreateControls();

    // Shows or hides the dialog, then tells the panel.
    bool Show(bool show = true) override;
    // The child windows' validators, then the panel's own check once.
    bool Validate() override;

    static bool ShowToolTips() { return true; }

    QMDriverOptionsPanel* panel() const { return panel_; }

    static constexpr int DialogId = 10112;

private:
    QMsQuimerApp* engine_ = nullptr;
    QMDriverOptionsPanel* panel_ = nullptr;
};
