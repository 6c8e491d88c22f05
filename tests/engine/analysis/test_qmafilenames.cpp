#include "qmafilenames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* name;
    int target;
    int source;
    const char* folder;
    const char* expected;
};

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
    const char* wc = "/music/song.wav.qmc";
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
    for (int type = AnalysisFile; type <= ReferenceFile; ++type) {
        SCOPED_TRACE(type);
        const QMaConstructFileName member("/music/song.wav", QMaFileNameType(type), SourceFile);
        const QMaConstructFileName back(member, SourceFile, QMaFileNameType(type));
        // The null filter's source name keeps ".null", as the clean-up of
        // intermediate files names it.
        EXPECT_STREQ(back, type == NullFilterFile ? "/music/song.wav.null" : "/music/song.wav");
    }
}

TEST(QMaConstructFileName, PlacingIntoAFolder)
{
    const Case cases[] = {
        {"/a/b/song.wav", AnalysisFile, SourceFile, "/tmp", "/tmp/song.wav.qma"},
        {"/a/b/song.wav", AnalysisFile, SourceFile, "/tmp/", "/tmp/song.wav.qma"},
        {"/a/b/song.wav", AnalysisFile, SourceFile, "", "/a/b/song.wav.qma"},
        {"song.wav", AnalysisFile, SourceFile, "rel/dir", "rel/dir/song.wav.qma"},
        {"/a/b/song.wav", AnalysisFile, SourceFile, "D:\\out\\", "D:\\out\\song.wav.qma"},
        // The volume goes with the directory.
        {"C:song.wav", AnalysisFile, SourceFile, "/tmp", "/tmp/song.wav.qma"},
        // An unchanged name is still moved.
        {"/a/mix.qmf", FilterFile, FilterFile, "/w", "/w/mix.qmf"},
        {"/a/mix.qmf", AnalysisFile, 12, "/w", "/w/mix.qmf"},
    };
    expectCases(std::begin(cases), std::end(cases));
}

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
        // With an extension they are ordinary names.
        {"..", AnalysisFile, SourceFile, "/w", "/w/...qma"},
        {"/a/b/..", FilterFile, FilterFile, nullptr, "/a/b/.."},
    };
    expectCases(std::begin(cases), std::end(cases));
}

TEST(QMaConstructFileName, ConstructingAgainReplacesTheName)
{
    QMaConstructFileName name("/music/song.wav", WorkingFolder, SourceFile);
    const std::string folder = name.c_str();
    EXPECT_STREQ(name.construct("/music/song.wav", AnalysisFile, SourceFile, folder.c_str()),
                 "/music/song.wav.qmc/song.wav.qma");
    EXPECT_STREQ(name.c_str(), "/music/song.wav.qmc/song.wav.qma");
    name.construct(nullptr, AnalysisFile, SourceFile);
    EXPECT_STREQ(name, "");
}
