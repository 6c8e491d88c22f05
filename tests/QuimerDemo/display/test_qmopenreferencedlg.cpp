#include "qmguitest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sndfile.h>
#include <wx/filedlg.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include "guihelp.h"
#include "guiprofile.h"
#include "qmafixtures.h"
#include "qmdialogtest.h"
#include "qmotheropen.h"
#include "qmopenreferencedlg.h"
#include "qmplayerglobals.h"
#include "qmprogressdlg.h"
#include "qmstubviewer.h"
#include "qmtestfiles.h"
#include "qmwindowmanager.h"
#include "qmafilenames.h"
#include "qmasourcestamp.h"
#include "qmsflatrealisation.h"
#include "qmsworkingfolder.h"

namespace {

namespace fs = std::filesystem;
using Dlg = QMOpenReferenceDlg;

// Seconds of a tone (one by default), written by libsndfile in the given
// format.
bool writeSound(const std::string& path, int format, int seconds = 1)
{
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    const sf_count_t frames = sf_count_t(seconds) * 44100;
    std::vector<float> samples(size_t(frames) * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.25 * std::sin(2.0 * M_PI * 441.0 * double(i / 2) / 44100.0));
    const bool written = sf_writef_float(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && written;
}

// Presses a key or button of the progress window once the window shows
// work whose caption begins with a text: polled by a timer, which the work's
// turns for the toolkit let run.
class PressWhenShown {
public:
    PressWhenShown(const std::string& caption, std::function<void(wxWindow*)> press)
        : caption_(caption), press_(std::move(press))
    {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            // A window that was closed lingers hidden until the toolkit
            // deletes it: the one shown is the one at work.
            wxWindow* progress = nullptr;
            for (wxWindow* window : wxTopLevelWindows) {
                if (window->GetId() == QMWorkProgress::ProgressDialogId && window->IsShown())
                    progress = window;
            }
            if (pressed_ || !progress || progress->GetLabel().utf8_string().rfind(caption_, 0) != 0)
                return;
            pressed_ = true;
            // The work runs on while the window is drawn: the key or button
            // comes first, and the window stays until this returns.
            press_(progress);
            qmScreenshot(progress, "open_progress_cancel", false);
        });
        timer_.Start(5);
    }
    bool pressed() const { return pressed_; }

private:
    std::string caption_;
    std::function<void(wxWindow*)> press_;
    wxTimer timer_;
    bool pressed_ = false;
};

void clickCancel(wxWindow* progress)
{
    wxCommandEvent click(wxEVT_BUTTON, QMProgressDlg::CancelId);
    wxWindow* button = progress->FindWindow(QMProgressDlg::CancelId);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

void pressEscape(wxWindow* progress)
{
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_ESCAPE;
    key.SetEventObject(progress);
    progress->GetEventHandler()->ProcessEvent(key);
}

// The top-level window with the keyboard (the toolkit's active window is
// the control that has it).
wxWindow* activeWindow()
{
    wxWindow* focus = wxWindow::FindFocus();
    return focus ? wxGetTopLevelParent(focus) : nullptr;
}

// The progress window at work: one that was closed lingers hidden until
// the toolkit deletes it.
wxWindow* shownProgress()
{
    for (wxWindow* window : wxTopLevelWindows)
        if (window->GetId() == QMWorkProgress::ProgressDialogId && window->IsShown() && !window->IsBeingDeleted())
            return window;
    return nullptr;
}

// What a command prints.
std::string output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, count);
        ::pclose(pipe);
    }
    return text;
}

// The titles of the windows the window manager manages, from the bottom of
// its stack to the top.
std::vector<std::string> stackedTitles()
{
    std::vector<std::string> titles;
    const std::string list = output("xprop -root _NET_CLIENT_LIST_STACKING 2>/dev/null");
    const size_t ids = list.find('#');
    if (ids == std::string::npos)
        return titles;
    std::istringstream stream(list.substr(ids + 1));
    std::string id;
    while (std::getline(stream, id, ',')) {
        id.erase(0, id.find_first_not_of(' '));
        id.erase(id.find_last_not_of(" \n") + 1);
        const std::string name = output("xprop -id " + id + " _NET_WM_NAME 2>/dev/null");
        const size_t first = name.find('"');
        const size_t last = name.rfind('"');
        titles.push_back(first < last ? name.substr(first + 1, last - first - 1) : std::string());
    }
    return titles;
}

// Whether the progress window has the keyboard and lies above the dialog in
// the window manager's stack.
bool progressInFront(wxWindow* progress, wxWindow* dialog)
{
    if (activeWindow() != progress)
        return false;
    const std::vector<std::string> titles = stackedTitles();
    const auto at = [&titles](const wxString& title) {
        return std::find(titles.begin(), titles.end(), title.utf8_string()) - titles.begin();
    };
    const auto above = at(progress->GetLabel());
    return above < std::ptrdiff_t(titles.size()) && above > at(dialog->GetLabel());
}

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every file under a folder, each as what the system says of it (inode,
// size, modification and change times to the nanosecond) and its content:
// two equal sets are the same files, none made again or rewritten.
std::vector<std::string> filesUnder(const fs::path& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        const qmtest::Bytes content = qmtest::readBytes(entry.path().string());
        std::ostringstream text;
        text << entry.path().lexically_relative(folder).string() << " inode " << status.st_ino << " size "
             << status.st_size << " modified " << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec
             << " changed " << status.st_ctim.tv_sec << "." << status.st_ctim.tv_nsec << " content "
             << std::hash<std::string>()(std::string(content.begin(), content.end()));
        files.push_back(text.str());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class QMOpenReferenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The flat realisation of a source reads it through the module.
        ASSERT_TRUE(qmafixture::loadModule());
        folder_ = fs::path(::testing::TempDir()) / ("qmopen" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // What cannot be kept beside a source goes to a cache folder of the
        // test's own.
        cache_ = folder_ / "cache";
        cacheHome_ = std::make_unique<qmtest::ScopedEnvironment>("XDG_CACHE_HOME", cache_.string());
        wave_ = (folder_ / "take 1.wav").string();
        filter_ = (folder_ / "take 1.qmfr").string();
        ASSERT_TRUE(writeSound(wave_, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
        std::ofstream(filter_) << "filter";
        Dlg::sourceFileNameAndPath("");
        Dlg::filterFileNameAndPath("");
        Dlg::filterRealisationFileNameAndPath("");
        frame_ = new wxFrame(nullptr, wxID_ANY, "main");
        // Shown, so that a modal window has something to disable.
        frame_->Show();
    }
    void TearDown() override
    {
        GuiCommonFileForm::DialogRunner = nullptr;
        frame_->Destroy();
        qmPumpEvents(2);
        fs::remove_all(folder_);
        cacheHome_.reset();
    }
    Dlg* makeDialog()
    {
        return new Dlg(frame_, false, Dlg::DialogId, "Open", wxDefaultPosition, wxDefaultSize,
                       wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    }
    static void enter(Dlg* dialog, const std::string& source, const std::string& filter)
    {
        dialog->sourceField()->ChangeValue(wxString::FromUTF8(source));
        dialog->filterField()->ChangeValue(wxString::FromUTF8(filter));
    }
    static void click(Dlg* dialog, int id)
    {
        wxCommandEvent event(wxEVT_BUTTON, id);
        dialog->GetEventHandler()->ProcessEvent(event);
    }
    // Runs the dialog modal over the main window, as the player does, with
    // step called every few milliseconds meanwhile (not while it runs
    // already); a message (an open that was cancelled or failed) ends it
    // with Cancel. A run still going after a patience far beyond any open
    // here (an event the steps wait for never came) fails the test, and
    // the open is cancelled and the dialog ended (wxID_ABORT), so the test
    // goes on to its end. Answers how it ended.
    int runModal(Dlg* dialog, const std::function<void()>& step)
    {
        constexpr auto Patience = std::chrono::minutes(10);
        const auto start = std::chrono::steady_clock::now();
        bool busy = false;
        bool overdue = false;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (busy)
                return;
            busy = true;
            if (!overdue && std::chrono::steady_clock::now() - start > Patience) {
                overdue = true;
                ADD_FAILURE() << "the Open dialog still ran after 10 minutes";
            }
            if (overdue) {
                if (wxWindow* progress = shownProgress())
                    static_cast<QMProgressDlg*>(progress)->cancel();
                else if (dialog->IsModal())
                    dialog->EndModal(wxID_ABORT);
            } else {
                step();
            }
            busy = false;
            if (!boxes_.messages.empty() && dialog->IsModal() && !shownProgress())
                dialog->EndModal(wxID_CANCEL);
        });
        timer.Start(5);
        const int result = dialog->ShowModal();
        timer.Stop();
        return result;
    }
    // Presses OK with Return, as a user does, once the dialog has the
    // keyboard; true once pressed. The window manager gives a window shown
    // without a user's click or key first no keyboard: the dialog is
    // clicked (its title bar) until it has it.
    static bool pressOkWhenActive(Dlg* dialog)
    {
        if (activeWindow() != dialog) {
            clickTitleBar(dialog);
            return false;
        }
        wxUIActionSimulator().Char(WXK_RETURN);
        return true;
    }
    // Starts the open as a user does, with Return once the dialog has the
    // keyboard; true once the open is under way (the dialog's fields are
    // disabled while it works). A Return the dialog did not hear, as when
    // the keyboard moved on a busy machine, is pressed again after a few
    // seconds.
    static bool startOpen(Dlg* dialog, std::chrono::steady_clock::time_point& pressed)
    {
        if (!dialog->sourceField()->IsEnabled())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (pressed == std::chrono::steady_clock::time_point{} || now - pressed > std::chrono::seconds(5)) {
            if (pressOkWhenActive(dialog))
                pressed = now;
        }
        return false;
    }
    // Clicks a window's title bar, left of its buttons, as a user does to
    // give it the keyboard.
    static void clickTitleBar(wxWindow* window)
    {
        if (!window->IsShownOnScreen())
            return;
        const wxRect outer = window->GetScreenRect();
        wxUIActionSimulator mouse;
        mouse.MouseMove(outer.x + outer.width / 3, (outer.y + window->ClientToScreen(wxPoint(0, 0)).y) / 2);
        mouse.MouseClick();
    }
    // Whether the progress window has the keyboard. The window manager may
    // keep it from a window that showed while the machine was too busy to
    // draw it in time; after a few seconds without, its title bar is
    // clicked, as a user would.
    static bool progressActive(wxWindow* progress, std::chrono::steady_clock::time_point& since)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!progress) {
            since = now;
            return false;
        }
        if (activeWindow() == progress)
            return true;
        if (now - since > std::chrono::seconds(5)) {
            clickTitleBar(progress);
            since = now;
        }
        return false;
    }
    // The file dialog answers with path, or is cancelled for an empty one.
    static void answerFileDialog(const std::string& path)
    {
        GuiCommonFileForm::DialogRunner = [path](wxFileDialog&) {
            GuiFileDialogChoice choice;
            choice.result = path.empty() ? wxID_CANCEL : wxID_OK;
            if (!path.empty())
                choice.paths.Add(wxString::FromUTF8(path));
            return choice;
        };
    }

    fs::path folder_;
    fs::path cache_;
    std::unique_ptr<qmtest::ScopedEnvironment> cacheHome_;
    std::string wave_, filter_;
    wxFrame* frame_ = nullptr;
    QmMessageCatcher boxes_;
};

