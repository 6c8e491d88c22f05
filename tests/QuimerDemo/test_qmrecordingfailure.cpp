#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "cofile.h"
#include "cofilelock.h"
#include "qmrecordingfailure.h"
#include "qmserviceframe.h"
#include "qmsprotocol.h"

namespace {

// Every cause a recording fails with on the render's road, as its maker
// words it, and the advice that helps for it. The file names hold the words
// of other causes, so that a name never chooses the advice; a refused type
// may say more after its first words; a cause told alike of either file
// (an input/output error) helps by another disk only where the render marked
// it as the destination's.
TEST(QMRecordingFailureTest, EachCauseGetsTheAdviceThatHelpsForIt)
{
    const std::string room = "To record it, use Record As again, into a folder on a disk with room for it.";
    const std::string writable = "To record it, use Record As again, into a folder you can write in.";
    const std::string type = "To record it, use Record As again and choose another type in its list.";
    const std::string name = "To record it, use Record As again and choose another name.";
    const std::string disk = "To record it, use Record As again, into a folder on another disk.";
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
        {QmsDestinationFailurePrefix + std::string(OsiWriteFailureText(EIO, tricky).c_str()), disk},
        {OsiWriteFailureText(EIO, tricky).c_str(), again},
        {OsiWriteFailureText(EROFS, "/media/No space left on the device/a.wav").c_str(), writable},
        {OsiWriteFailureText(EACCES, tricky).c_str(), writable},
        {OsiWriteFailureText(EPERM, tricky).c_str(), writable},
        {OsiWriteFailureText(ENAMETOOLONG, tricky).c_str(),
         "To record it, use Record As again and choose a shorter name."},
        {OsiWriteFailureText(EISDIR, tricky).c_str(), name},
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
        EXPECT_EQ(QMRecordingFailureAdvice(c.cause), c.advice);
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

// Record As's failures as the player shows them, whole: a name longer than
// its folder takes (told by the render with the system's cause), the render
// onto the open source (the engine's refusal, shown in a message), and an
// input/output error of a destination of 1,000 bytes, whose answer the
// render shortened to fit its field: the advice rests on the mark the render
// put first, not on the destination's name, which is no longer whole.
TEST(QMRecordingFailureTest, RecordAsFailuresAreToldWithTheirCauseAndTheAdviceThatHelps)
{
    const std::string source = "/home/user/Music/take.wav";
    const std::string longName = "/home/user/Music/" + std::string(252, 'n') + ".wav";
    std::string deep = "/media/disk";
    while (deep.size() < 988)
        deep += "/" + std::string(std::min<size_t>(120, 988 - deep.size() - 1), 'f');
    deep += "/take_eq.wav";
    ASSERT_EQ(deep.size(), 1000u);
    const std::string ioError =
        QmsDestinationFailurePrefix + std::string(OsiWriteFailureText(EIO, deep.c_str()).c_str());
    const std::string fitted = QMServiceFitText(ioError.c_str(), QmsMessageSize - 1, {source.c_str(), deep.c_str()});
    ASSERT_LT(fitted.size(), ioError.size()) << "the answer was fitted to its field";
    const std::string kept = "\n\nNothing of it was kept. ";
    const struct {
        const char* what;
        std::string destination, cause, text;
    } cases[] = {
        {"a name longer than the folder takes", longName, OsiWriteFailureText(ENAMETOOLONG, longName.c_str()).c_str(),
         "Recording \"" + longName + "\" failed: \"" + longName + "\" could not be written: File name too long." + kept
             + "To record it, use Record As again and choose a shorter name."},
        {"onto the source", source, "Can't render onto the source",
         "Recording \"" + source + "\" failed: Can't render onto the source." + kept
             + "To record it, use Record As again and choose another name."},
        {"an input/output error of a destination of 1,000 bytes", deep, fitted,
         "Recording \"" + deep + "\" failed: " + fitted + kept
             + "To record it, use Record As again, into a folder on another disk."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QMRecordingFailureText(c.destination, c.cause), c.text);
    }
}

} // namespace
