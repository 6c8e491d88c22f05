/*
 * Tests QMaConstructFileName, which derives the file name of one kind from a file name of another
 * kind (`source` type to `target` type), optionally placing the result in a folder. Most tests
 * fill a table of `Case` rows and hand the table to `expectCases`, which builds each name and
 * compares its text. The rows pin down four behaviours: the extension rules between kinds, how a
 * folder is joined, what happens to unknown types and empty or dot-only names, and how ':', '~'
 * and '"' inside names are handled. Other tests check that every kind leads back to its source and
 * that `construct` overwrites an existing object's name.
 */
#include "qmafilenames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    // Kept as a plain int rather than QMaFileNameType so rows can carry values outside the
    // enumeration, such as 10, -1 or 12, which are cast only when the name is built.
    int target;
    int source;
    // A null folder leaves the name where it is; a non-null one is where the made name goes.
    const char* folder;
    const char* expected;
};

// Compares each row's made name with its expected text through the object's conversion to a C
// string; a mismatch reports the row's inputs, printing null pointers as "(null)" so the message
// never streams a null char pointer.
void expectCases(const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c) {
        const QMaConstructFileName made(c->name, QMaFileNameType(c->target),
                                        QMaFileNameType(c->source), c->folder);
        EXPECT_STREQ(made, c->expected)
            << "name " << (c->name ? c->name : "(null)") << ", target " << c->target
            << ", source " << c->source << ", folder " << (c->folder ? c->folder : "(null)");
    }
}

} // namespace

TEST(QMaConstructFileName, FamilyOfAnAudioFile)
{
    // The working folder made by the first row, passed as the folder for the three kinds that are
    // placed inside it.
    const char* wc = "/music/song.wav.qmc";
    // Most kinds append their extension to the whole source name, and SourceFile removes one. For
    // example, "/work/mix.qmir" back to SourceFile drops ".qmir" and gives "/work/mix".
    const Case cases[] = {
        {"/music/song.wav", WorkingFolder, SourceFile, nullptr, "/music/song.wav.qmc"},
        {"/music/song.wav", AnalysisFile, SourceFile, wc, "/music/song.wav.qmc/song.wav.qma"},
        {"/music/song.wav", AnalysisFilterFile, SourceFile, wc, "/music/song.wav.qmc/song.wav.qmfb"},
        {"/music/song.wav", NullFilterFile, SourceFile, wc, "/music/song.wav.qmc/song.wav.null.qmf"},
        {"/music/song.wav", FilterFile, SourceFile, nullptr, "/music/song.wav.qmf"},
        {"/music/song.wav", FilterPlanSpectrumFile, SourceFile, nullptr, "/music/song.wav.qmfs"},
        {"/music/song.wav", FilterRealisationFile, SourceFile, nullptr, "/music/song.wav.qmfr"},
        {"/music/song.wav", ImpulseResponseFile, SourceFile, nullptr, "/music/song.wav.qmir"},
        {"/music/song.wav", ReferenceFile, SourceFile, nullptr, "/music/song.wav.qmref"},
        {"/music/song.wav", SourceFile, SourceFile, nullptr, "/music/song.wav"},
        // The companions of a filter file keep its whole extension.
        {"/work/mix.qmf", FilterPlanSpectrumFile, FilterFile, nullptr, "/work/mix.qmfs"},
        {"/work/mix.qmf", FilterRealisationFile, FilterFile, nullptr, "/work/mix.qmfr"},
        {"x.qmfb", FilterPlanSpectrumFile, AnalysisFilterFile, nullptr, "x.qmfbs"},
        {"x.qmfb", FilterRealisationFile, AnalysisFilterFile, nullptr, "x.qmfbr"},
        {"x.null.qmf", FilterPlanSpectrumFile, NullFilterFile, nullptr, "x.null.qmfs"},
        {"x.null.qmf", FilterRealisationFile, NullFilterFile, nullptr, "x.null.qmfr"},
        {"x.null.qmf", FilterFile, NullFilterFile, nullptr, "x.null.qmf"},
        {"/work/mix.qmfr", ImpulseResponseFile, FilterRealisationFile, nullptr, "/work/mix.qmir"},
        {"/work/mix.qmir", SourceFile, ImpulseResponseFile, nullptr, "/work/mix"},
        {"/work/mix.qmfs", FilterRealisationFile, FilterPlanSpectrumFile, nullptr, "/work/mix.qmfr"},
        {"a/b/song.wav.qma", SourceFile, AnalysisFile, nullptr, "a/b/song.wav"},
        {"song.wav.qmc", SourceFile, WorkingFolder, nullptr, "song.wav.qmc"},
        {"mix.qmf", AnalysisFile, FilterFile, nullptr, "mix.qma"},
        {"/ref/take.qmref", FilterFile, ReferenceFile, nullptr, "/ref/take.qmf"},
        // Cells that leave the name as it is.
        {"song.qma", NullFilterFile, AnalysisFile, nullptr, "song.qma"},
        {"song.qma", WorkingFolder, AnalysisFile, nullptr, "song.qma"},
        {"song.qmf", AnalysisFile, AnalysisFile, nullptr, "song.qmf"},
    };
    expectCases(std::begin(cases), std::end(cases));
}

