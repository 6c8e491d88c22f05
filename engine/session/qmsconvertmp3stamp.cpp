// What a conversion leaves, read without decoding anything: the AIFF's path
// for an MP3, the MP3 a converted AIFF was made from, and holds on the
// working folder that keeps an AIFF's stamp. Built into the session engine,
// which holds that folder for a session that plays the AIFF, without the
// MP3 decoder the conversion itself links.
#include "qmsconvertmp3.h"

#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "cofile.h"
#include "cofilelock.h"
#include "copath.h"
#include "qmasourcestamp.h"
#include "qmsworkingfolder.h"

namespace {

bool exists(const char* path)
{
    OsiFileStatus status;
    return status.statusOf(path);
}

bool isFolder(const char* path)
{
    OsiFileStatus status;
    return status.statusOf(path) && S_ISDIR(status.st_mode);
}

// Calls visit with each folder QMsWorkingFolder::existingFor(mp3) names, in
// its order, until visit answers true: the working folder beside the MP3
// first, and the own folder (whose checks of the cache folder may ask the
// account database who is in its group) only where that one did not
// answer, so that an MP3 converted beside itself asks nothing of the cache.
template <typename Visit> void untilAnswered(const char* mp3, const Visit& visit)
{
    const string_ext<char> beside = QMsWorkingFolder::besideFor(mp3);
    const bool looked = !beside.empty() && isFolder(beside.c_str());
    if (looked && visit(beside))
        return;
    for (const string_ext<char>& folder : QMsWorkingFolder::existingFor(mp3)) {
        if ((!looked || folder != beside) && visit(folder))
            return;
    }
}

} // namespace

bool QMsConvertMp3::outputPathFor(const char* path, string_ext<char>& output)
{
    output.clear();
    if (!path)
        return false;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const char* dot = std::strrchr(name, '.');
    if (!dot)
        return false;
    string_ext<char> extension(dot);
    if (extension.toLower() != ".mp3")
        return false;
    output.assign(path, std::size_t(dot - path));
    output += ".aif";
    return true;
}

string_ext<char> QMsConvertMp3::ownNameOf(const char* folder, const char* beside)
{
    const string_ext<char> placed = string_ext<char>(folder) + "/" + OsiFileNameFromPath(beside).name();
    return OsiFileNameFromPath(OsiFittedPath(placed.c_str()).c_str()).name();
}

string_ext<char> QMsConvertMp3::stampIn(const char* folder, const char* aiff)
{
    return QMaSourceStamp::besideMade((string_ext<char>(folder) + "/" + OsiFileNameFromPath(aiff).name()).c_str());
}

bool QMsConvertMp3::stampOf(const char* mp3, const char* aiff, QMaSourceStamp& found, string_ext<char>* failure,
                            string_ext<char>* keeper)
{
    bool proven = false;
    untilAnswered(mp3, [&](const string_ext<char>& folder) {
        QMaSourceStamp stamp;
        QMaSourceStamp now;
        const string_ext<char> path = stampIn(folder.c_str(), aiff);
        if (stamp.read(path.c_str()) && now.takeMade(aiff) && stamp.madeUnchanged(now.made())) {
            found = stamp;
            if (keeper)
                *keeper = folder;
            proven = true;
            return true;
        }
        if (failure && stamp.readError() != 0) {
            *failure = OsiReadFailureText(stamp.readError(), path.c_str());
            return true;
        }
        return false;
    });
    return proven;
}

string_ext<char> QMsConvertMp3::provenSource(const char* path, string_ext<char>* keeper)
{
    if (!path || !*path)
        return {};
    // A conversion into the MP3's own folder leaves its stamp beside the
    // AIFF, naming the MP3; one beside the MP3 gives the AIFF the MP3's name.
    std::vector<string_ext<char>> candidates;
    QMaSourceStamp beside;
    if (beside.read(QMaSourceStamp::besideMade(path).c_str()))
        candidates.push_back(beside.sourcePath());
    OsiFilePath named(path);
    for (const char* extension : {".mp3", ".MP3"}) {
        named.extension = extension;
        string_ext<char> mp3;
        named.join(mp3, true);
        candidates.push_back(mp3);
    }
    for (const string_ext<char>& mp3 : candidates) {
        string_ext<char> output;
        QMaSourceStamp stamp;
        const string_ext<char> name = OsiFileNameFromPath(path).name();
        if (outputPathFor(mp3.c_str(), output)
            && (OsiFileNameFromPath(output.c_str()).name() == name
                || ownNameOf(OsiFolderOf(path).c_str(), output.c_str()) == name)
            && exists(mp3.c_str())
            && stampOf(mp3.c_str(), path, stamp, nullptr, keeper))
            return mp3;
    }
    return {};
}

string_ext<char> QMsConvertMp3::sourceOf(const char* path)
{
    return provenSource(path, nullptr);
}

std::unique_ptr<QMsWorkingFolder> QMsConvertMp3::holdingStampOf(const char* path)
{
    string_ext<char> keeper;
    if (provenSource(path, &keeper).empty())
        return nullptr;
    auto held = std::make_unique<QMsWorkingFolder>();
    // The hold waits for a clean-up under way; one that took the AIFF or its
    // stamp away meanwhile leaves nothing to keep. The AIFF and its stamp
    // are used from before they are looked at again.
    string_ext<char> still;
    if (!held->holdExisting(keeper.c_str()) || !held->use(path)
        || !held->use(stampIn(keeper.c_str(), path).c_str()) || provenSource(path, &still).empty()
        || still != keeper)
        return nullptr;
    return held;
}

std::unique_ptr<QMsWorkingFolder> QMsConvertMp3::holdStampFolder(const char* path, const char* aiff)
{
    std::unique_ptr<QMsWorkingFolder> held;
    untilAnswered(path, [&](const string_ext<char>& folder) {
        const string_ext<char> stamp = stampIn(folder.c_str(), aiff);
        if (!exists(stamp.c_str()))
            return false;
        held = std::make_unique<QMsWorkingFolder>();
        if (!held->holdExisting(folder.c_str())) {
            held.reset();
            return true;
        }
        held->use(aiff);
        held->use(stamp.c_str());
        return true;
    });
    return held;
}
