// Helpers for the player's dialog tests: the main window's playing state,
// the message boxes the dialogs show (answered at once and kept), and the
// playback service's driver and channel answers as the engine forwards them.
#pragma once

#include <string>
#include <vector>

#include "guifileform.h"
#include "guistate.h"
#include "qmdialogcommon.h"
#include "qmplayerglobals.h"
#include "qmsprotocol.h"
#include "qmsquimerapp.h"

// Installs a state manager as the main window's, with the playing value
// given, for the life of the object; the one before comes back after it.
class QmPlayingState {
public:
    explicit QmPlayingState(int32_t playing)
    {
        const GuiStateValueData values[] = {{QMPlayingStateValue, playing}};
        manager_ = new GuiStateManager(nullptr, 0, values, 1);
        previous_ = GlobalStateManager;
        GlobalStateManager = manager_;
    }
    ~QmPlayingState()
    {
        GlobalStateManager = previous_;
        manager_->removeReference();
    }
    QmPlayingState(const QmPlayingState&) = delete;
    QmPlayingState& operator=(const QmPlayingState&) = delete;

private:
    GuiStateManager* manager_;
    GuiStateManager* previous_;
};

// Answers every message box with OK and keeps its text and caption.
class QmMessageCatcher {
public:
    QmMessageCatcher()
    {
        GuiMessageForm::BoxRunner = [this](const wxString& message, const wxString& caption, int, wxWindow*,
                                           int, int) {
            messages.push_back(message.utf8_string());
            captions.push_back(caption.utf8_string());
            return wxOK;
        };
    }
    ~QmMessageCatcher() { GuiMessageForm::BoxRunner = nullptr; }
    QmMessageCatcher(const QmMessageCatcher&) = delete;
    QmMessageCatcher& operator=(const QmMessageCatcher&) = delete;

    std::string last() const { return messages.empty() ? std::string() : messages.back(); }

    std::vector<std::string> messages;
    std::vector<std::string> captions;
};

// One channel of a device as the playback service lists it.
struct QmChannel {
    int32_t channel;
    int32_t stream;
    const char* name;
};

// Delivers player notifications to the engine's observers, as its poll does.
class QmPlayerAnswers {
public:
    explicit QmPlayerAnswers(QMsQuimerApp& engine) : engine_(engine) {}

    void notify(int32_t id, void* payload = nullptr)
    {
        QMsQuimerAppServiceMsg message{id, payload};
        engine_.notifyObservers(QMsQuimerAppMsg::PlayerNotification, &message);
    }
    void drivers(const std::vector<std::string>& names)
    {
        notify(QMPN_Query_Drivers_Begin);
        for (const std::string& name : names) {
            QMPN_Query_Drivers_Record record{};
            Osi_strncpy2(record.device, name.c_str(), sizeof record.device);
            notify(QMPN_Query_Drivers_Data, &record);
        }
        notify(QMPN_Query_Drivers_End);
    }
    void channels(const std::vector<QmChannel>& list)
    {
        notify(QMPN_Query_Channels_Begin);
        for (const QmChannel& c : list) {
            QMPN_Query_Channels_Record record{};
            Osi_strncpy2(record.label, c.name, sizeof record.label);
            record.stream = c.stream;
            record.channel = c.channel;
            notify(QMPN_Query_Channels_Data, &record);
        }
        notify(QMPN_Query_Channels_End);
    }

private:
    QMsQuimerApp& engine_;
};
