// The settings facade over the selected time selection of the session: the
// engine that embeds it, the selected sub-analysis and that node's time
// selection, all borrowed. The engine keeps the last two equal to its
// selection whenever it changes the selection.
#pragma once

class QMaSubAnalysis;
class QMaTimeSelection;
class QMsQuimerApp;

class QMsQuimerSettings {
public:
    explicit QMsQuimerSettings(QMsQuimerApp* app) : App(app) {}
    QMsQuimerSettings(const QMsQuimerSettings& other) = default;
    QMsQuimerSettings& operator=(const QMsQuimerSettings&) = delete;
    virtual ~QMsQuimerSettings() = default;

    // Makes node the selection (null for none).
    void select(QMaSubAnalysis* node);

    QMsQuimerApp* App;
    QMaSubAnalysis* SubAnalysis = nullptr;
    QMaTimeSelection* TimeSelection = nullptr;
};
