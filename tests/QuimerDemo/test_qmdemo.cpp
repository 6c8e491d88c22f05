#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qmdemo.h"
#include "qmdriveroptionsdlg.h"
#include "qmsprotocol.h"

namespace {

namespace fs = std::filesystem;

// The settings path under a configuration folder chosen by the test.
class QMSettingsPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qmdemoiniXXXXXX";
        root_ = mkdtemp(pattern);
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root_);
    }
    std::string root_;
};

TEST_F(QMSettingsPathTest, FirstStartCreatesTheFolderOfTheSettingsFile)
{
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    const std::string path = QMPlayerFrame::iniFilePath().c_str();
    EXPECT_EQ(path, root_ + "/config/Quimer/Quimer 3.7/QuimerDemo.ini");
    EXPECT_TRUE(fs::is_directory(root_ + "/config/Quimer/Quimer 3.7"));
}

TEST_F(QMSettingsPathTest, AFolderThatCannotBeMadeLeavesTheBareName)
{
    // A file where the configuration folder should be.
    std::ofstream(root_ + "/blocked") << "x";
    setenv("XDG_CONFIG_HOME", (root_ + "/blocked").c_str(), 1);
    string_ext<char> path;
    QMPlayerFrame::iniFilePath(path);
    EXPECT_STREQ(path.c_str(), "QuimerDemo.ini");
}

// Only a failure of the output device sends the user to the device's
// choice; one that names a file and its cause says nothing more. The error
// record's mark tells which, whatever the text says.
TEST(QMPlaybackFailureTest, OnlyAFailureOfTheDeviceAdvisesChoosingAnother)
{
    const std::string saved = QMDriverOptionsPanel::CurrentDriver;
    QMDriverOptionsPanel::CurrentDriver = "null";
    const struct {
        const char* reason;
        bool device;   // marked as a failure of the output device
        bool begun;
        const char* start;
    } cases[] = {
        {QmsDeviceFailure, true, true, "Playback stopped: "},
        {QmsOpenDriverFailure, true, false, "Playback could not start: "},
        {"The sound card went away", true, true, "Playback stopped: "},
        {"The design file \"a.qmir\" could not be read whole", false, true, "Playback stopped: "},
        {QmsBeginPlayFailure, false, false, "Playback could not start: "},
    };
    for (const auto& c : cases) {
        QMPN_Error_Data record{};
        record.requestId = QMPR_Play;
        QmsCopyText(record.message, c.reason);
        if (c.device)
            qmsMarkDeviceFailure(record);
        const std::string text = QMPlayerFrame::playbackFailure(c.reason, c.begun, qmsIsDeviceFailure(record));
        EXPECT_EQ(text.rfind(std::string(c.start) + c.reason + ".", 0), 0u) << text;
        EXPECT_EQ(text.find("choose an output device") != std::string::npos, c.device) << text;
    }
    // A reason that brings its own full stop is not given a second one.
    EXPECT_EQ(QMPlayerFrame::playbackFailure("QMPlayer has stopped; a new one is being started.", false, false),
              "Playback could not start: QMPlayer has stopped; a new one is being started.");
    // A text that fills the field leaves no byte for the mark.
    QMPN_Error_Data full{};
    QmsCopyText(full.message, std::string(QmsDeviceNameSize, 'x').c_str());
    qmsMarkDeviceFailure(full);
    EXPECT_FALSE(qmsIsDeviceFailure(full));
    EXPECT_EQ(full.message[QmsErrorMarkByte], 0);
    QMDriverOptionsPanel::CurrentDriver = saved;
}

} // namespace