// Ctrl+'?' typed in the dialog (Shift with '/' on this keyboard) and its
// Help button open the dialog's own help page.
TEST_F(QMOpenReferenceTest, HelpKeyOpensTheDialogsPage)
{
    QmStubViewer viewer;
    HelpManager = new GuiHelp("player.html", "/help/");
    Dlg* dialog = makeDialog();
    dialog->Show();
    dialog->Raise();
    dialog->sourceField()->SetFocus();
    qmPumpEvents(10);
    wxUIActionSimulator().Char('/', wxMOD_CONTROL | wxMOD_SHIFT);
    qmPumpEvents(10);
    const std::vector<std::string> opened = viewer.opened(1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].find("Dialogs~Open_Reference.html"), std::string::npos) << opened[0];

    // The dialog's Help button opens the same page.
    ASSERT_NE(dialog->FindWindow(wxID_HELP), nullptr);
    click(dialog, wxID_HELP);
    const std::vector<std::string> both = viewer.opened(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], both[1]);
    dialog->Destroy();
    HelpManager->removeReference();
    HelpManager = nullptr;
}

TEST_F(QMOpenReferenceTest, AcceptsExistingPathsAndShowsThemAgain)
{
    Dlg* dialog = makeDialog();
    enter(dialog, wave_, filter_);
    dialog->Show();
    qmScreenshot(dialog, "open_dialog");
    EXPECT_TRUE(dialog->Validate());
    EXPECT_TRUE(boxes_.messages.empty());
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), wave_);
    EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), filter_);
    EXPECT_EQ(Dlg::filterFileNameAndPath(), "") << "the other mode's state stays";
    dialog->Destroy();

    dialog = makeDialog();
    EXPECT_EQ(dialog->sourceField()->GetValue().utf8_string(), wave_);
    EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), filter_);
    EXPECT_EQ(dialog->filterField()->GetInsertionPoint(), dialog->filterField()->GetLastPosition());

    // An empty realisation field opens the source with a flat realisation
    // made for it in its working folder.
    enter(dialog, wave_, "");
    EXPECT_TRUE(dialog->Validate());
    EXPECT_TRUE(boxes_.messages.empty());
    const std::string flat = wave_ + ".qmc/take 1.wav.null.qmfr";
    EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), flat);
    EXPECT_TRUE(fs::is_regular_file(flat));
    EXPECT_TRUE(frame_->IsEnabled()) << "the other windows take input again";

    // A source that is not sound gets none: the user is told why, that
    // cause alone, and what was accepted before stays.
    const std::string notSound = (folder_ / "notes.wav").string();
    std::ofstream(notSound) << "notes";
    enter(dialog, notSound, "");
    EXPECT_FALSE(dialog->Validate());
    ASSERT_EQ(boxes_.messages.size(), 1u);
    EXPECT_EQ(boxes_.last(), "\"" + notSound + "\" cannot be read as sound: it is not a sound file.");
    EXPECT_EQ(boxes_.captions.back(), "Open");
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), wave_);
    EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), flat);
    dialog->Destroy();

    // In filter-file mode a filter may be left out.
    dialog = new Dlg(frame_, true, Dlg::DialogId, "Open", wxDefaultPosition, wxDefaultSize, wxCAPTION);
    enter(dialog, wave_, "");
    EXPECT_TRUE(dialog->Validate());
    EXPECT_EQ(Dlg::filterFileNameAndPath(), "");
}

TEST_F(QMOpenReferenceTest, MissingPathsKeepTheDialogOpen)
{
    const std::string missing = (folder_ / "gone.wav").string();
    const std::string missingFilter = (folder_ / "gone.qmfr").string();
    struct Case {
        std::string source, filter, message;
        bool sourceFocused;
    } cases[] = {
        {missing, filter_, missing + " does not exist.", true},
        {wave_, missingFilter, missingFilter + " does not exist.", false},
        // Both missing: only the source is reported.
        {missing, missingFilter, missing + " does not exist.", true},
        {"", filter_, "Please choose the source file: the audio file to play.", true},
    };
    Dlg* dialog = makeDialog();
    dialog->Show();
    for (const Case& c : cases) {
        boxes_.messages.clear();
        enter(dialog, c.source, c.filter);
        EXPECT_FALSE(dialog->Validate()) << c.source;
        EXPECT_EQ(boxes_.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(boxes_.captions.back(), "Open");
        wxTextCtrl* field = c.sourceFocused ? dialog->sourceField() : dialog->filterField();
        long from = 0, to = 0;
        field->GetSelection(&from, &to);
        EXPECT_EQ(from, 0);
        EXPECT_EQ(to, field->GetLastPosition()) << "the whole text is selected";
        EXPECT_EQ(Dlg::sourceFileNameAndPath(), "") << "nothing stored";
    }
}

TEST_F(QMOpenReferenceTest, BrowsingWorksOnCopiesUntilOk)
{
    Dlg::sourceFileNameAndPath(wave_.c_str());
    Dlg::filterRealisationFileNameAndPath(filter_.c_str());
    Dlg* dialog = makeDialog();

    const std::string other = (folder_ / "other.wav").string();
    answerFileDialog(other);
    click(dialog, Dlg::SourceBrowseId);
    EXPECT_EQ(dialog->sourceField()->GetValue().utf8_string(), other);
    EXPECT_EQ(dialog->filterField()->GetValue(), "") << "a new source empties the filter choice";
    EXPECT_EQ(dialog->secondStateCopy().path(), "");

    const std::string otherFilter = (folder_ / "other.qmfr").string();
    answerFileDialog(otherFilter);
    click(dialog, Dlg::FilterBrowseId);
    EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), otherFilter);

    // A cancelled file dialog changes nothing.
    answerFileDialog("");
    click(dialog, Dlg::SourceBrowseId);
    EXPECT_EQ(dialog->sourceField()->GetValue().utf8_string(), other);

    // Cancelled: the remembered paths are shown again next time.
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), wave_);
    EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), filter_);
    dialog->Destroy();
    dialog = makeDialog();
    EXPECT_EQ(dialog->sourceField()->GetValue().utf8_string(), wave_);
    EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), filter_);
}

