// The settings facade over the selected time selection of the session: the
// engine that embeds it, the selected sub-analysis and that node's time
// selection, all borrowed. The engine keeps the last two equal to its
// selection whenever it changes the selection. A setting that changes the
// selection's value has the engine re-realise the session's filter.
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

    // No node is held, or the held one is the root.
    bool isRootSelected() const;
    // Each sets the value in force on the held time selection (gain in dB,
    // air as an amount); true when the stored value changed. False without
    // a time selection. Unlike the engine's gain, the outer gain of playback
    // is left alone.
    bool air(double total);
    bool gain(double total);
    bool airOn(bool on);
    bool filterOn(bool on);
    bool compressorOn(bool on);

    QMsQuimerApp* App;
    QMaSubAnalysis* SubAnalysis = nullptr;
    QMaTimeSelection* TimeSelection = nullptr;

private:
    // Re-realises when changed; answers changed.
    bool realiseWhen(bool changed) const;
};
