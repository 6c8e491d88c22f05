#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cofile.h"
#include "cofilelock.h"
#include "qmrecordingfailure.h"

namespace {

// Every cause a recording fails with on the render's road, as its maker
// words it, and the advice that helps for it. The file names hold the words
// of other causes, so that a name never chooses the advice; a refused type
// may say more after its first words; a cause told alike of either file
// (an input/output error) helps by another disk only for the destination.
TEST(QMRecordingFailureTest, EachCauseGetsTheAdviceThatHelpsForIt)
{
    const std::string room = "To record it, use Record As again, into a folder on a disk with room for it.";
    const std::string writable = "To record it, use Record As again, into a folder you can write in.";
    const std::string type = "To record it, use Record As again and choose another type in its list.";
    const std::string name = "To record it, use Record As again and choose another name.";
    const std::string again = "To record it, use Record As again.";
    const char* tricky = "/media/is on a read-only file system./Can't write the destination/No space left on the "
                         "device.wav";
    const struct {
        std::string cause;
        std::string advice;
    } cases[] = {
        {OsiWriteFailureText(ENOSPC, tricky).c_str(), room},
        {OsiWriteFailureText(EDQUOT, tricky).c_str(),
         "To record it, free room within your disk quota, or use Record As again, into a folder on another disk."},
        {OsiWriteFailureText(EIO, tricky).c_str(), "To record it, use Record As again, into a folder on another disk."},
        {OsiWriteFailureText(EROFS, "/media/No space left on the device/a.wav").c_str(), writable},
        {OsiWriteFailureText(EACCES, tricky).c_str(), writable},
        {OsiWriteFailureText(EPERM, tricky).c_str(), writable},
        {"Can't write the destination", writable},
        {"Can't write in the destination's folder", writable},
        {"Can't write the destination in this format", type},
        {"Can't write the destination in this format: Amiga IFF/8SVX holds one channel.", type},
        {"The render would take 5.10 GB, more than the 4 GiB a WAV file can hold",
         "To record it, use Record As again and choose a type without that limit, such as Flac files."},
        {"The destination is one of the render's inputs", name},
        {"Can't render onto the source", name},
        {OsiSourceReadFailureText(0, tricky).c_str(),
         "To record it, wait until nothing writes the source any more, open it again and use Record As again."},
        {OsiFileLock::stillHeldText(tricky).c_str(),
         "To record it, use Record As again once the other program has let go of the file."},
        {"QMRender stopped unexpectedly", again},
        {"QMRender stopped answering and was ended by the engine", again},
        {"Rendering terminated", again},
        {"Rendering failed", again},
        {OsiSourceReadFailureText(EIO, "/music/take.wav").c_str(), again},
        {"", again},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        EXPECT_EQ(QMRecordingFailureAdvice(tricky, c.cause), c.advice);
        const std::string text = QMRecordingFailureText(tricky, c.cause);
        EXPECT_EQ(text.substr(text.size() - c.advice.size()), c.advice);
    }
}

// The text names the file that was not made, gives the cause as a sentence
// (a full stop where the service gave none, never two) and then what helps.
TEST(QMRecordingFailureTest, TheTextNamesTheFileAndEndsTheCauseWithAFullStop)
{
    EXPECT_EQ(QMRecordingFailureText("/music/Name & \"Friends\".wav", "QMRender stopped unexpectedly"),
              "Recording \"/music/Name & \"Friends\".wav\" failed: QMRender stopped unexpectedly.\n\nNothing of "
              "it was kept. To record it, use Record As again.");
    const std::string full = OsiWriteFailureText(ENOSPC, "/disk/a.wav").c_str();
    EXPECT_EQ(QMRecordingFailureText("/disk/a.wav", full),
              "Recording \"/disk/a.wav\" failed: " + full
                  + "\n\nNothing of it was kept. To record it, use Record As again, into a folder on a disk with "
                    "room for it.");
    EXPECT_EQ(QMRecordingFailureText("", "Can't write the destination in this format"),
              "A recording failed: Can't write the destination in this format.\n\nNothing of it was kept. To "
              "record it, use Record As again and choose another type in its list.");
    EXPECT_EQ(QMRecordingFailureText("", ""), "A recording failed.\n\nNothing of it was kept. To record it, use "
                                              "Record As again.");
}

} // namespace