// The realisations of a source are made in its working folder (".qmc"
// beside it): a source with exactly one there brings it into the field, and
// the realisation browse starts in that folder while no realisation is chosen.
// A design made for a former take of the source (replaced by another since)
// is not the source's.
TEST_F(QMOpenReferenceTest, TheSourcesWorkingFolderHoldsItsRealisations)
{
    struct Case {
        const char* name;
        std::vector<std::string> realisations;
        bool filled;
        // The working files lie in the user's own folder, as for a source
        // in a folder the user may not write.
        bool own = false;
        // Those of the realisations stamped for a former take.
        std::vector<std::string> former = {};
    } cases[] = {
        {"none.wav", {}, false},
        {"one.wav", {"one.qmfr"}, true},
        {"two.wav", {"one.qmfr", "two.qmfr"}, false},
        {"other files.wav", {"one.qmfr", "one.qma", "notes.txt"}, true},
        // The flat filter's realisation, made by the engine, is no choice.
        {"flat.wav", {"one.qmfr", "flat.wav.null.qmfr"}, true},
        {"own.wav", {"one.qmfr", "own.wav.null.qmfr"}, true, true},
        {"retaken.wav", {"one.qmfr", "former.qmfr"}, true, false, {"former.qmfr"}},
    };
    for (const Case& c : cases) {
        const fs::path source = folder_ / c.name;
        const fs::path working = c.own ? fs::path(QMsWorkingFolder::ownFolderFor(source.c_str()).c_str())
                                       : folder_ / (std::string(c.name) + ".qmc");
        fs::create_directories(working);
        // The user's own folders are the user's alone, as the player makes
        // them.
        if (c.own) {
            for (const fs::path& folder : {working, working.parent_path(), working.parent_path().parent_path()})
                fs::permissions(folder, fs::perms::owner_all);
        }
        for (const std::string& name : c.realisations)
            std::ofstream(working / name) << "realisation";
        if (!c.former.empty()) {
            // The former take, with the designs made for it, then another
            // take put in its place.
            std::ofstream(source) << "the former take";
            for (const std::string& name : c.former) {
                const std::string made = (working / name).string();
                QMaSourceStamp stamp;
                ASSERT_TRUE(stamp.takeSource(source.c_str()) && stamp.takeMade(made.c_str())
                            && stamp.write(QMaSourceStamp::besideMade(made.c_str()).c_str()));
            }
            std::ofstream(folder_ / "another take") << "another take";
            fs::rename(folder_ / "another take", source);
        }
        Dlg* dialog = makeDialog();
        answerFileDialog(source.string());
        click(dialog, Dlg::SourceBrowseId);
        const std::string expected = c.filled ? (working / "one.qmfr").string() : "";
        EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), expected) << c.name;
        EXPECT_EQ(dialog->secondStateCopy().path(), expected) << c.name;

        // Browsing for the realisation with the field emptied starts in the
        // working folder.
        dialog->filterField()->Clear();
        std::string shownFolder;
        GuiCommonFileForm::DialogRunner = [&](wxFileDialog& files) {
            shownFolder = fs::path(files.GetDirectory().utf8_string()).lexically_normal().string();
            GuiFileDialogChoice choice;
            choice.result = wxID_CANCEL;
            return choice;
        };
        click(dialog, Dlg::FilterBrowseId);
        EXPECT_EQ(shownFolder, (working / "").string()) << c.name;
        dialog->Destroy();
    }
}

// The realisation field follows the source as the user types it: a source
// with no realisation of its own empties it, one with its own brings it in.
// What the field held was the last session's (here a demo whose realisation
// lies in its working folder), and it is never played with the new source
// without a word.
TEST_F(QMOpenReferenceTest, TheRealisationFieldFollowsTheTypedSource)
{
    const fs::path demo = folder_ / "Demo";
    const fs::path demoWorking = demo / "demo.wav.qmc";
    fs::create_directories(demoWorking);
    ASSERT_TRUE(writeSound((demo / "demo.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    const std::string demoRealisation = (demoWorking / "demo.qmfr").string();
    std::ofstream(demoRealisation) << "realisation";
    const std::string owned = (folder_ / "owned.wav").string();
    ASSERT_TRUE(writeSound(owned, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    fs::create_directories(owned + ".qmc");
    const std::string ownRealisation = owned + ".qmc/owned.qmfr";
    std::ofstream(ownRealisation) << "realisation";
    Dlg::sourceFileNameAndPath((demo / "demo.wav").c_str());
    Dlg::filterRealisationFileNameAndPath(demoRealisation.c_str());

    // Typed with the keyboard over the demo's path, as a newcomer does.
    Dlg* dialog = makeDialog();
    dialog->Show();
    dialog->Raise();
    qmPumpEvents(10);
    EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), demoRealisation);
    dialog->sourceField()->SetFocus();
    dialog->sourceField()->SelectAll();
    qmPumpEvents(5);
    wxUIActionSimulator().Text(wave_.c_str());
    qmPumpEvents(10);
    ASSERT_EQ(dialog->sourceField()->GetValue().utf8_string(), wave_);
    EXPECT_EQ(dialog->filterField()->GetValue(), "") << "the source has no realisation of its own";
    qmScreenshot(dialog, "open_field_follows_source");
    EXPECT_TRUE(dialog->Validate());
    EXPECT_TRUE(boxes_.messages.empty()) << boxes_.last();
    EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), wave_ + ".qmc/take 1.wav.null.qmfr") << "not the demo's";
    dialog->Destroy();

    // A source with a realisation of its own brings it in; one without
    // empties the field again.
    dialog = makeDialog();
    dialog->sourceField()->SetValue(wxString::FromUTF8(owned));
    EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), ownRealisation);
    EXPECT_EQ(dialog->secondStateCopy().path(), ownRealisation);
    dialog->sourceField()->SetValue(wxString::FromUTF8(wave_));
    EXPECT_EQ(dialog->filterField()->GetValue(), "");
    EXPECT_EQ(dialog->secondStateCopy().path(), "");
    dialog->Destroy();

    // A realisation in another file's working folder, beside it or in its
    // own folder in the cache, is refused with the ways on; one of the
    // source's own, or from a folder of the user's, is taken.
    const fs::path otherOwn(QMsWorkingFolder::ownFolderFor((folder_ / "other.wav").c_str()).c_str());
    fs::create_directories(otherOwn);
    const std::string cached = (otherOwn / "other.qmfr").string();
    std::ofstream(cached) << "realisation";
    // The source's own working folder reached through a bind mount of its
    // folder is its own as well.
    fs::create_directories(folder_ / "view");
    const qmtest::Mount view = qmtest::Mount::readOnlyView(folder_.string(), (folder_ / "view").string());
    struct Case {
        std::string source, realisation;
        bool taken;
    } const cases[] = {
        {wave_, demoRealisation, false},
        {wave_, cached, false},
        {owned, ownRealisation, true},
        {owned, filter_, true},
        {owned, view.ok() ? (folder_ / "view/owned.wav.qmc/owned.qmfr").string() : ownRealisation, true},
    };
    dialog = makeDialog();
    dialog->Show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.realisation);
        boxes_.messages.clear();
        Dlg::sourceFileNameAndPath("");
        enter(dialog, c.source, c.realisation);
        EXPECT_EQ(dialog->Validate(), c.taken);
        if (c.taken) {
            EXPECT_TRUE(boxes_.messages.empty()) << boxes_.last();
            EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), c.realisation);
            continue;
        }
        ASSERT_EQ(boxes_.messages.size(), 1u);
        EXPECT_EQ(boxes_.last(), c.realisation + " was made for another file: it lies in that file's working "
                                                 "folder, not in the one of " + c.source + ".\n\nTo go on, "
                                     + Dlg::MisfitAdvice);
        EXPECT_EQ(Dlg::sourceFileNameAndPath(), "") << "nothing accepted";
        long from = 0, to = 0;
        dialog->filterField()->GetSelection(&from, &to);
        EXPECT_EQ(to - from, dialog->filterField()->GetLastPosition()) << "the realisation is selected";
    }
    dialog->Destroy();
}