// The extension is taken only from the last path component, so dots in folders and a leading dot
// never count.
TEST(QMaConstructFileName, ExtensionIsTheTextFromTheLastDotOfTheFileName)
{
    const Case cases[] = {
        {"mix", AnalysisFile, FilterFile, nullptr, "mix.qma"},
        {"mix", SourceFile, AnalysisFile, nullptr, "mix"},
        // Dots in folder names are not extensions.
        {"/my.music/take", AnalysisFile, FilterFile, nullptr, "/my.music/take.qma"},
        {"/my.music/take.one.qmf", AnalysisFile, FilterFile, nullptr, "/my.music/take.one.qma"},
        {"/my.music/take.one.qmf", SourceFile, FilterFile, nullptr, "/my.music/take.one"},
        // A leading dot starts a name, not an extension.
        {"/home/.mix", AnalysisFile, FilterFile, nullptr, "/home/.mix.qma"},
        // The volume survives a replaced extension.
        {"C:/x/mix.qmf", AnalysisFile, FilterFile, nullptr, "C:/x/mix.qma"},
    };
    expectCases(std::begin(cases), std::end(cases));
}

TEST(QMaConstructFileName, EveryTypeLeadsBackToItsSource)
{
    // Walks every type from AnalysisFile to ReferenceFile inclusive, so this relies on those two
    // bounding the enumerated kinds.
    for (int type = AnalysisFile; type <= ReferenceFile; ++type) {
        SCOPED_TRACE(type);
        const QMaConstructFileName member("/music/song.wav", QMaFileNameType(type), SourceFile);
        // Builds the member's name from the source and then derives the source back from it,
        // checking that each derivation can be undone.
        const QMaConstructFileName back(member, SourceFile, QMaFileNameType(type));
        // The null filter's source name keeps ".null", as the clean-up of
        // intermediate files names it.
        EXPECT_STREQ(back, type == NullFilterFile ? "/music/song.wav.null" : "/music/song.wav");
    }
}

// A folder replaces the name's own directory. A trailing '/' or '\' is not doubled, and an empty
// folder counts as none.
TEST(QMaConstructFileName, PlacingIntoAFolder)
{
    const Case cases[] = {
        {"/a/b/song.wav", AnalysisFile, SourceFile, "/tmp", "/tmp/song.wav.qma"},
        {"/a/b/song.wav", AnalysisFile, SourceFile, "/tmp/", "/tmp/song.wav.qma"},
        {"/a/b/song.wav", AnalysisFile, SourceFile, "", "/a/b/song.wav.qma"},
        {"song.wav", AnalysisFile, SourceFile, "rel/dir", "rel/dir/song.wav.qma"},
        {"/a/b/song.wav", AnalysisFile, SourceFile, "D:\\out\\", "D:\\out\\song.wav.qma"},
        // A name's ':' is no volume: it is part of the file's name.
        {"C:song.wav", AnalysisFile, SourceFile, "/tmp", "/tmp/C:song.wav.qma"},
        // An unchanged name is still moved.
        {"/a/mix.qmf", FilterFile, FilterFile, "/w", "/w/mix.qmf"},
        {"/a/mix.qmf", AnalysisFile, 12, "/w", "/w/mix.qmf"},
    };
    expectCases(std::begin(cases), std::end(cases));
}

// An out-of-range target or source on either side returns the input name unchanged. A null name
// gives "" whether or not a folder is given.
TEST(QMaConstructFileName, UnknownTypesAndNamesWithoutAFileLeaveNothingToEscapeWith)
{
    const Case cases[] = {
        {"/a/mix.qmf", 10, FilterFile, nullptr, "/a/mix.qmf"},
        {"/a/mix.qmf", -1, FilterFile, nullptr, "/a/mix.qmf"},
        {"/a/mix.qmf", AnalysisFile, 10, nullptr, "/a/mix.qmf"},
        {"/a/mix.qmf", AnalysisFile, -3, nullptr, "/a/mix.qmf"},
        {nullptr, AnalysisFile, SourceFile, nullptr, ""},
        {nullptr, AnalysisFile, SourceFile, "/w", ""},
        // Placed into the folder these would name the folder's parent or the
        // folder itself.
        {"..", FilterFile, FilterFile, "/w", ""},
        {"/a/b/..", FilterFile, FilterFile, "/w", ""},
        {"/a/b/.", FilterFile, FilterFile, "/w/", ""},
        {"/a/b/", FilterFile, FilterFile, "/w", ""},
        {"", FilterFile, FilterFile, "/w", ""},
        // With an extension they are ordinary names.
        {"..", AnalysisFile, SourceFile, "/w", "/w/...qma"},
        {"/a/b/..", FilterFile, FilterFile, nullptr, "/a/b/.."},
    };
    expectCases(std::begin(cases), std::end(cases));
}

