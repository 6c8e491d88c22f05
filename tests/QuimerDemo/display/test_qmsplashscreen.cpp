#include "qmguitest.h"

#include <wx/display.h>
#include <wx/stopwatch.h>

#include "guibitmap.h"
#include "qmresources.h"
#include "qmsplashscreen.h"

namespace {

struct Destroy {
    void operator()(QMSplashScreen* splash) const
    {
        splash->Destroy();
        qmPumpEvents();
    }
};
using Splash = std::unique_ptr<QMSplashScreen, Destroy>;

// The screen's variant is the one the toolkit's resolution picks (on GTK
// the screen device reports 96 pixels per inch whatever the X server's
// setting); the other variants' text area is checked through its rule.
TEST(QMSplashScreen, ShowsTheScreensVariantCentredWithoutBorder)
{
    int index = GuiDpiScale().closestIndex(ImageDPIs, 5);
    ASSERT_GE(index, 0);
    Splash splash(new QMSplashScreen);
    qmPumpEvents();
    EXPECT_TRUE(splash->IsShown());
    wxSize size = splash->GetSize();
    EXPECT_EQ(size, wxSize(Quimer_Splash_Screen_Width[index], Quimer_Splash_Screen_Height[index]));
    double resolution = GuiDpiScale().resolution();
    if (resolution < 80) {
        EXPECT_EQ(size, wxSize(500, 300));
    }
    if (resolution > 140) {
        EXPECT_EQ(size, wxSize(1000, 600));
    }
    EXPECT_TRUE(splash->HasFlag(wxBORDER_NONE));
    EXPECT_TRUE(splash->HasFlag(wxSTAY_ON_TOP));
    wxRect screen = wxDisplay(0u).GetGeometry();
    wxPoint where = splash->GetScreenPosition();
    EXPECT_NEAR(where.x, (screen.width - size.x) / 2, 1);
    EXPECT_NEAR(where.y, (screen.height - size.y) / 2, 1);
    EXPECT_EQ(splash->GetClassInfo()->GetClassName(), wxString("QMSplashScreen"));
    qmScreenshot(splash.get(), "splash");
}

TEST(QMSplashScreen, TextAreaStartsAt90PixelsOfTheSmallestVariant)
{
    struct Case {
        int width;
        int left;
    } cases[] = {{500, 90}, {625, 112}, {750, 135}, {875, 157}, {1000, 180}};
    for (const Case& c : cases)
        EXPECT_EQ(QMSplashScreen::textAreaLeft(c.width), c.left) << c.width;
}

// Ticks are delivered by hand here (no event loop runs in between, so the
// real timer's ticks wait), which counts them exactly.
TEST(QMSplashScreen, CountdownHidesOnTheLastTick)
{
    struct Case {
        int ms;
        int ticks;
    } cases[] = {{1500, 75}, {0, 1}, {39, 1}, {40, 2}, {100, 5}};
    for (const Case& c : cases) {
        Splash splash(new QMSplashScreen);
        splash->closeIn(c.ms);
        EXPECT_TRUE(splash->counting());
        wxTimer source;
        wxTimerEvent tick(source);
        for (int i = 1; i < c.ticks; ++i)
            splash->OnTimer(tick);
        EXPECT_TRUE(splash->IsShown()) << c.ms;
        splash->OnTimer(tick);
        EXPECT_FALSE(splash->IsShown()) << c.ms;
        EXPECT_FALSE(splash->counting()) << c.ms;
    }
}

TEST(QMSplashScreen, HidesItselfThroughItsTimerAndCloseStopsIt)
{
    Splash splash(new QMSplashScreen);
    splash->closeIn(100);
    wxStopWatch watch;
    while (splash->IsShown() && watch.Time() < 20000)
        qmPumpEvents(1);
    EXPECT_FALSE(splash->IsShown());
    EXPECT_FALSE(splash->counting());

    Splash other(new QMSplashScreen);
    other->closeIn(1500);
    other->closeIn(1500);  // a second countdown replaces the first
    other->close();
    EXPECT_FALSE(other->IsShown());
    EXPECT_FALSE(other->counting());
    other->close();  // nothing left to stop
    EXPECT_FALSE(other->IsShown());
}

}  // namespace