// After an MP3 was opened, the dialog names the MP3, not the AIFF it plays
// from, and its browse starts in the MP3's folder; an AIFF changed since
// its conversion is the user's own and named as it is.
TEST_F(QMOpenReferenceTest, TheDialogNamesTheMp3TheUserOpened)
{
    const fs::path music = folder_ / "music";
    fs::create_directories(music);
    const std::string mp3 = (music / "song.mp3").string();
    const std::string aiff = (music / "song.aif").string();
    ASSERT_TRUE(writeSound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III));
    Dlg* dialog = makeDialog();
    enter(dialog, mp3, filter_);
    ASSERT_TRUE(dialog->Validate()) << boxes_.last();
    ASSERT_EQ(Dlg::sourceFileNameAndPath(), aiff);
    dialog->Destroy();

    std::string shownFolder;
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog& files) {
        shownFolder = files.GetDirectory().utf8_string();
        GuiFileDialogChoice choice;
        choice.result = wxID_CANCEL;
        return choice;
    };
    dialog = makeDialog();
    EXPECT_EQ(dialog->sourceField()->GetValue().utf8_string(), mp3);
    EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), filter_);
    click(dialog, Dlg::SourceBrowseId);
    EXPECT_EQ(shownFolder, (music / "").string());
    // Opened as named, it plays from the same AIFF.
    EXPECT_TRUE(dialog->Validate()) << boxes_.last();
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), aiff);
    dialog->Destroy();

    // An MP3's realisations are made for the AIFF it plays from, in the
    // AIFF's working folder: the field follows the MP3 named there, and its
    // "..." starts there.
    const fs::path aiffWorking = music / "song.aif.qmc";
    fs::create_directories(aiffWorking);
    const std::string mine = (aiffWorking / "mine.qmfr").string();
    std::ofstream(mine) << "realisation";
    dialog = makeDialog();
    dialog->sourceField()->SetValue(wxString::FromUTF8(wave_));
    EXPECT_EQ(dialog->filterField()->GetValue(), "");
    dialog->sourceField()->SetValue(wxString::FromUTF8(mp3));
    EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), mine);
    dialog->filterField()->SetValue("");
    click(dialog, Dlg::FilterBrowseId);
    EXPECT_EQ(shownFolder, (aiffWorking / "").string());
    dialog->Destroy();

    std::ofstream(aiff, std::ios::app) << "changed";
    dialog = makeDialog();
    EXPECT_EQ(dialog->sourceField()->GetValue().utf8_string(), aiff);
    dialog->Destroy();
}

// A source's flat realisation whose working folder was removed since (by
// the user, or by another window's cancel) is no longer offered: the field
// shows empty and OK makes it again. A missing realisation of the user's own
// is still called missing.
TEST_F(QMOpenReferenceTest, AFlatRealisationThatIsGoneIsMadeAgain)
{
    Dlg* dialog = makeDialog();
    enter(dialog, wave_, "");
    ASSERT_TRUE(dialog->Validate()) << boxes_.last();
    const std::string flat = wave_ + ".qmc/take 1.wav.null.qmfr";
    ASSERT_EQ(Dlg::filterRealisationFileNameAndPath(), flat);
    dialog->Destroy();
    fs::remove_all(wave_ + ".qmc");

    dialog = makeDialog();
    dialog->Show();
    qmScreenshot(dialog, "open_dialog_flat_realisation_gone");
    EXPECT_EQ(dialog->sourceField()->GetValue().utf8_string(), wave_);
    EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), "");
    EXPECT_TRUE(dialog->Validate()) << boxes_.last();
    EXPECT_TRUE(boxes_.messages.empty()) << boxes_.last();
    EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), flat);
    EXPECT_TRUE(fs::is_regular_file(flat));
    dialog->Destroy();

    const std::string own = (folder_ / "take 1.wav.qmc" / "mine.qmfr").string();
    Dlg::filterRealisationFileNameAndPath(own.c_str());
    dialog = makeDialog();
    EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), own);
    EXPECT_FALSE(dialog->Validate());
    EXPECT_EQ(boxes_.last(), own + " does not exist.");
    dialog->Destroy();
}

// A path is read as the user types it: "~" at its start is the home
// folder, and a folder is called a folder.
TEST_F(QMOpenReferenceTest, ATypedPathIsReadAsTheUserTypesIt)
{
    const fs::path home = folder_ / "home";
    fs::create_directories(home / "Music");
    const qmtest::ScopedEnvironment homeFolder("HOME", home.string());
    const std::string song = (home / "Music" / "my song é.wav").string();
    ASSERT_TRUE(writeSound(song, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    Dlg* dialog = makeDialog();
    dialog->Show();
    enter(dialog, "~/Music/my song é.wav", "");
    EXPECT_TRUE(dialog->Validate()) << boxes_.last();
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), song);
    EXPECT_EQ(dialog->sourceField()->GetValue().utf8_string(), song) << "the window names the file found";

    struct Case {
        std::string source, filter, message;
        bool sourceFocused;
    } const cases[] = {
        {"~/Music/gone.wav", "", (home / "Music" / "gone.wav").string() + " does not exist.", true},
        {"~", "", home.string() + " is a folder. Please choose the source file: the audio file to play.", true},
        {folder_.string(), "",
         folder_.string() + " is a folder. Please choose the source file: the audio file to play.", true},
        {song, "~/Music",
         (home / "Music").string()
             + " is a folder. Please choose the filter realisation file, or leave the field empty.",
         false},
        // Only a leading "~" alone or before '/' is the home folder.
        {"~Music/my song é.wav", "", "~Music/my song é.wav does not exist.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " | " + c.filter);
        boxes_.messages.clear();
        Dlg::sourceFileNameAndPath("");
        enter(dialog, c.source, c.filter);
        EXPECT_FALSE(dialog->Validate());
        EXPECT_EQ(boxes_.messages, std::vector<std::string>{c.message});
        wxTextCtrl* field = c.sourceFocused ? dialog->sourceField() : dialog->filterField();
        long from = 0, to = 0;
        field->GetSelection(&from, &to);
        EXPECT_EQ(to - from, field->GetLastPosition()) << "the whole text is selected";
        EXPECT_EQ(Dlg::sourceFileNameAndPath(), "") << "nothing stored";
    }
    qmScreenshot(dialog, "open_typed_home_path");
    dialog->Destroy();
}

TEST_F(QMOpenReferenceTest, AnMp3SourceIsConvertedBesideIt)
{
    const std::string mp3 = (folder_ / "song.MP3").string();
    const std::string aiff = (folder_ / "song.aif").string();
    ASSERT_TRUE(writeSound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III));

    // A wave source passes unchanged and shows no progress window.
    string_ext<char> output;
    EXPECT_FALSE(QMMp3ConvertHelper(frame_, wave_.c_str(), output).showedProgress());
    EXPECT_EQ(output, wave_);

    Dlg* dialog = makeDialog();
    enter(dialog, mp3, filter_);
    EXPECT_TRUE(dialog->Validate());
    EXPECT_TRUE(boxes_.messages.empty());
    EXPECT_TRUE(fs::exists(aiff));
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), aiff);
    EXPECT_TRUE(frame_->IsEnabled()) << "the other windows take input again";

    // Opened again, the AIFF the conversion made is used as it is.
    Dlg::sourceFileNameAndPath("");
    const auto made = fs::last_write_time(aiff);
    enter(dialog, mp3, filter_);
    EXPECT_TRUE(dialog->Validate());
    EXPECT_TRUE(boxes_.messages.empty()) << boxes_.last();
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), aiff);
    EXPECT_EQ(fs::last_write_time(aiff), made);

    // An AIFF of the same name that the player cannot prove its own (here
    // one the user made) is never replaced: the MP3 is converted into its
    // own folder and opens from there.
    fs::remove(aiff);
    ASSERT_TRUE(writeSound(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16));
    Dlg::sourceFileNameAndPath("");
    const qmtest::Bytes before = qmtest::readBytes(aiff);
    enter(dialog, mp3, filter_);
    EXPECT_TRUE(dialog->Validate());
    EXPECT_TRUE(boxes_.messages.empty()) << boxes_.last();
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), QMsWorkingFolder::ownFolderFor(mp3.c_str()) + "/song.aif");
    EXPECT_EQ(qmtest::readBytes(aiff), before);

    // With the realisation field empty, the converted file gets its flat
    // realisation.
    fs::remove(aiff);
    boxes_.messages.clear();
    enter(dialog, mp3, "");
    EXPECT_TRUE(dialog->Validate());
    EXPECT_TRUE(boxes_.messages.empty()) << boxes_.last();
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), aiff);
    EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), aiff + ".qmc/song.aif.null.qmfr");
    EXPECT_TRUE(fs::is_regular_file(aiff + ".qmc/song.aif.null.qmfr"));
}

// The converter's reports drive the window: the first opens it over the
// other windows, which take no input while it shows (the one it runs over
// keeps the keyboard), a null user is ignored.
TEST_F(QMOpenReferenceTest, ProgressWindowDuringAConversion)
{
    auto* other = new wxFrame(nullptr, wxID_ANY, "other");
    other->Show();
    string_ext<char> output;
    auto helper = std::make_unique<QMMp3ConvertHelper>(frame_, wave_.c_str(), output);
    QMMp3ConvertHelper::convertCallback(5, "/in/a.mp3", "/in/a.aif", nullptr);
    EXPECT_FALSE(helper->showedProgress());
    QMMp3ConvertHelper::convertCallback(5, "/in/a.mp3", "/in/a.aif", helper.get());
    QMMp3ConvertHelper::convertCallback(50, "/in/a.mp3", "/in/a.aif", helper.get());
    EXPECT_TRUE(helper->showedProgress());
    wxWindow* progress = wxWindow::FindWindowById(QMMp3ConvertHelper::ProgressDialogId);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->GetLabel(), "Converting /in/a.mp3 to /in/a.aif");
    EXPECT_TRUE(progress->IsShown());
    EXPECT_FALSE(other->IsEnabled()) << "modal while it runs";
    qmScreenshot(progress, "mp3_progress");
    helper.reset();
    EXPECT_TRUE(other->IsEnabled());
    other->Destroy();
    progress->Destroy();
    qmPumpEvents(2);
}

