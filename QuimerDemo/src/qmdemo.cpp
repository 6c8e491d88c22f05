// The application object's start sequence and the program-wide helpers.
#include "qmdemo.h"

#include <cstdio>

#include <wx/sysopt.h>

#include "copath.h"
#include "guibitmap.h"
#include "guifilesystem.h"
#include "guihelp.h"
#include "guiprofile.h"
#include "guiwindowstate.h"
#include "qmequaliseroptionsdlg.h"
#include "qmplayerglobals.h"
#include "qmsplashscreen.h"

const char* const pLibPath = "../lib/";
// Never released: the main window's transitions hold it for the process.
GuiStateValueOperator* pIsPlayable = new GuiStateValueGreaterThan(QMPlayerFrame::ValueSessionOpen, 0, 0);

QMPlayerApp* QMPlayerApp::App = nullptr;
QMPlayerFrame* QMPlayerApp::MainFrame = nullptr;

void GuiYield()
{
    // Does nothing until OnInit has registered the application object.
    if (QMPlayerApp::App)
        QMPlayerApp::App->Yield(false);
}

void HideSplashScreen()
{
    if (!SplashScreen)
        return;
    SplashScreen->Show(false);
    // Refresh and Update together repaint at once instead of on a later pass of the event loop.
    SplashScreen->Refresh(true, nullptr);
    SplashScreen->Update();
}

void QMPlayerFrame::iniFilePath(string_ext<char>& path)
{
    OsiConfigPath folder(PlayerSubfolder, false);
    path = folder.path();
    // A separator is added only when the folder is non-empty and lacks one; an empty folder leaves
    // the bare file name.
    if (!path.empty() && path[path.size() - 1] != '/')
        path += "/";
    path += "QuimerDemo.ini";
}

string_ext<char> QMPlayerFrame::iniFilePath()
{
    string_ext<char> path;
    iniFilePath(path);
    return path;
}

bool QMPlayerApp::OnInit()
{
    App = this;
    // start runs first so that MainFrame exists when the arguments are opened; a refused argument
    // list still leaves the program running, as OnInit returns true.
    start();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(GuiFromWx(argv[i]));
    openArguments(arguments);
    return true;
}

bool QMPlayerApp::openArguments(const std::vector<std::string>& arguments)
{
    if (arguments.empty() || !MainFrame)
        return true;
    // One argument, or three, is refused: the audio file and its realisation come only as a pair.
    if (arguments.size() != 2) {
        std::fprintf(stderr, "Usage: QuimerDemo [AUDIO-FILE FILTER-REALISATION-FILE]\n");
        return false;
    }
    // Cue step 0 opens the pair at its start.
    return MainFrame->openExisting(arguments[0].c_str(), arguments[1].c_str(), 0,
                                   "The files named on the command line were not opened:");
}

bool QMPlayerApp::start()
{
    // A missing settings file is created empty here; every read below keeps
    // its defaults then.
    auto* profile = new GuiProfile(QMPlayerFrame::iniFilePath().c_str(), "");
    auto* libraryFolder = new GuiGetAppPath(pLibPath);
    wxSystemOptions::SetOption("osx.openfiledialog.always-show-types", 1);
    // Set before any window or bitmap is made, so everything built below uses this scale.
    GuiDpiScale::GlobalScale = 4.0 / 3.0;
    // Must precede the splash check, as ShowSplash comes from the options read here.
    QMEqualiserOptionsPanel::read("EqualiserOptions", *profile);
    // LibraryFolder, when set, replaces the folder found beside the executable.
    QMsQuimerApp::loadModule(QMPlayerFrame::LibraryFolder.empty() ? libraryFolder->c_str()
                                                                  : QMPlayerFrame::LibraryFolder.c_str());
    if (QMEqualiserOptionsPanel::ShowSplash)
        SplashScreen = new QMSplashScreen();
    MainFrame = new QMPlayerFrame(nullptr, QMPlayerFrame::IdFrame, "Quimer Player", wxDefaultPosition,
                                  wxSize(520, -1), wxDEFAULT_FRAME_STYLE);
    // The countdown starts only after the main window is built.
    if (SplashScreen)
        SplashScreen->closeIn(1500);
    delete libraryFolder;
    delete profile;
    return true;
}

int QMPlayerApp::FilterEvent(wxEvent& event)
{
    // Event_Skip lets every event continue to its usual handlers.
    GuiKeyState().trackEvent(event);
    return Event_Skip;
}
