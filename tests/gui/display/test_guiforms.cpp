/*
 * Tests the file-form state, the file dialog form and the message form, with the dialog and the
 * message box replaced by injected runners. The state holds a path, a second text, a wildcard with
 * a type count and a filter index, and a multiple selection, and it can derive new paths and go to
 * and from a profile group. A GuiCommonFileForm runs its dialog as it is built and writes a
 * confirmed answer back into the state it was given. A GuiMessageForm shows a box at once, while
 * GuiMessageForm::later queues one until no Hold is alive, then shows the queued boxes one at a
 * time in the order asked.
 */
#include "qmguitest.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>

#include "guifileform.h"
#include "guiprofile.h"

namespace {

// Two description and pattern pairs, so the type count passed beside this wildcard is 2.
const char* const Wildcard = "Filter realisation files(*.qmfr)|*.qmfr|All Files(*.*)|*.*";

// The short constructor starts at index 0; a given index above the type count is lowered to the
// count, so 5 with count 2 gives 2, while 1 is kept.
TEST(GuiCommonFileFormState, ConstructionClampsTheFilterIndex)
{
    EXPECT_EQ(GuiCommonFileFormState(Wildcard, 2).filterIndex(), 0);
    EXPECT_EQ(GuiCommonFileFormState("/a.qmfr", "", Wildcard, 2, 5).filterIndex(), 2);
    EXPECT_EQ(GuiCommonFileFormState("/a.qmfr", "", Wildcard, 2, 1).filterIndex(), 1);
    GuiCommonFileFormState state("/a/b.wav", "second", Wildcard, 2, 1);
    GuiCommonFileFormState copy(state);
    EXPECT_EQ(copy.path(), "/a/b.wav");
    EXPECT_EQ(copy.secondText(), "second");
    EXPECT_EQ(copy.wildcard(), Wildcard);
    // The base name for new files defaults to "File".
    EXPECT_EQ(copy.baseName(), "File");
}

// Only '/' separates folders: ':', '~' and '\' belong to Linux file names.
TEST(GuiCommonFileFormState, NamesAndDerivedPaths)
{
    // The name is the text after the last '/', and it is empty when the path ends in '/' or is
    // empty.
    struct Case {
        const char* path;
        const char* name;
    } names[] = {{"/x/y.wav", "y.wav"}, {"song.wav", "song.wav"}, {"a/b\\c.wav", "b\\c.wav"},
                 {"/mix/10:30~take.wav", "10:30~take.wav"}, {"/dir/", ""}, {"", ""}};
    GuiCommonFileFormState state(Wildcard, 2);
    for (const Case& c : names) {
        state.fileNameAndPath(c.path);
        EXPECT_STREQ(state.fileName(), c.name) << c.path;
    }

    // With no path, newFile gives the base name plus a counter that grows on each call.
    state.fileNameAndPath("");
    EXPECT_STREQ(state.newFile(), "File1");
    EXPECT_STREQ(state.newFile(), "File2");
    // With a path set, newFile gives that path without its extension, and the '~' folder is kept.
    state.fileNameAndPath("/Users/x/mix~1/File3.wav");
    EXPECT_STREQ(state.newFile(), "/Users/x/mix~1/File3");

    // The length bounds the copy, but the copy also stops at an embedded NUL; a null path empties
    // it.
    state.fileNameAndPath("/a/b.wav\0junk", 12);
    EXPECT_EQ(state.path(), "/a/b.wav");
    state.fileNameAndPath("/a/b.wav", 4);
    EXPECT_EQ(state.path(), "/a/b");
    state.fileNameAndPath(nullptr);
    EXPECT_EQ(state.path(), "");

    // The derived path takes the base's name, adds the suffix, and takes the folder and extension
    // from the current path when the flags ask for them and the current path has them.
    struct Derived {
        const char* current;
        const char* base;
        const char* suffix;
        bool keepFolder, keepExtension;
        const char* expected;
    } derived[] = {
        {"/out/old.aif", "/in/song.wav", "_eq", true, true, "/out/song_eq.aif"},
        {"/out/old.aif", "/in/song.wav", nullptr, false, false, "/in/song.wav"},
        {"old", "/in/song.wav", "_eq", true, true, "/in/song_eq.wav"},
        {"/out/old.aif", "/in:1/take~2.wav", "", true, false, "/out/take~2.wav"},
    };
    for (const Derived& d : derived) {
        state.fileNameAndPath(d.current);
        state.baseFileNameAndPathOn(d.base, d.suffix, d.keepFolder, d.keepExtension);
        EXPECT_EQ(state.path(), d.expected) << d.current << " " << d.base;
    }
    // A null base changes nothing, so the last case's path remains.
    state.baseFileNameAndPathOn(nullptr, "_x", true, true);
    EXPECT_EQ(state.path(), "/out/take~2.wav");
}

// Each item of a multiple selection must end in ';', and a walk must begin with
// firstFileNameAndPath.
TEST(GuiCommonFileFormState, MultipleSelectionWalk)
{
    GuiCommonFileFormState state(Wildcard, 2);
    string_ext<char> path;
    EXPECT_FALSE(state.nextFileNameAndPath(path));  // not started
    state.multipleSelectionPath("/a/1.wav;/a/2 x.wav;");
    ASSERT_TRUE(state.firstFileNameAndPath(path));
    EXPECT_EQ(path, "/a/1.wav");
    ASSERT_TRUE(state.nextFileNameAndPath(path));
    EXPECT_EQ(path, "/a/2 x.wav");
    EXPECT_FALSE(state.nextFileNameAndPath(path));
    state.multipleSelectionPath("/a/1.wav;/a/2.wav");
    ASSERT_TRUE(state.firstFileNameAndPath(path));
    // "/a/2.wav" has no ';' after it, so it is not an item, and the failed call leaves path at the
    // first item.
    EXPECT_FALSE(state.nextFileNameAndPath(path));  // the last item lacks its ';'
    EXPECT_EQ(path, "/a/1.wav");
    // A null selection empties it, so even the first item is missing.
    state.multipleSelectionPath(nullptr);
    EXPECT_FALSE(state.firstFileNameAndPath(path));
}

// The profile is written in a fresh temporary folder, which the test removes at the end.
TEST(GuiCommonFileFormState, StoredInAGroupOfTheProfile)
{
    std::string pattern = ::testing::TempDir() + "guiformXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::string file = pattern + "/settings.ini";
    // Non-ASCII text and "$HOME" must come back exactly as they went in, with no expansion.
    GuiCommonFileFormState state("/music/Ärger $HOME.wav", "", Wildcard, 2, 0);
    state.multipleSelectionPath("/a;/b;");
    {
        // The scope closes the first profile before a second one reads the same file.
        GuiProfile profile(file.c_str(), "PlayerSettings");
        state.write("OpenDialog", profile);
        EXPECT_EQ(profile.groupName(), "PlayerSettings");
    }
    GuiProfile profile(file.c_str(), "PlayerSettings");
    GuiCommonFileFormState restored(Wildcard, 2);
    restored.read("OpenDialog", profile);
    EXPECT_EQ(restored.path(), "/music/Ärger $HOME.wav");
    EXPECT_EQ(restored.multipleSelection(), "/a;/b;");
    EXPECT_EQ(profile.groupName(), "PlayerSettings");
    // Reading a key that was never written empties both the path and the selection.
    restored.read("Empty", profile);  // missing keys empty both
    EXPECT_EQ(restored.path(), "");
    EXPECT_EQ(restored.multipleSelection(), "");
    std::system(("rm -rf '" + pattern + "'").c_str());
}

// The dialog is built from the state, and a confirmed choice goes back into
// it; the user's answer is injected.
class GuiCommonFileFormTest : public ::testing::Test {
protected:
    // Clears the runner so later tests do not call a lambda that captured a destroyed fixture.
    void TearDown() override { GuiCommonFileForm::DialogRunner = nullptr; }