// Cancel or Esc in the progress window of an open stops the work, removes
// what the open made, says that the open was cancelled and keeps the dialog
// with nothing accepted, so the session that is open stays.
TEST_F(QMOpenReferenceTest, CancelStopsTheOpenAndRemovesWhatItMade)
{
    const std::string longWave = (folder_ / "long take.wav").string();
    ASSERT_TRUE(writeSound(longWave, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 90));
    const std::string mp3 = (folder_ / "long song.mp3").string();
    ASSERT_TRUE(writeSound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 240));
    struct Case {
        const char* name;
        std::string source;
        std::string filter;
        const char* caption;  // the work that is cancelled
        std::function<void(wxWindow*)> press;
    } const cases[] = {
        {"Cancel while analysing", longWave, "", "Analysing", clickCancel},
        {"Esc while analysing", longWave, "", "Analysing", pressEscape},
        {"Cancel while converting", mp3, filter_, "Converting", clickCancel},
        {"Esc while analysing what was converted", mp3, "", "Analysing", pressEscape},
    };
    const std::vector<std::string> before = namesIn(folder_);
    Dlg::sourceFileNameAndPath(wave_.c_str());
    Dlg::filterRealisationFileNameAndPath(filter_.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.messages.clear();
        Dlg* dialog = makeDialog();
        dialog->Show();
        enter(dialog, c.source, c.filter);
        const PressWhenShown press(c.caption, c.press);
        EXPECT_FALSE(dialog->Validate());
        EXPECT_TRUE(press.pressed());
        EXPECT_EQ(boxes_.messages,
                  std::vector<std::string>{"Opening " + c.source + " was cancelled. Nothing made for it was kept."});
        EXPECT_EQ(namesIn(folder_), before) << "no working folder, no converted or partial file";
        EXPECT_TRUE(namesIn(cache_ / "Quimer" / "Working").empty());
        EXPECT_EQ(Dlg::sourceFileNameAndPath(), wave_) << "nothing accepted: the open session stays";
        EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), filter_);
        EXPECT_TRUE(frame_->IsEnabled());
        dialog->Destroy();
        qmPumpEvents(2);
        EXPECT_EQ(wxWindow::FindWindowById(QMWorkProgress::ProgressDialogId), nullptr) << "the window went";
    }
}

// An MP3's conversion is cancelled through the same clean-up: while another
// open of the same MP3 (here one that found the converted AIFF and uses it)
// holds its working folder, Esc in the window while the converted file is
// analysed leaves the AIFF and its stamp to the other open.
TEST_F(QMOpenReferenceTest, ACancelledConversionKeepsWhatAnotherOpenHolds)
{
    const std::string mp3 = (folder_ / "long song.mp3").string();
    const std::string aiff = (folder_ / "long song.aif").string();
    ASSERT_TRUE(writeSound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 60));
    std::unique_ptr<QMsConvertMp3> other;
    Dlg* dialog = makeDialog();
    dialog->Show();
    const PressWhenShown press("Analysing", [&](wxWindow* progress) {
        other = std::make_unique<QMsConvertMp3>();
        other->convert(mp3.c_str(), nullptr, nullptr);
        pressEscape(progress);
    });
    enter(dialog, mp3, "");
    EXPECT_FALSE(dialog->Validate());
    ASSERT_TRUE(press.pressed());
    EXPECT_NE(boxes_.last().find("was cancelled"), std::string::npos) << boxes_.last();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->resultPath(), aiff);
    EXPECT_TRUE(fs::is_regular_file(aiff)) << "the other open's AIFF stays";
    EXPECT_EQ(QMsConvertMp3::sourceOf(aiff.c_str()), mp3) << "with its stamp";
    EXPECT_FALSE(fs::exists(aiff + ".qmc")) << "what the cancelled open made for the AIFF went";
    other.reset();
    dialog->Destroy();
}

// An open of an MP3 that another open is converting waits for that
// conversion in its progress window, which says so; its Cancel ends the
// wait: the open is cancelled with nothing made for it, and the other
// conversion goes on to make the AIFF.
TEST_F(QMOpenReferenceTest, AnOpenWaitsForAnotherOpensConversionAndItsCancelEndsTheWait)
{
    const std::string mp3 = (folder_ / "song.mp3").string();
    const std::string aiff = (folder_ / "song.aif").string();
    ASSERT_TRUE(writeSound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 10));
    // The other open stops half-way until it is let go on.
    struct Other {
        std::mutex lock;
        std::condition_variable changed;
        bool converting = false;
        bool goOn = false;
    } other;
    const auto halfWay = [](int, const char*, const char*, void* user) {
        auto* state = static_cast<Other*>(user);
        std::unique_lock<std::mutex> hold(state->lock);
        state->converting = true;
        state->changed.notify_all();
        state->changed.wait_for(hold, std::chrono::seconds(60), [state] { return state->goOn; });
    };
    QMsConvertMp3 converter;
    std::thread converting([&] { converter.convert(mp3.c_str(), halfWay, &other); });
    {
        std::unique_lock<std::mutex> hold(other.lock);
        ASSERT_TRUE(other.changed.wait_for(hold, std::chrono::seconds(60), [&] { return other.converting; }));
    }
    Dlg* dialog = makeDialog();
    dialog->Show();
    std::string said;
    const PressWhenShown press("Opening " + mp3, [&](wxWindow* progress) {
        said = progress->FindWindow(QMProgressDlg::MessageId)->GetLabel().utf8_string();
        qmScreenshot(progress, "mp3_open_waits_for_another_conversion", false);
        clickCancel(progress);
    });
    enter(dialog, mp3, filter_);
    EXPECT_FALSE(dialog->Validate());
    EXPECT_TRUE(press.pressed());
    EXPECT_EQ(said, QMMp3ConvertHelper::WaitingText);
    EXPECT_EQ(boxes_.messages,
              std::vector<std::string>{"Opening " + mp3 + " was cancelled. Nothing made for it was kept."});
    {
        const std::lock_guard<std::mutex> hold(other.lock);
        other.goOn = true;
    }
    other.changed.notify_all();
    converting.join();
    EXPECT_EQ(converter.resultPath(), aiff) << "the other open's conversion went on";
    EXPECT_TRUE(fs::is_regular_file(aiff));
    dialog->Destroy();
    qmPumpEvents(2);
}

