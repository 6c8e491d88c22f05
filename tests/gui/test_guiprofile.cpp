/*
 * Exercises GuiProfile, an ini-file settings store opened on a path and a group: typed values
 * round trip, hand-edited texts are parsed by its rules, and closed profiles or missing keys give
 * defaults. A save writes a temporary file beside the settings file, syncs it, renames it into
 * place and syncs the folder, so failed, killed or fault-injected saves must leave the old bytes
 * and no temporary behind. Each test works in its own mkdtemp folder, which TearDown removes, and
 * entriesIn counting one name there shows that nothing was left over.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include <wx/debug.h>

#include "coiofaults.h"
#include "guiprofile.h"
#include "qmtestlock.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& text)
{
    // The file is truncated first, and its content is written byte for byte.
    std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Names that begin with '.' are skipped, which drops "." and "..", so the count is the number of
// visible files.
int entriesIn(const std::string& folder)
{
    int n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

class GuiProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "guiprofileXXXXXX";
        // mkdtemp fills in the XXXXXX of the buffer in place, which is why the string's own data
        // is passed.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern + "/";
        path = folder + "QuimerDemo.ini";
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    std::string folder;
    std::string path;
};

TEST_F(GuiProfileTest, EveryValueTypeRoundTripsThroughTheFile)
{
    GuiLogFont font;
    font.height = -13;
    font.weight = 700;
    font.style = 2;
    font.underline = true;
    font.faceName = "DejaVu Sans, Condensed";
    {
        GuiProfile profile(path.c_str(), "Values");
        profile.write(true, "Bool");
        profile.write(short(-1234), "Short");
        profile.write(static_cast<unsigned short>(65535), "UShort");
        // The minimum int is written as an expression because 2147483648 does not fit in an int
        // literal.
        profile.write(-2147483647 - 1, "Int");
        profile.write(4294967295u, "UInt");
        profile.write(-123456789L, "Long");
        profile.write(4000000000UL, "ULong");
        profile.write(0.25f, "Float");
        profile.write(3.14159265, "Double");
        profile.write(1e-7, "Tiny");
        profile.write(string_ext<char>("$HOME/Musik/Größe ♪.wav"), "Text");
        profile.write(GuiPoint{10, 20}, "Point");
        profile.write(GuiRect{-5, 6, 700, 800}, "Rect");
        profile.write(GuiColour(12, 34, 56, 78), "Colour");
        profile.write(font, "Font");
    }
    std::string text = slurp(path);
    // Doubles are stored with six significant digits, so 3.14159265 reads back as 3.14159. A
    // colour keeps only three components, and a font stores height, weight, style, underline and
    // then the face name last, so commas inside the name survive.
    for (const char* line : {"[Values]", "Bool=1", "Long=-123456789", "ULong=4000000000",
                             "Double=3.14159", "Tiny=1e-07", "Rect=-5,6,700,800",
                             "Colour=12,34,56", "Font=-13,700,2,1,DejaVu Sans, Condensed"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;

    GuiProfile profile(path.c_str(), "Values");
    bool b = false;
    short s = 0;
    unsigned short us = 0;
    int i = 0;
    unsigned int ui = 0;
    long l = 0;
    unsigned long ul = 0;
    float f = 0;
    double d = 0, tiny = 0;
    string_ext<char> t;
    GuiPoint p;
    GuiRect r;
    // Alpha 200 is set beforehand to show that the read leaves it alone.
    GuiColour c(1, 1, 1, 200);
    GuiLogFont lf;
    lf.width = 42;
    profile.read(b, "Bool", false);
    profile.read(s, "Short", 0);
    profile.read(us, "UShort", 0);
    profile.read(i, "Int", 0);
    profile.read(ui, "UInt", 0u);
    profile.read(l, "Long", 0L);
    profile.read(ul, "ULong", 0UL);
    profile.read(f, "Float", 0.0f);
    profile.read(d, "Double", 0.0);
    profile.read(tiny, "Tiny", 0.0);
    profile.read(t, "Text", nullptr);
    profile.read(p, "Point", GuiPoint{});
    profile.read(r, "Rect", GuiRect{});
    profile.read(c, "Colour", GuiColour(0, 0, 0));
    GuiLogFont fontDefault;
    fontDefault.width = 42;
    fontDefault.strikeOut = true;
    profile.read(lf, "Font", fontDefault);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, -1234);
    EXPECT_EQ(us, 65535);
    EXPECT_EQ(i, -2147483647 - 1);
    EXPECT_EQ(ui, 4294967295u);
    EXPECT_EQ(l, -123456789L);
    EXPECT_EQ(ul, 4000000000UL);
    EXPECT_EQ(f, 0.25f);
    EXPECT_EQ(d, 3.14159);
    EXPECT_EQ(tiny, 1e-7);
    EXPECT_EQ(t, "$HOME/Musik/Größe ♪.wav");
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, 20);
    EXPECT_EQ(r.left, -5);
    EXPECT_EQ(r.bottom, 800);
    EXPECT_EQ(c.Red(), 12);
    EXPECT_EQ(c.Blue(), 56);
    EXPECT_EQ(c.Alpha(), 200);  // alpha is never stored: the target keeps its own
    EXPECT_EQ(lf.height, -13);
    EXPECT_EQ(lf.weight, 700);
    EXPECT_EQ(lf.style, 2);
    EXPECT_TRUE(lf.underline);
    EXPECT_EQ(lf.faceName, "DejaVu Sans, Condensed");
    EXPECT_EQ(lf.width, 42);  // unstored fields come from the default
    EXPECT_TRUE(lf.strikeOut);
}

// Texts in the file as a user or an older version may have left them.
TEST_F(GuiProfileTest, StoredTextsParseByTheFormatRules)
{
    GuiProfile profile(path.c_str(), "Raw");
    struct BoolCase {
        const char* text;
        bool defaultValue, expected;
    } bools[] = {{"2", false, true}, {"-1", false, true}, {"0", true, false}, {"yes", true, true},
                 {"yes", false, false}, {"65536", true, false}};
    for (const BoolCase& c : bools) {
        profile.write(c.text, "B");
        bool v;
        profile.read(v, "B", c.defaultValue);
        EXPECT_EQ(v, c.expected) << c.text;
    }
    profile.write("70000", "S");
    short s;
    profile.read(s, "S", 0);
    // The same wrap applies to a short: 70000 - 65536 = 4464.
    EXPECT_EQ(s, 4464);
    profile.write("12abc", "I");
    int i;
    profile.read(i, "I", 7);
    // Leading digits are taken and anything after them is ignored; with no digits at all, the
    // default is used.
    EXPECT_EQ(i, 12);
    profile.write("abc", "I");
    profile.read(i, "I", 7);
    EXPECT_EQ(i, 7);

    GuiRect fallback{100, 200, 300, 400}, r;
    profile.write("1,2", "R");
    // Fields that parse are taken, and the missing right and bottom come from the fallback.
    profile.read(r, "R", fallback);
    EXPECT_EQ(r.left, 1);
    EXPECT_EQ(r.top, 2);
    EXPECT_EQ(r.right, 300);
    EXPECT_EQ(r.bottom, 400);
    profile.write("x,2,3,4", "R");
    // Parsing stops at the first bad field, so the valid "2" is dropped as well and top comes from
    // the fallback.
    profile.read(r, "R", fallback);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 200);

    GuiColour c(9, 9, 9, 50);
    profile.write("77", "C");
    // Red is taken from the text, green from the default, and alpha stays the target's own 50.
    profile.read(c, "C", GuiColour(1, 2, 3));
    EXPECT_EQ(c.Red(), 77);
    EXPECT_EQ(c.Green(), 2);
    EXPECT_EQ(c.Alpha(), 50);

    GuiLogFont fontDefault, lf;
    fontDefault.faceName = "Default";
    fontDefault.height = 9;
    // Unlike a rectangle, a font is all or nothing: missing or bad fields, or an empty face name,
    // give the whole default, height 9 included.
    for (const char* text : {"1,2,3,4", "1,2,3,4,", "1,x,3,4,Face"}) {
        profile.write(text, "F");
        profile.read(lf, "F", fontDefault);
        EXPECT_EQ(lf.faceName, "Default") << text;
        EXPECT_EQ(lf.height, 9) << text;
    }
    GuiLogFont empty;
    profile.write(empty, "F");
    profile.read(lf, "F", fontDefault);
    EXPECT_EQ(lf.faceName, "Default");
    // A face name beyond the 511-byte field is cut, never overrun.
    profile.write(("1,2,3,0," + std::string(2000, 'f')).c_str(), "F");
    profile.read(lf, "F", fontDefault);
    // The cut keeps exactly 511 bytes of the face name.
    EXPECT_EQ(lf.faceName, std::string(511, 'f'));
}

TEST_F(GuiProfileTest, MissingKeysAndClosedProfilesGiveDefaults)
{
    // A default-constructed profile has no file: writes are ignored, reads give the default, and
    // readData answers false without touching its output.
    GuiProfile closed;
    closed.write(5, "K");
    int v;
    closed.read(v, "K", 3);
    EXPECT_EQ(v, 3);
    string_ext<char> text("untouched");
    EXPECT_FALSE(closed.readData("K", text));
    EXPECT_EQ(text, "untouched");

    GuiProfile profile(path.c_str(), "G");
    profile.read(v, "Missing", 11);
    EXPECT_EQ(v, 11);
    // A missing key with a null default reads as an empty string.
    profile.read(text, "Missing", nullptr);
    EXPECT_EQ(text, "");
}

TEST_F(GuiProfileTest, GroupsAndFilesSwapAndRestore)
{
    GuiProfile profile(path.c_str(), "PlayerSettings");
    profile.write(1, "Volume");
    // group switches to a new group and returns the one it replaces, so the two "Volume" values
    // are kept apart.
    string_ext<char> previous = profile.group("DriverOptions");
    EXPECT_EQ(previous, "PlayerSettings");
    profile.write(2, "Volume");
    EXPECT_STREQ(profile.group(previous.c_str()), "DriverOptions");
    int v;
    profile.read(v, "Volume", 0);
    EXPECT_EQ(v, 1);

    // The group survives a change of file; the copy reads the file again.
    std::string other = folder + "Other.ini";
    // file returns the previous path and keeps the current group.
    EXPECT_EQ(std::string(profile.file(other.c_str())), path);
    EXPECT_TRUE(exists(other));  // created at once, before anything is written
    EXPECT_EQ(profile.groupName(), "PlayerSettings");
    profile.file(path.c_str());
    GuiProfile copy(profile);
    copy.read(v, "Volume", 0);
    EXPECT_EQ(v, 1);
    copy.group("DriverOptions");
    copy.read(v, "Volume", 0);
    EXPECT_EQ(v, 2);
}

TEST_F(GuiProfileTest, DestructionRewritesTheFile)
{
    spit(path, "[G]\nKey = 5\n");
    struct stat before, after;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    { GuiProfile profile(path.c_str(), "G"); }
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Even with no write, destroying the profile replaces the file with a new one, so the inode
    // changes. The bytes stay the same, spaces around '=' included, and no temporary is left.
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the old one's place
    EXPECT_EQ(slurp(path), "[G]\nKey = 5\n");
    EXPECT_EQ(entriesIn(folder), 1);
}

// Under the C locale the locale's own conversion has no non-ASCII
// characters; paths and values must come through all the same.
TEST_F(GuiProfileTest, NonAsciiPathsAndTextsUnderTheCLocale)
{
    std::setlocale(LC_ALL, "C");
    std::string inner = folder + "Réglages ♪/";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    std::string file = inner + "Quimer é.ini";
    {
        // Here the group, the key and the folder names all contain characters outside ASCII.
        GuiProfile profile(file.c_str(), "Grüße");
        profile.write("Ünïcødé ♫", "Schlüssel");
    }
    // The value is stored as the same UTF-8 bytes that were passed in.
    EXPECT_NE(slurp(file).find("=Ünïcødé ♫\n"), std::string::npos) << slurp(file);
    GuiProfile profile(file.c_str(), "Grüße");
    string_ext<char> text;
    profile.read(text, "Schlüssel", "none");
    EXPECT_EQ(text, "Ünïcødé ♫");
}

// The save writes a new file beside the old one and renames it: a process
// killed half-way through keeps the old settings, and a failed write
// reports failure and leaves nothing behind.
TEST_F(GuiProfileTest, InterruptedOrFailedSaveKeepsTheOldFile)
{
    const std::string old = "[G]\nKey=old\n";
    for (bool crash : {true, false}) {
        spit(path, old);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            GuiProfile profile(path.c_str(), "G");
            // A 64 KiB value makes the save larger than the 4096-byte file-size limit set below.
            profile.write(std::string(64 * 1024, 'x').c_str(), "Big");
            rlimit core{0, 0};
            // No core dump is allowed, so the killed child leaves no core file behind for
            // entriesIn to count.
            setrlimit(RLIMIT_CORE, &core);
            if (!crash)
                signal(SIGXFSZ, SIG_IGN);
            rlimit size{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &size);
            bool saved = profile.save(true);
            // The exit code is 0 only when the save reported failure.
            _exit(saved ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (crash) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(entriesIn(folder), 1);  // the temporary file is gone
        }
        EXPECT_EQ(slurp(path), old) << (crash ? "crash" : "failed write");
        // Whatever temporary the killed child left is removed, so the next round starts with just
        // the settings file.
        std::system(("find '" + folder + "' -name '*tmp*' -delete").c_str());
    }
}

// What a save killed a while ago left (its temporary, named for its ended
// process) goes with the next save in the folder.
TEST_F(GuiProfileTest, ASaveRemovesTheTemporaryAKilledSaveLeft)
{
    // The helper leaves a temporary named as one left by an ended writer would be, and the next
    // save in the folder must remove it.
    const std::string left = qmtest::leftTemporaryOfAKilledWriter(folder, "QuimerDemo", ".ini");
    {
        GuiProfile profile(path.c_str(), "G");
        profile.write("new", "Key");
        EXPECT_TRUE(profile.save(true));
    }
    EXPECT_FALSE(exists(left));
    EXPECT_EQ(entriesIn(folder), 1);
}

TEST_F(GuiProfileTest, UnreadableFileIsNeverReplaced)
{
    // A folder where the file should be: it opens but does not read.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    spit(path + "/inside", "keep");
    {
        GuiProfile profile(path.c_str(), "G");
        profile.write(1, "Key");
        // Opening a folder works, but reading it fails, so the save refuses and the folder with
        // its content stays as it was.
        EXPECT_FALSE(profile.save(false));
    }
    EXPECT_EQ(slurp(path + "/inside"), "keep");
    EXPECT_EQ(entriesIn(folder), 1);

    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root from reading";
    std::string locked = folder + "Locked.ini";
    spit(locked, "[G]\nKey=precious\n");
    // With write-only permission the file cannot be read, so the profile never replaces it, not
    // even when it is destroyed.
    chmod(locked.c_str(), 0200);
    {
        GuiProfile profile(locked.c_str(), "G");
        profile.write(1, "Key");
    }
    chmod(locked.c_str(), 0600);
    EXPECT_EQ(slurp(locked), "[G]\nKey=precious\n");
}

// Files the parser would read only in part, or only with a debug assertion
// (which the player would show as a dialog), opened and closed several times
// as the player does at each start: every value reads the same each time,
// read values written back and a file name in Latin-1 given by the program
// included; no assertion fires; a file read only in part is left as it was,
// and a saved file is the same after every later start (it never grows).
TEST_F(GuiProfileTest, DamagedAndUnusualFilesReadWithoutLossOrAssertion)
{
    struct Case {
        const char* name;
        std::string content;
        // Each "group/key" pair is read with readText, where an empty group comes before the slash
        // for root keys.
        std::vector<std::pair<std::string, std::string>> reads;   // "group/key" -> text ("" for missing)
        // When untouched is false, every start must save successfully.
        bool untouched;   // the file is never replaced
    };
    const auto utf16le = [](const std::string& ascii) {
        // Starts with the byte-order mark and follows each ASCII byte with a zero byte.
        std::string out = "\xFF\xFE";
        for (char c : ascii)
            out += std::string{c, '\0'};
        return out;
    };
    const auto utf16be = [](const std::string& ascii) {
        std::string out = "\xFE\xFF";
        for (char c : ascii)
            out += std::string{'\0', c};
        return out;
    };
    // Gives four bytes per character with no mark; the mark is added separately where a case needs
    // it.
    const auto utf32le = [](const std::string& ascii) {
        std::string out;
        for (char c : ascii)
            out += std::string{c, '\0', '\0', '\0'};
        return out;
    };
    const std::string utf32leMark("\xFF\xFE\0\0", 4);
    const std::string beyondUnicode("\0\0\x11\0", 4);  // 0x110000 as a UTF-32LE unit
    const std::string cafe = "/music/caf\xC3\xA9.wav";
    const std::vector<Case> cases = {
        {"a NUL in a line", std::string("k=1\n\0\nj=2\n", 10), {{"/k", "1"}, {"/j", "2"}}, true},
        {"a NUL inside a value", std::string("[OpenTrack]\nA=x\0y\nSourcePath=/music/a.wav\n", 42),
         {{"OpenTrack/SourcePath", "/music/a.wav"}}, true},
        {"a NUL at the end", std::string("k=1\n\0", 5), {{"/k", "1"}}, true},
        {"UTF-16LE with its mark", utf16le("[G]\nKey=caf\xE9\n"), {{"G/Key", "caf\xC3\xA9"}}, false},
        {"UTF-16BE with its mark", utf16be("[G]\nKey=v\n"), {{"G/Key", "v"}}, false},
        {"UTF-8 with its mark", "\xEF\xBB\xBF[G]\nKey=caf\xC3\xA9\n", {{"G/Key", "caf\xC3\xA9"}}, false},
        {"Latin-1 without a mark", "[G]\nKey=caf\xE9\n", {{"G/Key", "caf\xC3\xA9"}}, false},
        {"UTF-8 with one stray Latin-1 byte", "[OpenTrack]\nSourcePath=" + cafe + "\nTitle=caf\xE9\n",
         {{"OpenTrack/SourcePath", cafe}, {"OpenTrack/Title", "caf\xE9"}}, false},
        {"UTF-8 beyond U+10FFFF", "[OpenTrack]\nSourcePath=" + cafe + "\nOdd=\xF4\x90\x80\x80\n",
         {{"OpenTrack/SourcePath", cafe}, {"OpenTrack/Odd", "\xF4\x90\x80\x80"}}, false},
        {"beyond U+10FFFF in an ASCII file", "[G]\nOdd=\xF4\x90\x80\x80\nKey=v\n",
         {{"G/Odd", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"}, {"G/Key", "v"}}, false},
        {"a UTF-32 unit beyond U+10FFFF", utf32leMark + utf32le("[G]\nKey=v\nOdd=") + beyondUnicode + utf32le("\n"),
         {{"G/Key", "v"}}, true},
        {"UTF-16LE cut in a character", utf16le("[G]\nKey=v\n") + "x", {{"G/Key", ""}}, true},
        {"a UTF-16 mark the rest contradicts", "\xFF\xFEk=1\n", {{"/k", "1"}}, false},
        {"a UTF-32 unit that is a surrogate", utf32leMark + utf32le("[G]\nKey=v\nOdd=") + std::string("\xE9\xDC\0\0", 4)
             + utf32le("\n"),
         {{"G/Key", "v"}}, true},
        {"a root key that begins with a byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBFk=1\n",
         {{"/\xEF\xBB\xBFk", "1"}}, false},
        {"a key without a name", "[g]\n=1\nk=2\n", {{"g/k", "2"}}, false},
        {"a group reopened after a subgroup", "[a]\nk=1\n[a/b]\nk=2\n[a]\nj=3\n",
         {{"a/k", "1"}, {"a/b/k", "2"}, {"a/j", "3"}}, false},
        {"a group reopened after another", "[a]\nk=1\n[b]\nx=1\n[a]\nj=3\n", {{"a/j", "3"}, {"b/x", "1"}}, false},
        {"a group reopened after a lone CR", "[a]\nk=1\n[a]\rj=2\n", {{"a/k", "1"}, {"a/j", "2"}}, false},
        {"an empty group name first", "[]\nk=1\n[a]\nj=2\n", {{"/k", "1"}, {"a/j", "2"}}, false},
        {"a blank group name first", "[ ]\nk=1\n", {{" /k", "1"}}, false},
        {"the root reopened", "k=1\n[a]\nj=2\n[/]\nm=3\n", {{"/k", "1"}, {"/m", "3"}, {"a/j", "2"}}, false},
        {"an empty file", "", {}, false},
    };
    // A file name in Latin-1, as a Linux folder may hold it.
    const std::string latin1Name = "/music/caf\xE9.wav";
    int assertions = 0;
    // wxSetAssertHandler takes a plain function, and only a lambda without captures converts to
    // one, so the counter is reached through a static pointer.
    static int* counter = nullptr;
    counter = &assertions;
    const wxAssertHandler_t previous =
        wxSetAssertHandler([](const wxString&, int, const wxString&, const wxString&, const wxString&) { ++*counter; });
    const auto readText = [](GuiProfile& profile, const std::string& where) {
        // The split is at the last slash, so "/k" reads key "k" in the root group and "a/b/k"
        // reads key "k" in group "a/b".
        const size_t slash = where.rfind('/');
        profile.group(where.substr(0, slash).c_str());
        string_ext<char> text;
        return profile.readData(where.substr(slash + 1).c_str(), text) ? std::string(text.c_str(), text.length())
                                                                     : std::string();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path, c.content);
        assertions = 0;
        std::string afterFirstStart;
        // Four opens and closes in a row, so any change that builds up over starts would show.
        for (int start = 0; start < 4; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            {
                GuiProfile profile(path.c_str(), "");
                for (const auto& [where, expected] : c.reads) {
                    const std::string text = readText(profile, where);
                    EXPECT_EQ(text, expected) << where;
                    // Values that were read are written back unchanged, so a read followed by a
                    // write must not alter them on any start.
                    if (!text.empty())
                        profile.write(text.c_str(), where.substr(where.rfind('/') + 1).c_str());
                }
                if (start > 0 && !c.untouched) {
                    // From the second start on, the Latin-1 name saved at the start before must
                    // read back with the same bytes.
                    EXPECT_EQ(readText(profile, "New/Added"), latin1Name);
                }
                profile.group("New");
                profile.write(latin1Name.c_str(), "Added");
                // save(false) succeeds exactly for the files that may be replaced.
                EXPECT_EQ(profile.save(false), !c.untouched);
            }
            // Untouched files must keep their bytes exactly, and any other file must save the same
            // bytes on every later start as it did on the first.
            if (c.untouched)
                EXPECT_EQ(slurp(path), c.content);
            else if (start == 0)
                afterFirstStart = slurp(path);
            else
                EXPECT_EQ(slurp(path), afterFirstStart);
        }
        EXPECT_EQ(assertions, 0);
    }
    wxSetAssertHandler(previous);
}

// A settings file kept as a symbolic link (as dotfile managers keep them):
// the save replaces the link's target whole and the link stays a link.
TEST_F(GuiProfileTest, ASaveWritesThroughASymbolicLink)
{
    const std::string kept = folder + "dotfiles/QuimerDemo.ini";
    ASSERT_EQ(::mkdir((folder + "dotfiles").c_str(), 0755), 0);
    spit(kept, "[G]\nKey=old\n");
    // The link target is relative to the folder that holds the link.
    ASSERT_EQ(::symlink("dotfiles/QuimerDemo.ini", path.c_str()), 0);
    {
        GuiProfile profile(path.c_str(), "G");
        profile.write("new", "Key");
        EXPECT_TRUE(profile.save(true));
    }
    struct stat status;
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    // lstat looks at the path itself, which must still be a link after the save.
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(slurp(kept), "[G]\nKey=new\n");
    EXPECT_EQ(entriesIn(folder + "dotfiles"), 1);
}

// Every write, sync or rename of a save fails in turn: the save answers
// false and the old file stays byte for byte, or it completes. A save that
// completes makes the new file durable before it renames it and syncs the
// folder after.
TEST_F(GuiProfileTest, EveryFailedWriteOfASaveKeepsTheOldFile)
{
    const std::string old = "[G]\nKey=old\n";
    // Fault k fails the k-th I/O call of the save. k grows until a save gets through with fewer
    // than k calls, at which point every call has failed once.
    for (int64_t k = 1;; ++k) {
        spit(path, old);
        GuiProfile profile(path.c_str(), "G");
        profile.write("new", "Key");
        OsiIoFaults::arm(k);
        const bool saved = profile.save(true);
        const int64_t calls = OsiIoFaults::count();
        const std::vector<OsiIoFaults::Call> trace = OsiIoFaults::trace();
        OsiIoFaults::disarm();
        EXPECT_EQ(slurp(path), saved ? "[G]\nKey=new\n" : old) << "call " << k;
        EXPECT_EQ(entriesIn(folder), 1) << "call " << k;
        // If at least k calls were made, the k-th one failed, and the checks above were the whole
        // test for this round.
        if (calls >= k)
            continue;
        // No call failed: the order of the save's last calls.
        EXPECT_TRUE(saved);
        ASSERT_GE(trace.size(), 3u);
        // The folder sync is recorded under the path without its trailing slash.
        const std::string folderPath = folder.substr(0, folder.size() - 1);
        // The last three calls are a sync recorded under the settings file's path, then the
        // rename, then the sync of the folder.
        EXPECT_EQ(trace[trace.size() - 3].kind, OsiIoCall::Sync);
        EXPECT_EQ(trace[trace.size() - 3].path, path);
        EXPECT_EQ(trace[trace.size() - 2].kind, OsiIoCall::Rename);
        EXPECT_EQ(trace[trace.size() - 1].kind, OsiIoCall::Sync);
        EXPECT_EQ(trace[trace.size() - 1].path, folderPath);
        break;
    }
}

}  // namespace
