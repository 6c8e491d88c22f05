// The toolkit for GUI tests: a wx application started once per test program
// (under the X server the test command provides), event pumping, and
// screenshots of real windows saved as PNG beside the test programs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/utils.h>
#include <wx/window.h>

class QmGuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "qmguitest";
        static char* argv[] = {name, nullptr};
        wxApp::SetInstance(new wxApp);
        ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under xvfb-run";
        ASSERT_TRUE(wxTheApp->CallOnInit());
        loop_ = new wxEventLoop;
        wxEventLoopBase::SetActive(loop_);
    }
    void TearDown() override
    {
        wxEventLoopBase::SetActive(nullptr);
        delete loop_;
        wxEntryCleanup();
    }

private:
    wxEventLoop* loop_ = nullptr;
};

inline ::testing::Environment* const QmGuiEnvironmentInstance =
    ::testing::AddGlobalTestEnvironment(new QmGuiEnvironment);

// Lets the toolkit and the X server catch up: pending events, idle events
// and drawing. Repeated a few times since mapping a window takes round trips.
inline void qmPumpEvents(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i) {
        wxTheApp->ProcessPendingEvents();
        while (wxEventLoopBase::GetActive()->Pending())
            wxEventLoopBase::GetActive()->Dispatch();
        wxTheApp->ProcessIdle();
        wxMilliSleep(10);
    }
}

// Saves what the screen shows of the window (the whole screen for null) as
// a PNG under the build's tests folder; answers the path.
inline std::string qmScreenshot(wxWindow* window, const char* name)
{
    qmPumpEvents();
    wxScreenDC screen;
    wxRect area = window ? window->GetScreenRect() : wxRect(wxPoint(0, 0), screen.GetSize());
    wxBitmap bitmap(area.width, area.height);
    {
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, area.width, area.height, &screen, area.x, area.y);
    }
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    std::string path = std::string("screenshot_") + name + ".png";
    bitmap.SaveFile(path, wxBITMAP_TYPE_PNG);
    return path;
}