// A cancel that comes once the work has ended in a failure does not hide
// it: the window tells the failure with its cause. Here the source is
// replaced while it is analysed, and Cancel is pressed once the failed work
// has taken away the working folder it made.
TEST_F(QMOpenReferenceTest, ACancelAfterTheWorkFailedTellsTheFailure)
{
    const std::string wave = (folder_ / "long take.wav").string();
    const std::string take = (folder_ / "other take.wav").string();
    ASSERT_TRUE(writeSound(wave, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 60));
    ASSERT_TRUE(writeSound(take, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2));
    bool ended = false;
    Dlg* dialog = makeDialog();
    dialog->Show();
    const PressWhenShown press("Analysing", [&](wxWindow* progress) {
        fs::rename(take, wave);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (fs::exists(wave + ".qmc") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended = !fs::exists(wave + ".qmc");
        clickCancel(progress);
    });
    enter(dialog, wave, "");
    EXPECT_FALSE(dialog->Validate());
    ASSERT_TRUE(press.pressed());
    EXPECT_TRUE(ended) << "the work had failed before the cancel";
    EXPECT_EQ(boxes_.messages,
              std::vector<std::string>{wave + " cannot be opened without a filter realisation (\".qmfr\"), and a "
                                              "flat one could not be made for it.\n\nThe analysis of " + wave
                                       + " cannot be opened: the file changed while it was analysed. Open it again "
                                         "once it is no longer being written."});
    dialog->Destroy();
}

// A source in a read-only folder (here a read-only mount of the test's
// folder): its working files and an MP3's converted AIFF go to the user's
// own folder under the cache folder, nothing is written beside it, and the
// next open finds them there.
TEST_F(QMOpenReferenceTest, ASourceInAReadOnlyFolderOpensFromTheUsersOwnFolder)
{
    const fs::path shelf = folder_ / "shelf";
    fs::create_directories(shelf);
    ASSERT_TRUE(writeSound((shelf / "take.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    ASSERT_TRUE(writeSound((shelf / "song.mp3").string(), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III));
    const fs::path view = folder_ / "view";
    fs::create_directories(view);
    const qmtest::Mount mount = qmtest::Mount::readOnlyView(shelf.string(), view.string());
    if (!mount.ok())
        GTEST_SKIP() << mount.why();
    const std::string wave = (view / "take.wav").string();
    const std::string mp3 = (view / "song.mp3").string();
    const std::string waveOwn = QMsWorkingFolder::ownFolderFor(wave.c_str()).c_str();
    const std::string mp3Own = QMsWorkingFolder::ownFolderFor(mp3.c_str()).c_str();

    Dlg* dialog = makeDialog();
    dialog->Show();
    enter(dialog, wave, "");
    EXPECT_TRUE(dialog->Validate());
    EXPECT_TRUE(boxes_.messages.empty()) << boxes_.last();
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), wave);
    EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), waveOwn + "/take.wav.null.qmfr");

    enter(dialog, mp3, "");
    EXPECT_TRUE(dialog->Validate());
    EXPECT_TRUE(boxes_.messages.empty()) << boxes_.last();
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), mp3Own + "/song.aif");
    EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), mp3Own + "/song.aif.qmc/song.aif.null.qmfr");
    EXPECT_TRUE(fs::is_regular_file(mp3Own + "/song.aif.qmc/song.aif.null.qmfr"));
    EXPECT_EQ(namesIn(shelf), (std::vector<std::string>{"song.mp3", "take.wav"})) << "nothing beside them";

    // Opened again, what was made is found: the same files, and no analysis
    // or conversion reported progress.
    const std::vector<std::string> made = filesUnder(waveOwn);
    const std::vector<std::string> converted = filesUnder(mp3Own);
    ASSERT_FALSE(made.empty());
    ASSERT_FALSE(converted.empty());
    QMFlatRealisationHelper again(frame_, wave.c_str());
    EXPECT_EQ(again.path(), waveOwn + "/take.wav.null.qmfr");
    EXPECT_FALSE(again.reportedProgress()) << "analysed again";
    string_ext<char> aiff;
    EXPECT_FALSE(QMMp3ConvertHelper(frame_, mp3.c_str(), aiff).reportedProgress()) << "converted again";
    EXPECT_EQ(aiff, mp3Own + "/song.aif");
    EXPECT_EQ(filesUnder(waveOwn), made);
    EXPECT_EQ(filesUnder(mp3Own), converted);
    qmScreenshot(dialog, "open_read_only_folder");
    dialog->Destroy();

    // The next dialog names the MP3 the user opened, not the AIFF in the
    // cache folder, and its browse starts in the MP3's folder.
    dialog = makeDialog();
    EXPECT_EQ(dialog->sourceField()->GetValue().utf8_string(), mp3);
    EXPECT_EQ(dialog->sourceStateCopy().path(), mp3);
    EXPECT_EQ(dialog->filterField()->GetValue().utf8_string(), mp3Own + "/song.aif.qmc/song.aif.null.qmfr");
    EXPECT_TRUE(dialog->Validate()) << boxes_.last();
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), mp3Own + "/song.aif");
    dialog->Destroy();
}

// A flat realisation made again from a kept analysis reports no progress
// of its own: the progress window shows it all the same, and its Cancel
// cancels the open.
TEST_F(QMOpenReferenceTest, RealisingAKeptAnalysisShowsTheProgressWindowWithItsCancel)
{
    const std::string wave = (folder_ / "long.wav").string();
    ASSERT_TRUE(writeSound(wave, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 60));
    std::string flat;
    {
        const QMFlatRealisationHelper first(frame_, wave.c_str());
        ASSERT_FALSE(first.path().empty()) << first.reason();
        flat = first.path().c_str();
    }
    const std::chrono::milliseconds showAfter = QMFlatRealisationHelper::ShowAfter;
    QMFlatRealisationHelper::ShowAfter = std::chrono::milliseconds(0);
    Dlg* dialog = makeDialog();
    dialog->Show();
    struct Case {
        const char* what;
        std::function<void(wxWindow*)> press;
        bool opens;
    } const cases[] = {
        {"left to its end", [](wxWindow*) {}, true},
        {"cancelled", clickCancel, false},
    };
    for (const Case& c : cases) {
        // The analysis stays, its flat realisation goes.
        fs::remove(flat);
        boxes_.messages.clear();
        const PressWhenShown press("Opening ", c.press);
        enter(dialog, wave, "");
        EXPECT_EQ(dialog->Validate(), c.opens) << c.what << ": " << boxes_.last();
        EXPECT_TRUE(press.pressed()) << c.what << ": no progress window while the flat realisation was made";
        if (c.opens)
            EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), flat);
        else
            EXPECT_NE(boxes_.last().find("was cancelled"), std::string::npos) << boxes_.last();
        EXPECT_EQ(fs::exists(flat), c.opens) << c.what << ": what a cancelled open made stays";
    }
    QMFlatRealisationHelper::ShowAfter = showAfter;
    dialog->Destroy();
}

// The flat realisation of a source whose analysis is kept is made again:
// the progress window shows "Opening …" at once.
class QMOpenReferenceCancelTest : public QMOpenReferenceTest {
protected:
    void SetUp() override
    {
        QMOpenReferenceTest::SetUp();
        wave_ = (folder_ / "long.wav").string();
        ASSERT_TRUE(writeSound(wave_, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 60));
        const QMFlatRealisationHelper first(frame_, wave_.c_str());
        ASSERT_FALSE(first.path().empty()) << first.reason();
        flat_ = first.path().c_str();
        fs::remove(flat_);
        showAfter_ = QMFlatRealisationHelper::ShowAfter;
        QMFlatRealisationHelper::ShowAfter = std::chrono::milliseconds(0);
    }
    void TearDown() override
    {
        QMFlatRealisationHelper::ShowAfter = showAfter_;
        QMOpenReferenceTest::TearDown();
    }

    std::string flat_;
    std::chrono::milliseconds showAfter_{};
};

// A cancel in the window goes through the engine's one clean-up, which
// decides by what the other holds of the working folder use: a session
// already open on the file that plays from its flat realisation (deleted
// by the user, so this open made it afresh) keeps the realisation, and the
// window names it and says why. Another open that holds the folder and uses
// none of it (a second engine that chose it and wrote a file of its own
// there during "Opening …") keeps only its own file, and nothing made for
// the cancelled open is kept. The realisation's stamp, the flat filter and
// the plan spectra stood before the open began: written over from the same
// analysis, they stay as they were found, and are not named.
TEST_F(QMOpenReferenceCancelTest, ACancelKeepsOnlyWhatAnotherOpenUses)
{
    const std::string working = wave_ + ".qmc";
    const std::string stamp = QMaSourceStamp::besideMade(flat_.c_str()).c_str();
    const std::string design = QMaConstructFileName(flat_.c_str(), ImpulseResponseFile, FilterRealisationFile).c_str();
    const std::vector<std::string> rewritten = {working + "/long.wav.null.qmf", working + "/long.wav.null.qmfs",
                                                working + "/long.wav.qmfs", working + "/long.wav.qmfbs"};
    struct Case {
        const char* name;
        bool session;  // false: the other open comes during "Opening …"
        std::vector<std::string> stay;
    } const cases[] = {
        {"a session plays the flat realisation", true, {flat_}},
        {"another open uses none of it", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(flat_);
        fs::remove(working + "/theirs.qmfr");
        boxes_.messages.clear();
        std::unique_ptr<QMsWorkingFolder> other;
        // As the engine holds the folder of the session it plays.
        if (c.session)
            other = QMsWorkingFolder::holding(wave_.c_str(), working.c_str(), {flat_.c_str(), stamp.c_str(), design.c_str()});
        ASSERT_EQ(other != nullptr, c.session);
        Dlg* dialog = makeDialog();
        dialog->Show();
        const PressWhenShown press("Opening ", [&](wxWindow* progress) {
            if (!c.session) {
                other = std::make_unique<QMsWorkingFolder>();
                if (other->choose(working.c_str(), wave_.c_str()))
                    std::ofstream(working + "/theirs.qmfr") << "theirs";
            }
            clickCancel(progress);
        });
        enter(dialog, wave_, "");
        EXPECT_FALSE(dialog->Validate());
        ASSERT_TRUE(press.pressed());
        std::string message = "Opening " + wave_ + " was cancelled. ";
        if (c.stay.empty()) {
            message += "Nothing made for it was kept.";
        } else {
            message += "These files it made stay, because another open of the same file (such as the session "
                       "playing it) uses them:\n";
            for (const std::string& file : c.stay)
                message += "\n" + file;
            message += "\n\nNothing else made for it was kept.";
        }
        EXPECT_EQ(boxes_.messages, std::vector<std::string>{message});
        EXPECT_EQ(fs::exists(flat_), c.session);
        EXPECT_TRUE(fs::exists(stamp)) << "it stood before the open began";
        for (const std::string& file : rewritten)
            EXPECT_TRUE(fs::exists(file)) << file << ": it stood before the open began";
        EXPECT_TRUE(fs::is_regular_file(working + "/long.wav.qma")) << "the analysis it did not make stays";
        EXPECT_EQ(fs::is_regular_file(working + "/theirs.qmfr"), !c.session) << "the other open's file stays";
        other.reset();
        dialog->Destroy();
        qmPumpEvents(2);
    }
}

// The flat realisation an OK made keeps its working folder held until the
// dialog goes, so that the window opens the session (whose engine then
// holds the folder) before another open's cancel can find the folder free:
// another open that made the same realisation afresh and is cancelled just
// after this OK leaves it.
TEST_F(QMOpenReferenceCancelTest, AnOkKeepsItsWorkingFolderHeldUntilTheDialogGoes)
{
    QMsFlatRealisation other;
    ASSERT_TRUE(other.make(wave_.c_str(), nullptr, nullptr)) << other.reason().c_str();
    Dlg* dialog = makeDialog();
    enter(dialog, wave_, "");
    ASSERT_TRUE(dialog->Validate()) << boxes_.last();
    ASSERT_EQ(Dlg::filterRealisationFileNameAndPath(), flat_);
    other.discard();
    EXPECT_TRUE(fs::is_regular_file(flat_)) << "the realisation the open goes on with stays";
    dialog->Destroy();
}

// Cancel in "Opening …" is heard at once: the window says "Cancelling …"
// with its button disabled until the step has ended, and the open is
// cancelled.
TEST_F(QMOpenReferenceCancelTest, ACancelIsShownAtOnceUntilTheStepEnds)
{
    std::string heard;
    bool enabled = true;
    std::string later;
    wxTimer next;
    next.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* window : wxTopLevelWindows) {
            if (!later.empty() || window->GetId() != QMWorkProgress::ProgressDialogId || !window->IsShown())
                continue;
            later = window->FindWindow(QMProgressDlg::MessageId)->GetLabel().utf8_string();
            qmScreenshot(window, "open_progress_cancelling", false);
        }
    });
    Dlg* dialog = makeDialog();
    dialog->Show();
    const PressWhenShown press("Opening ", [&](wxWindow* progress) {
        clickCancel(progress);
        heard = progress->FindWindow(QMProgressDlg::MessageId)->GetLabel().utf8_string();
        enabled = progress->FindWindow(QMProgressDlg::CancelId)->IsEnabled();
        next.StartOnce(1);
    });
    enter(dialog, wave_, "");
    EXPECT_FALSE(dialog->Validate());
    ASSERT_TRUE(press.pressed());
    EXPECT_EQ(heard, "Cancelling …");
    EXPECT_FALSE(enabled) << "Cancel is disabled once pressed";
    EXPECT_TRUE(later.empty() || later == heard) << later << ": it stays while the step ends";
    EXPECT_NE(boxes_.last().find("was cancelled"), std::string::npos) << boxes_.last();
    EXPECT_FALSE(fs::exists(flat_)) << "what the cancelled open made went";
    dialog->Destroy();
}