    GuiFileDialogChoice answer;
    long seenStyle = -1;
    wxString seenWildcard;
    int seenFilterIndex = -1;
    wxString seenMessage;

    void install()
    {
        // The runner records what the form put into the dialog, masking the style to the
        // file-dialog bits under test, and returns the preset answer.
        GuiCommonFileForm::DialogRunner = [this](wxFileDialog& dialog) {
            seenStyle = dialog.GetWindowStyleFlag() &
                        (wxFD_OPEN | wxFD_SAVE | wxFD_OVERWRITE_PROMPT | wxFD_FILE_MUST_EXIST |
                         wxFD_MULTIPLE);
            seenWildcard = dialog.GetWildcard();
            seenFilterIndex = dialog.GetFilterIndex();
            seenMessage = dialog.GetMessage();
            return answer;
        };
    }
};

// The form runs its dialog during construction, so seenStyle is already set when the next line
// checks it.
TEST_F(GuiCommonFileFormTest, ModesGiveTheirDialogStyles)
{
    struct Case {
        GuiCommonFileFormMode mode;
        long style;
    } cases[] = {
        {GuiFileFormSave, wxFD_SAVE},
        {GuiFileFormSaveConfirm, wxFD_SAVE | wxFD_OVERWRITE_PROMPT},
        {GuiFileFormOpen, wxFD_OPEN | wxFD_FILE_MUST_EXIST},
        {GuiFileFormOpenMultiple, wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_MULTIPLE},
    };
    install();
    answer.result = wxID_CANCEL;
    for (const Case& c : cases) {
        GuiCommonFileFormState state("/in/song.wav", "", Wildcard, 2, 1);
        GuiCommonFileForm form(nullptr, "Öffnen", state, c.mode);
        EXPECT_EQ(seenStyle, c.style) << c.mode;
        EXPECT_EQ(GuiCommonFileForm::style(c.mode), c.style);
        EXPECT_FALSE(form.result());
        EXPECT_EQ(state.path(), "/in/song.wav");  // cancelled: unchanged
        EXPECT_EQ(state.filterIndex(), 1);
    }
    EXPECT_EQ(seenWildcard, wxString::FromUTF8(Wildcard));
    EXPECT_EQ(seenFilterIndex, 1);
    EXPECT_EQ(seenMessage, wxString::FromUTF8("Öffnen"));
    // A mode outside the enumeration maps to style 0.
    EXPECT_EQ(GuiCommonFileForm::style(static_cast<GuiCommonFileFormMode>(7)), 0);
}

// The state's type count is 20, so an answered index of 21 is lowered to 20.
TEST_F(GuiCommonFileFormTest, ConfirmedChoicesGoBackIntoTheState)
{
    install();
    answer.result = wxID_OK;
    answer.filterIndex = 21;
    answer.paths.Add(wxString::FromUTF8("/home/ü/Mix ♪/take 1.wav"));
    // Null path and null second text are accepted.
    GuiCommonFileFormState state(nullptr, nullptr, Wildcard, 20, 0);
    GuiCommonFileForm save(nullptr, "Record As", state, GuiFileFormSaveConfirm);
    EXPECT_TRUE(save.result());
    EXPECT_EQ(state.path(), "/home/ü/Mix ♪/take 1.wav");
    EXPECT_EQ(state.filterIndex(), 20);  // limited to the type count

    answer.paths.Add("/b.wav");
    answer.filterIndex = 1;
    // The second answer holds both paths, since the first path was never removed.
    GuiCommonFileForm open(nullptr, "Open", state, GuiFileFormOpenMultiple);
    EXPECT_EQ(seenFilterIndex, 1);  // the kept 20 lies past the wildcard's two types
    EXPECT_TRUE(open.result());
    EXPECT_EQ(state.path(), "/home/ü/Mix ♪/take 1.wav");  // unchanged in multiple mode
    // Every chosen path is joined with a ';' after it, matching the format that the selection walk
    // reads.
    EXPECT_EQ(state.multipleSelection(), "/home/ü/Mix ♪/take 1.wav;/b.wav;");
    EXPECT_EQ(state.filterIndex(), 1);
}

// The real dialog as a user sees it, shown without its modal loop.
TEST_F(GuiCommonFileFormTest, RealDialogOnScreen)
{
    // Shows the native dialog without its modal loop, screenshots the screen, hides it again and
    // answers cancel.
    GuiCommonFileForm::DialogRunner = [](wxFileDialog& dialog) {
        dialog.SetSize(60, 60, 800, 560);
        dialog.Show();
        qmScreenshot(nullptr, "file_form_open");  // the native dialog: the whole screen
        dialog.Hide();
        GuiFileDialogChoice choice;
        choice.result = wxID_CANCEL;
        return choice;
    };
    GuiCommonFileFormState state("/tmp/song.wav", "", Wildcard, 2, 0);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Player");
    GuiCommonFileForm form(frame, "Open Filter Realisation", state, GuiFileFormOpen);
    EXPECT_FALSE(form.result());
    frame->Destroy();
    qmPumpEvents();
}

// The injected box records its arguments and always answers wxNO, so answer() shows the runner's
// reply and defaultAnswer() shows what the style alone gives.
TEST(GuiMessageForm, DefaultAnswersAndInjectedAnswers)
{
    struct Seen {
        wxString message, caption;
        int style = 0, x = 0, y = 0;
    } seen;
    GuiMessageForm::BoxRunner = [&seen](const wxString& message, const wxString& caption,
                                        int style, wxWindow*, int x, int y) {
        seen = {message, caption, style, x, y};
        return wxNO;
    };
    // The default is Yes for Yes/No and OK for OK, whatever the icon, and 0 once Cancel is present
    // or there are no buttons.
    struct Case {
        int style;
        int32_t defaultAnswer;
    } cases[] = {
        {wxYES_NO, wxID_YES},
        {wxYES_NO | wxICON_QUESTION, wxID_YES},
        {wxOK, wxID_OK},
        {wxOK | wxICON_ERROR, wxID_OK},
        {wxYES_NO | wxCANCEL, 0},
        {wxOK | wxCANCEL, 0},
        {wxICON_WARNING, 0},
    };
    for (const Case& c : cases) {
        GuiMessageForm form(nullptr, "Überschreiben?", "Quimer", c.style, wxPoint(12, 34));
        EXPECT_EQ(form.defaultAnswer(), c.defaultAnswer) << c.style;
        EXPECT_EQ(form.answer(), wxNO);
        EXPECT_EQ(seen.style, c.style);
    }
    EXPECT_EQ(seen.message, wxString::FromUTF8("Überschreiben?"));
    EXPECT_EQ(seen.caption, "Quimer");
    EXPECT_EQ(seen.x, 12);
    EXPECT_EQ(seen.y, 34);
    GuiMessageForm::BoxRunner = nullptr;
}

// A message shown later waits while a hold lives (a work that runs the
// toolkit's events, a box shown now) and shows once the last has ended,
// one box at a time in the order asked, each followed by its own step;
// one whose parent has gone meanwhile shows nothing.
TEST(GuiMessageForm, MessagesShownLaterWaitForEveryHold)
{
    std::vector<std::string> shown;
    // Whether a box was shown while another was open.
    bool overAnother = false;
    int open = 0;
    // Counting open boxes while pumping events, as a real box does, catches any queued box that
    // would show over another.
    GuiMessageForm::BoxRunner = [&](const wxString& message, const wxString&, int, wxWindow*, int, int) {
        overAnother = overAnother || open > 0;
        shown.push_back(message.utf8_string());
        ++open;
        // The toolkit runs its events while a box is open.
        qmPumpEvents(3);
        --open;
        return wxOK;
    };
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Player");
    auto* gone = new wxFrame(nullptr, wxID_ANY, "Gone");
    std::vector<std::string> steps;
    std::string state = "open";
    {
        // Held in an optional so the work's hold can end partway through the scope.
        std::optional<GuiMessageForm::Hold> work(std::in_place);
        {
            const GuiMessageForm::Hold inner;
            GuiMessageForm::later(frame, "QMUtil stopped", "QMUtil", wxOK, [&] { steps.push_back("first"); });
            // gone is destroyed before any hold ends, so this message must never show.
            GuiMessageForm::later(gone, "for a window that went", "Gone", wxOK);
            GuiMessageForm::later(nullptr, "Playback stopped", "Play", wxOK);
            // A message composed when it shows says what is true then.
            GuiMessageForm::later(frame, [&state] { return "The session is " + state; }, "Composed", wxOK);
            state = "closed";
            gone->Destroy();
            qmPumpEvents();
        }
        qmPumpEvents();
        // front() is only read when the check fails, and then shown is not empty.
        EXPECT_TRUE(shown.empty()) << shown.front();
        // The work ends with a box of its own: the others follow it.
        work.reset();
        // A box shown at once counts as a hold, so the queued messages follow it, and the message
        // queued after it comes last.
        GuiMessageForm(frame, "Opening was cancelled", "Open", wxOK);
        GuiMessageForm::later(frame, "A write failed", "Write", wxOK, [&] { steps.push_back("last"); });
    }
    qmPumpEvents();
    EXPECT_EQ(shown, (std::vector<std::string>{"Opening was cancelled", "QMUtil stopped", "Playback stopped",
                                               "The session is closed", "A write failed"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"first", "last"}));
    EXPECT_FALSE(overAnother);
    frame->Destroy();
    qmPumpEvents();
    GuiMessageForm::BoxRunner = nullptr;
}

}  // namespace
