// The flat realisation of an audio file opened without one: analysed into
// its working folder, realised flat there, reused later, and refused for a
// file that is not sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qmasession_fixture.h"
#include "qmsflatrealisation.h"
#include "qmtestfiles.h"

namespace {

namespace fs = std::filesystem;

void record(int percent, void* user)
{
    static_cast<std::vector<int>*>(user)->push_back(percent);
}

TEST(QMsFlatRealisation, MadeInTheWorkingFolderAndReusedLater)
{
    qmtest::TempFolder folder("qmsflat");
    const std::string audio = folder.path("my take.wav");
    qmasession::BurstSignal bursts;
    bursts.frames = 3 * 44100;
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));

    std::vector<int> reports;
    QMsFlatRealisation flat;
    ASSERT_TRUE(flat.make(audio.c_str(), &record, &reports)) << flat.reason().c_str();
    const std::string expected = audio + ".qmc/my take.wav.null.qmfr";
    EXPECT_EQ(std::string(flat.path().c_str()), expected);
    EXPECT_EQ(std::string(QMsFlatRealisation::pathFor(audio.c_str()).c_str()), expected);

    // One flat segment over the whole file, no gain of its own.
    QMaFilterRealisationFile* file = new QMaFilterRealisationFile(expected.c_str());
    ASSERT_TRUE(file->read());
    EXPECT_EQ(file->numberOfSegments(), 1);
    EXPECT_EQ(file->outerGain(), 0.0);
    EXPECT_GE(file->numberOfTimeSteps(), 60) << "3 s in 0.05 s steps";
    file->removeReference();

    // The analysis's progress in 5 % steps from 0 to 100, each once.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), 0);
    EXPECT_EQ(reports.back(), 100);
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GT(reports[i], reports[i - 1]);
        EXPECT_EQ(reports[i] % 5, 0);
    }

    // Opened again, the kept analysis is used: nothing to wait for.
    reports.clear();
    QMsFlatRealisation again;
    ASSERT_TRUE(again.make(audio.c_str(), &record, &reports)) << again.reason().c_str();
    EXPECT_EQ(std::string(again.path().c_str()), expected);
    EXPECT_TRUE(reports.empty());
}

TEST(QMsFlatRealisation, WhatIsNotSoundIsRefusedWithItsReason)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflat");
    const std::string notes = folder.path("notes.wav");
    std::ofstream(notes) << "not a sound";
    struct Case {
        const char* audio;
        const char* reason;
    } const cases[] = {
        {notes.c_str(), "cannot be read as sound"},
        {"", "No audio file is named"},
        {nullptr, "No audio file is named"},
    };
    for (const Case& c : cases) {
        QMsFlatRealisation flat;
        EXPECT_FALSE(flat.make(c.audio, nullptr, nullptr));
        EXPECT_TRUE(flat.path().empty());
        EXPECT_NE(std::string(flat.reason().c_str()).find(c.reason), std::string::npos) << flat.reason().c_str();
    }
    EXPECT_FALSE(fs::exists(notes + ".qmc")) << "nothing is left beside it";
    EXPECT_TRUE(QMsFlatRealisation::pathFor("").empty());
}

} // namespace