// An open that waited for another open's analysis of the file, which was
// cancelled, analyses the file itself: its window, "Opening …" while it
// waited, says "Analysing …" from then on, its gauge rising from the start.
TEST_F(QMOpenReferenceTest, AnOpenThatTakesOverTheAnalysisSaysSo)
{
    const std::string wave = (folder_ / "long.wav").string();
    ASSERT_TRUE(writeSound(wave, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 60));
    QmOtherOpen other(wave);
    ASSERT_TRUE(other.began());
    std::vector<std::string> titles;
    std::vector<int> analysed;
    bool waited = false;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        wxWindow* progress = shownProgress();
        if (!progress)
            return;
        const std::string title = progress->GetLabel().utf8_string();
        if (titles.empty() || titles.back() != title)
            titles.push_back(title);
        if (title.rfind("Opening ", 0) == 0 && !waited) {
            waited = true;
            qmScreenshot(progress, "open_waiting_for_another", false);
            other.letGo(true);
        }
        const auto* gauge = static_cast<wxGauge*>(progress->FindWindow(QMProgressDlg::GaugeId));
        if (title.rfind("Analysing ", 0) == 0 && (analysed.empty() || analysed.back() != gauge->GetValue()))
            analysed.push_back(gauge->GetValue());
    });
    watch.Start(5);
    Dlg* dialog = makeDialog();
    dialog->Show();
    enter(dialog, wave, "");
    EXPECT_TRUE(dialog->Validate()) << boxes_.last();
    watch.Stop();
    EXPECT_EQ(titles, (std::vector<std::string>{"Opening " + wave, "Analysing " + wave}));
    ASSERT_FALSE(analysed.empty());
    EXPECT_LT(analysed.front(), 100) << "the analysis is shown from its start";
    EXPECT_TRUE(std::is_sorted(analysed.begin(), analysed.end()));
    EXPECT_TRUE(fs::is_regular_file(Dlg::filterRealisationFileNameAndPath().c_str()));
    dialog->Destroy();
}

// While an open works (here it waits for another open's analysis, as long
// as the test needs), a click on the main window (its title bar or inside
// it) or on the close box of either window leaves the progress window above
// the Open dialog with the keyboard; Esc pressed at once after such a click
// cancels the open as the window's Cancel does.
TEST_F(QMOpenReferenceTest, TheProgressWindowStaysInFrontWhateverIsClicked)
{
    QmWindowManager manager;
    if (!manager.running())
        GTEST_SKIP() << "openbox is not installed";
    const std::string wave = (folder_ / "long.wav").string();
    ASSERT_TRUE(writeSound(wave, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 60));
    QmOtherOpen other(wave);
    ASSERT_TRUE(other.began());
    // Large enough for its title bar and a band of it to show around the
    // dialog.
    frame_->SetSize(100, 100, 640, 560);
    qmPumpEvents(10);
    // Where a point lies, from a window's outer and client rectangles: the
    // close box is at the right end of the title bar.
    enum Place { Title, Inside, CloseBox };
    const auto pointOf = [](wxWindow* window, Place place) {
        const wxRect outer = window->GetScreenRect();
        const wxPoint client = window->ClientToScreen(wxPoint(0, 0));
        const int titleY = (outer.y + client.y) / 2;
        switch (place) {
        case Title: return wxPoint(outer.x + outer.width / 3, titleY);
        case Inside: return wxPoint(client.x + 20, client.y + window->GetClientSize().y - 20);
        case CloseBox: return wxPoint(outer.GetRight() - 11, titleY);
        }
        return wxPoint();
    };
    struct Case {
        const char* name;
        bool onDialog;
        Place place;
    } const cases[] = {
        {"the main window's title bar", false, Title},
        {"inside the main window", false, Inside},
        {"the main window's close box", false, CloseBox},
        {"the Open dialog's title bar", true, Title},
        {"the Open dialog's close box", true, CloseBox},
    };
    Dlg::sourceFileNameAndPath(wave.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.messages.clear();
        Dlg* dialog = makeDialog();
        enum Stage { Ok, Click, Front, Escape, Done } stage = Ok;
        bool inFront = false;
        wxWindow* progress = nullptr;
        auto deadline = std::chrono::steady_clock::now();
        auto waiting = deadline;
        std::chrono::steady_clock::time_point pressed;
        wxUIActionSimulator mouse;
        const auto clickAt = [&] {
            mouse.MouseMove(pointOf(c.onDialog ? static_cast<wxWindow*>(dialog) : frame_, c.place));
            mouse.MouseClick();
        };
        const int result = runModal(dialog, [&] {
            const auto now = std::chrono::steady_clock::now();
            switch (stage) {
            case Ok:
                if (startOpen(dialog, pressed))
                    stage = Click;
                break;
            case Click:
                progress = shownProgress();
                if (progressActive(progress, waiting)) {
                    clickAt();
                    stage = Front;
                    deadline = now + std::chrono::seconds(10);
                }
                break;
            case Front:
                inFront = progressInFront(progress, dialog);
                if (inFront || now > deadline) {
                    qmScreenshot(nullptr, "open_progress_after_a_click", false);
                    // Clicked again, Esc at once: it reaches whichever
                    // window the click left the keyboard with.
                    clickAt();
                    wxUIActionSimulator().Char(WXK_ESCAPE);
                    stage = Escape;
                    deadline = now + std::chrono::seconds(20);
                }
                break;
            case Escape:
                // An Esc that was lost leaves the open waiting: it is
                // cancelled from here, and the case fails below.
                if (now > deadline && shownProgress()) {
                    static_cast<QMProgressDlg*>(shownProgress())->cancel();
                    stage = Done;
                }
                break;
            case Done:
                break;
            }
        });
        EXPECT_TRUE(inFront) << "the progress window is not in front with the keyboard";
        EXPECT_EQ(result, wxID_CANCEL);
        EXPECT_EQ(stage, Escape) << "Esc did not cancel the open";
        EXPECT_NE(boxes_.last().find("was cancelled"), std::string::npos) << boxes_.last();
        dialog->Destroy();
        qmPumpEvents(5);
    }
}

