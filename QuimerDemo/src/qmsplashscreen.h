// The borderless, stay-on-top window shown while the program starts: the
// splash picture in the variant that suits the screen, with the version
// line and the copyright notice drawn over it. It shows itself centred on
// the screen when constructed and hides (is not destroyed) when a countdown
// of 20 ms ticks ends. GUI thread only.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

#include "costring.h"
#include "guigeometry.h"

class wxMemoryDC;
class wxBitmap;
class QMTimer;

class QMSplashScreen : public wxFrame {
    wxDECLARE_DYNAMIC_CLASS(QMSplashScreen);
    wxDECLARE_EVENT_TABLE();

public:
    // Builds, draws and shows the window.
    QMSplashScreen();
    ~QMSplashScreen() override;

    // Hides the window after ms milliseconds, counted in ticks of
    // TickPeriod: ms / 20 ticks, at least one.
    void closeIn(int ms);
    // Stops a running countdown and hides the window at once.
    void close();
    // Draws the version and notice lines into the bitmap.
    void drawSplash();
    // The text drawn at position in colour over an outline of it in the
    // eight neighbouring pixels, rotated by angle degrees.
    void paintText(wxDC* dc, const GuiPoint& position, const string_ext<char>& text, const wxColour& outline,
                   const wxColour& colour, double angle) const;

    void OnPaint(wxPaintEvent& event);
    void OnTimer(wxTimerEvent& event);

    // Left edge of the text area in a bitmap of this width: 90 pixels of the
    // smallest variant, scaled.
    static int textAreaLeft(int bitmapWidth);
    int countdown() const { return countdown_; }
    bool counting() const { return timer_ != nullptr; }

    static constexpr int TimerId = 10030;
    static constexpr int TickPeriod = 20;  // ms
    // Top of the first text line, in pixels of every variant.
    static constexpr int FirstLineTop = 178;

private:
    void stopTimer();

    wxMemoryDC* memoryDC_ = nullptr;
    wxBitmap* bitmap_ = nullptr;
    QMTimer* timer_ = nullptr;
    int countdown_ = 0;
};
