/*
 * Builds the splash window from the picture variant closest to the screen's resolution and draws
 * the version and notice lines into that bitmap through a memory DC kept for the window's life.
 * Paint events copy the damaged part of the bitmap to the screen. closeIn starts a QMTimer whose
 * ticks count down and then hide the window. The destructor stops the timer and detaches the
 * bitmap from the DC before deleting both.
 */
#include "qmsplashscreen.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>

#include "guibitmap.h"
#include "qmresources.h"
#include "qmtimer.h"

wxIMPLEMENT_DYNAMIC_CLASS(QMSplashScreen, wxFrame);

wxBEGIN_EVENT_TABLE(QMSplashScreen, wxFrame)
    EVT_TIMER(QMSplashScreen::TimerId, QMSplashScreen::OnTimer)
    EVT_PAINT(QMSplashScreen::OnPaint)
wxEND_EVENT_TABLE()

namespace {

// Text heights in pixels of the two lines.
constexpr int VersionLinePixels = 24;
constexpr int NoticeLinePixels = 19;
const char* const FontFace = "Arial";  // fontconfig picks the nearest sans face

wxFont splashFont(int pixels, wxFontWeight weight)
{
    // The line heights are fixed in pixels, while wxFont wants points, so they are converted at
    // the current screen scale.
    int points = GuiDpiScale().pixelsToPoints(pixels);
    return wxFont(points, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, weight, false, FontFace,
                  wxFONTENCODING_DEFAULT);
}

}  // namespace

QMSplashScreen::QMSplashScreen()
{
    Create(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(500, 300), wxBORDER_NONE | wxSTAY_ON_TOP,
           wxFrameNameStr);
    // A negative index falls back to variant 0, the smallest picture.
    int index = GuiDpiScale().closestIndex(ImageDPIs, 5);
    if (index < 0)
        index = 0;
    memoryDC_ = new wxMemoryDC;
    bitmap_ = new wxBitmap(GuiCreateBitmap(Quimer_Splash_Screen_Data[index], Quimer_Splash_Screen_Size[index]).bitmap());
    // A picture that does not decode leaves the window at its first size,
    // empty.
    if (bitmap_->IsOk())
        SetSize(wxSize(bitmap_->GetWidth(), bitmap_->GetHeight()));
    drawSplash();
    // The splash never takes the keyboard: when it hides itself the keys
    // must still reach the main window.
    ShowWithoutActivating();
    Centre(wxBOTH);
    Update();
}

QMSplashScreen::~QMSplashScreen()
{
    // Stopping the timer first means no tick reaches a window that is being destroyed.
    stopTimer();
    if (memoryDC_)
        memoryDC_->SelectObject(wxNullBitmap);
    delete memoryDC_;
    delete bitmap_;
}

int QMSplashScreen::textAreaLeft(int bitmapWidth)
{
    // A bitmap twice the smallest variant's width gives 2 * 90 = 180 pixels.
    return bitmapWidth * 90 / Quimer_Splash_Screen_Width[0];
}

void QMSplashScreen::drawSplash()
{
    if (!memoryDC_ || !bitmap_ || !bitmap_->IsOk())
        return;
    int width = bitmap_->GetWidth();
    int left = textAreaLeft(width);
    // The bitmap stays selected after drawing so that OnPaint can blit from this DC; the
    // destructor deselects it.
    memoryDC_->SelectObject(*bitmap_);
    memoryDC_->SetAxisOrientation(true, false);
    memoryDC_->SetDeviceOrigin(0, 0);
    memoryDC_->SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);

    const wxColour outline(230, 230, 230, 255);
    const wxColour colour(0, 0, 0, 255);
    wxCoord w = 0, h = 0;

    string_ext<char> version(copyrightVersion());
    memoryDC_->SetFont(splashFont(VersionLinePixels, wxFONTWEIGHT_BOLD));
    memoryDC_->GetTextExtent(wxString::FromUTF8(version.c_str()), &w, &h);
    // For example, a version extent 24 pixels high puts the line at 178 + 4 = 182.
    int y = h / 6 + FirstLineTop;
    // The line is centred in the area right of left: width 500, left 90 and text 200 wide give x =
    // 105 + 90 = 195.
    paintText(memoryDC_, GuiPoint{(width - left - w) / 2 + left, y}, version, outline, colour, 0);

    string_ext<char> notice(copyrightNotice_1());
    notice += ", ";
    notice += copyrightNotice_2();
    memoryDC_->SetFont(splashFont(NoticeLinePixels, wxFONTWEIGHT_NORMAL));
    memoryDC_->GetTextExtent(wxString::FromUTF8(notice.c_str()), &w, &h);
    // The notice goes one line lower: a 19-pixel extent moves it down by 19 * 7 / 6 = 22 pixels.
    y += h * 7 / 6;
    paintText(memoryDC_, GuiPoint{(width - left - w) / 2 + left, y}, notice, outline, colour, 0);
}

void QMSplashScreen::paintText(wxDC* dc, const GuiPoint& position, const string_ext<char>& text,
                               const wxColour& outline, const wxColour& colour, double angle) const
{
    // The outline colour is drawn at these eight one-pixel offsets first, so the text drawn last
    // in colour lies on top of it.
    static const int around[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}};
    wxString shown = wxString::FromUTF8(text.c_str());
    dc->SetTextForeground(outline);
    for (const auto& step : around)
        dc->DrawRotatedText(shown, position.x + step[0], position.y + step[1], angle);
    dc->SetTextForeground(colour);
    dc->DrawRotatedText(shown, position.x, position.y, angle);
}

void QMSplashScreen::OnPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    PrepareDC(dc);
    if (!memoryDC_ || !memoryDC_->IsOk())
        return;
    wxRect damaged = GetUpdateRegion().GetBox();
    memoryDC_->SetAxisOrientation(true, false);
    memoryDC_->SetDeviceOrigin(0, 0);
    // Both DCs have their origin at 0, so the update box has the same coordinates in the bitmap
    // and in the window.
    dc.Blit(damaged.x, damaged.y, damaged.width, damaged.height, memoryDC_, damaged.x, damaged.y, wxCOPY, false);
}

void QMSplashScreen::closeIn(int ms)
{
    // Any running countdown is dropped, so a second call restarts the count with one timer.
    stopTimer();
    timer_ = new QMTimer(this, TimerId);
    countdown_ = ms / TickPeriod;
    timer_->Start(TickPeriod, wxTIMER_CONTINUOUS);
}

void QMSplashScreen::OnTimer(wxTimerEvent&)
{
    // Post-decrement: a countdown of 50 (closeIn(1000)) closes on the 50th tick, and a countdown
    // of 0 or 1 closes on the first.
    if (countdown_-- >= 2)
        return;
    close();
}

void QMSplashScreen::close()
{
    stopTimer();
    Hide();
}

void QMSplashScreen::stopTimer()
{
    if (!timer_)
        return;
    timer_->Stop();
    // Deleting the timer and nulling the pointer makes timer_ the flag that counting() reads.
    delete timer_;
    timer_ = nullptr;
}