// Space pressed while an open works plays the file once it is open, also
// where one step of the open hands over to the next: one progress window
// serves the whole open, its caption following the step, so no key goes to
// a window that is closing or to none. The key is pressed as the MP3's
// conversion ends, and for a WAV file before the progress window shows: the
// open waits for another open's analysis, held until the key is heard, and
// shows no window meanwhile.
TEST_F(QMOpenReferenceTest, SpaceWhileAnOpenWorksIsHeard)
{
    QmWindowManager manager;
    if (!manager.running())
        GTEST_SKIP() << "openbox is not installed";
    const std::string mp3 = (folder_ / "song.mp3").string();
    ASSERT_TRUE(writeSound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 120));
    const std::string wave = (folder_ / "long.wav").string();
    ASSERT_TRUE(writeSound(wave, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 60));
    struct Case {
        const char* name;
        std::string source;
        // Whether the Space is due: the work has begun, and what the
        // progress window shows (null while none shows).
        std::function<bool(wxWindow*)> due;
    } const cases[] = {
        // The last reports of the conversion, or where the toolkit had no
        // turn then (a loaded machine), the first look after them.
        {"as the conversion ends", mp3,
         [](wxWindow* progress) {
             return progress
                 && (!progress->GetLabel().StartsWith("Converting ")
                     || static_cast<wxGauge*>(progress->FindWindow(QMProgressDlg::GaugeId))->GetValue() >= 90);
         }},
        {"before the progress window shows", wave, [](wxWindow* progress) { return !progress; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.messages.clear();
        fs::remove_all(folder_ / "song.aif");
        fs::remove_all(folder_ / "song.aif.qmc");
        fs::remove_all(folder_ / "long.wav.qmc");
        Dlg::sourceFileNameAndPath(c.source.c_str());
        Dlg::filterRealisationFileNameAndPath("");
        const bool beforeProgress = c.source == wave;
        const std::chrono::milliseconds showAfter = QMFlatRealisationHelper::ShowAfter;
        std::optional<QmOtherOpen> other;
        if (beforeProgress) {
            QMFlatRealisationHelper::ShowAfter = std::chrono::hours(1);
            other.emplace(wave);
            ASSERT_TRUE(other->began());
        }
        Dlg* dialog = makeDialog();
        bool ok = false;
        bool pressed = false;
        std::chrono::steady_clock::time_point pressedAt;
        std::set<wxWindow*> windows;
        std::vector<std::string> titles;
        const int result = runModal(dialog, [&] {
            wxWindow* progress = shownProgress();
            if (progress) {
                windows.insert(progress);
                if (titles.empty() || titles.back() != progress->GetLabel().utf8_string())
                    titles.push_back(progress->GetLabel().utf8_string());
            }
            if (!ok) {
                ok = pressOkWhenActive(dialog);
            } else if (!pressed && !dialog->sourceField()->IsEnabled() && c.due(progress)) {
                pressed = true;
                pressedAt = std::chrono::steady_clock::now();
                wxUIActionSimulator().Char(WXK_SPACE);
            } else if (pressed && other
                       && (dialog->playWhenOpen()
                           || std::chrono::steady_clock::now() - pressedAt > std::chrono::minutes(1))) {
                // The other open stops once the key was heard (or never
                // will be): this one makes the analysis itself.
                other->letGo(true);
            }
        });
        QMFlatRealisationHelper::ShowAfter = showAfter;
        other.reset();
        EXPECT_TRUE(pressed);
        EXPECT_EQ(result, wxID_OK) << boxes_.last();
        EXPECT_TRUE(dialog->playWhenOpen()) << "the Space was lost";
        std::string steps;
        for (const std::string& title : titles)
            steps += "\n" + title;
        EXPECT_LE(windows.size(), 1u) << "one progress window for the whole open:" << steps;
        dialog->Destroy();
        qmPumpEvents(5);
    }
}

TEST(QMOpenReferenceSettings, GroupsOfThePrefix)
{
    const std::string path = ::testing::TempDir() + "qmopenreference_" + std::to_string(::getpid()) + ".ini";
    std::remove(path.c_str());
    Dlg::sourceFileNameAndPath("/music/a.wav");
    Dlg::filterFileNameAndPath("/music/a.qmf");
    Dlg::filterRealisationFileNameAndPath("/music/a.qmfr");
    {
        GuiProfile profile(path.c_str(), "Other");
        Dlg::write("OpenTrack", profile);
        ASSERT_TRUE(profile.save(true));
    }
    struct Case {
        const char* group;
        const char* path;
    } cases[] = {{"OpenTrackSourceFileFormState", "/music/a.wav"},
                 {"OpenTrackFilterFileFormState", "/music/a.qmf"},
                 {"OpenTrackFilterRealisationFileFormState", "/music/a.qmfr"}};
    for (const Case& c : cases) {
        GuiProfile profile(path.c_str(), c.group);
        string_ext<char> text;
        profile.read(text, "FileNameAndPath", "");
        EXPECT_EQ(text, c.path) << c.group;
    }
    Dlg::sourceFileNameAndPath("");
    Dlg::filterRealisationFileNameAndPath("");
    {
        GuiProfile profile(path.c_str(), "Other");
        Dlg::read("OpenTrack", profile);
    }
    EXPECT_EQ(Dlg::sourceFileNameAndPath(), "/music/a.wav");
    EXPECT_EQ(Dlg::filterRealisationFileNameAndPath(), "/music/a.qmfr");
    std::remove(path.c_str());
}


// Every way a user cancels reaches the progress window of an open that
// runs under the modal Open dialog (here it waits for another open's
// analysis, as long as the test needs): a real click on its Cancel, on its
// close box, Alt+F4 and Esc, each sent through the X server as a user's
// mouse and keyboard are, so that a grab of the pointer by the dialog
// would stop them as it stops the user's.
TEST_F(QMOpenReferenceTest, EveryWayOfCancellingReachesTheProgressWindow)
{
    QmWindowManager manager;
    if (!manager.running())
        GTEST_SKIP() << "openbox is not installed";
    const std::string wave = (folder_ / "long.wav").string();
    ASSERT_TRUE(writeSound(wave, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 60));
    QmOtherOpen other(wave);
    ASSERT_TRUE(other.began());
    const auto clickAt = [](const wxPoint& point) {
        wxUIActionSimulator mouse;
        mouse.MouseMove(point);
        mouse.MouseClick();
    };
    struct Case {
        const char* name;
        std::function<void(wxWindow*)> cancel;
    } const cases[] = {
        {"a click on Cancel",
         [&](wxWindow* progress) {
             const wxRect button = progress->FindWindow(QMProgressDlg::CancelId)->GetScreenRect();
             clickAt(wxPoint(button.x + button.width / 2, button.y + button.height / 2));
         }},
        // The close box is at the right end of the title bar.
        {"a click on the close box",
         [&](wxWindow* progress) {
             const wxRect outer = progress->GetScreenRect();
             clickAt(wxPoint(outer.GetRight() - 11, (outer.y + progress->ClientToScreen(wxPoint(0, 0)).y) / 2));
         }},
        {"Alt+F4", [](wxWindow*) { wxUIActionSimulator().Char(WXK_F4, wxMOD_ALT); }},
        {"Esc", [](wxWindow*) { wxUIActionSimulator().Char(WXK_ESCAPE); }},
    };
    Dlg::sourceFileNameAndPath(wave.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.messages.clear();
        Dlg* dialog = makeDialog();
        enum Stage { Ok, Cancel, Cancelled, Lost } stage = Ok;
        auto deadline = std::chrono::steady_clock::now();
        auto waiting = deadline;
        std::chrono::steady_clock::time_point pressed;
        const int result = runModal(dialog, [&] {
            const auto now = std::chrono::steady_clock::now();
            wxWindow* progress = shownProgress();
            switch (stage) {
            case Ok:
                if (startOpen(dialog, pressed))
                    stage = Cancel;
                break;
            case Cancel:
                if (progressActive(progress, waiting)) {
                    qmScreenshot(nullptr, "open_progress_before_cancel", false);
                    c.cancel(progress);
                    stage = Cancelled;
                    deadline = now + std::chrono::seconds(20);
                }
                break;
            case Cancelled:
                // A way that was lost leaves the open waiting: it is
                // cancelled from here, and the case fails below.
                if (now > deadline && progress) {
                    static_cast<QMProgressDlg*>(progress)->cancel();
                    stage = Lost;
                }
                break;
            case Lost:
                break;
            }
        });
        EXPECT_EQ(stage, Cancelled) << "the progress window did not hear it";
        EXPECT_EQ(result, wxID_CANCEL);
        EXPECT_EQ(boxes_.messages,
                  std::vector<std::string>{"Opening " + wave + " was cancelled. Nothing made for it was kept."});
        dialog->Destroy();
        qmPumpEvents(5);
    }
}

} // namespace