TEST(QMaConstructFileName, ConstructingAgainReplacesTheName)
{
    QMaConstructFileName name("/music/song.wav", WorkingFolder, SourceFile);
    // Copied first, so the folder argument does not point into the text that `construct` is about
    // to replace.
    const std::string folder = name.c_str();
    // `construct` both returns the new name and stores it, as the next check shows.
    EXPECT_STREQ(name.construct("/music/song.wav", AnalysisFile, SourceFile, folder.c_str()),
                 "/music/song.wav.qmc/song.wav.qma");
    EXPECT_STREQ(name.c_str(), "/music/song.wav.qmc/song.wav.qma");
    // A null name through `construct` clears the stored name to "", just as it does in the
    // constructor.
    name.construct(nullptr, AnalysisFile, SourceFile);
    EXPECT_STREQ(name, "");
}

// A ':' or '~' is an ordinary character of a file's name, as on the file
// system: each made name is the one a '_' in its place gives, with the
// character back in. Sources in one folder that differ before one (a~take
// and b~take, x:take and y:take) never share a made name in a folder, and
// a name is placed whole.
TEST(QMaConstructFileName, ColonsTildesAndQuotesArePartOfTheFileName)
{
    // '@' stands for the character tried.
    const Case shapes[] = {
        {"/d/a@take.wav", AnalysisFile, SourceFile, "/w", "/w/a@take.wav.qma"},
        {"/d/b@take.wav", AnalysisFile, SourceFile, "/w", "/w/b@take.wav.qma"},
        {"/d/a@take.wav", NullFilterFile, SourceFile, "/w", "/w/a@take.wav.null.qmf"},
        {"/d/a@take.wav.null.qmf", FilterRealisationFile, FilterFile, "/w", "/w/a@take.wav.null.qmfr"},
        {"/presets/a@bright.qmf", FilterRealisationFile, FilterFile, "/w", "/w/a@bright.qmfr"},
        {"/presets/b@bright.qmf", ImpulseResponseFile, FilterFile, "/w", "/w/b@bright.qmir"},
        {"/presets/a@bright.qmf", FilterPlanSpectrumFile, FilterFile, "/w", "/w/a@bright.qmfs"},
        {"/d/take.wav@", AnalysisFile, SourceFile, "/w", "/w/take.wav@.qma"},
        {"/d/@", FilterFile, FilterFile, "/w", "/w/@"},
        {"/d/@take", AnalysisFile, SourceFile, "/w", "/w/@take.qma"},
        {"@take.wav", AnalysisFile, SourceFile, "/w", "/w/@take.wav.qma"},
        // Replaced extensions: the text from the name's last dot.
        {"/presets/v1.0@warm", ImpulseResponseFile, FilterFile, nullptr, "/presets/v1.qmir"},
        {"/presets/v1.0@warm", ImpulseResponseFile, FilterFile, "/w", "/w/v1.qmir"},
        {"/presets/eq@warm.qmf", ImpulseResponseFile, FilterFile, nullptr, "/presets/eq@warm.qmir"},
        {"/w/a@take.wav.null.qmir", SourceFile, ImpulseResponseFile, nullptr, "/w/a@take.wav.null"},
        {"/w/take.wav@.qma", SourceFile, AnalysisFile, nullptr, "/w/take.wav@"},
        {"/m/a@b/song.qmf", AnalysisFile, FilterFile, nullptr, "/m/a@b/song.qma"},
        {"/m/a@b/song.wav", AnalysisFile, SourceFile, "/w@x", "/w@x/song.wav.qma"},
    };
    // Substitutes the tried character for each '@'. A null text becomes "", and the row's original
    // folder pointer decides below whether null is passed back.
    const auto with = [](const char* text, char c) {
        std::string made = text ? text : "";
        for (char& at : made) {
            if (at == '@')
                at = c;
        }
        return made;
    };
    // '_' serves as the baseline shape. Each other character must give the same result with itself
    // in place of '_'.
    for (const char c : {'_', '~', ':', '"'}) {
        SCOPED_TRACE(std::string("character ") + c);
        // All strings are stored before any row takes a c_str pointer. Pushing into `texts` later
        // could reallocate the vector and leave earlier pointers dangling.
        std::vector<std::string> texts;
        std::vector<Case> cases;
        for (const Case& shape : shapes) {
            texts.push_back(with(shape.name, c));
            texts.push_back(with(shape.folder, c));
            texts.push_back(with(shape.expected, c));
        }
        // Row i's name, folder and expected texts are at indexes 3i, 3i+1 and 3i+2. For example,
        // row 2 uses texts 6, 7 and 8.
        for (std::size_t i = 0; i < std::size(shapes); ++i) {
            const Case& shape = shapes[i];
            // A null folder stays null rather than becoming "", because the tests treat an empty
            // folder and a null one as two separate inputs.
            cases.push_back({texts[3 * i].c_str(), shape.target, shape.source,
                             shape.folder ? texts[3 * i + 1].c_str() : nullptr, texts[3 * i + 2].c_str()});
        }
        expectCases(cases.data(), cases.data() + cases.size());
    }
}
