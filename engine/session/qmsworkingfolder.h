// Where the files the player makes for an audio file are kept: beside the
// file (its working folder "<audio>.qmc", or for an MP3's converted AIFF the
// MP3's own folder) when that folder can be made and written, otherwise in a
// folder of the user's own under the cache folder, one per audio path. A
// folder made here can be removed again when what it was made for fails or
// is cancelled, so that a failed open leaves nothing behind; while it is
// chosen, the folder is held, so that another open that uses it meanwhile
// keeps it. The user's own folders are the user's alone: each of them, and
// the folders of the cache folder above them, is used only when it is a
// folder (not a symbolic link) of this user that no other user may open.
#pragma once

#include <functional>
#include <vector>

#include "costring.h"

class QMsWorkingFolder {
public:
    // Below the user's cache folder: the parent of every own folder.
    static constexpr const char* CacheSubfolder = "Quimer/Working";

    QMsWorkingFolder() = default;
    QMsWorkingFolder(const QMsWorkingFolder&) = delete;
    QMsWorkingFolder& operator=(const QMsWorkingFolder&) = delete;
    // Lets go of the chosen folder.
    virtual ~QMsWorkingFolder();

    // The working folder beside an audio file ("<audio>.qmc"); empty for a
    // null or empty path.
    static string_ext<char> besideFor(const char* audio);
    // The user's own folder for the file at path: the file's name and a
    // hash of its full path (as an absolute path) in the cache folder, so
    // that two files of one name in different folders never share one.
    // Empty when no cache folder is known; nothing is created.
    static string_ext<char> ownFolderFor(const char* path);
    // The folders that hold what was made for an audio file, of its working
    // folder beside it and its own folder, those that exist, in that order
    // (an own folder only when it is the user's alone, see ownFolderSafe).
    static std::vector<string_ext<char>> existingFor(const char* audio);

    // Takes beside when it can take new files (made when missing, then a
    // file created in it and removed), otherwise the user's own folder for
    // path (made with the cache folders above it when missing, each the
    // user's alone). True with path() set and the folder held; false,
    // nothing made, with reason() naming each folder tried and why it was
    // not taken.
    bool choose(const char* beside, const char* path);
    // When choose() made the folder and no other open holds it: calls
    // removeOwnFiles (when given) to remove what this open made in it, then
    // removes the folder when that left it empty. A folder another open
    // holds, or that holds what another made, stays as it is.
    void removeIfMade(const std::function<void()>& removeOwnFiles = {});
    // Whether the own folder at folder (one ownFolderFor names) and the
    // cache folders it lies in below the user's cache folder are folders of
    // this user, not symbolic links, that no other user may open; with
    // create, the own folder is made (mode 0700) when missing and made is
    // set. False with why naming the folder and what is wrong with it.
    static bool ownFolderSafe(const char* folder, bool create, bool& made, string_ext<char>& why);

    const string_ext<char>& path() const { return path_; }
    // Whether choose() made the folder (it did not exist before).
    bool made() const { return made_; }
    // Whether the user's own folder was chosen.
    bool own() const { return own_; }
    const string_ext<char>& reason() const { return reason_; }

private:
    // Makes folder when missing (made_ then true) and checks that a new file
    // can be created in it; false with why set, nothing left made.
    bool prepare(const char* folder, string_ext<char>& why);
    // Holds the chosen folder (a shared lock on it) until it is let go.
    void hold();
    void letGo();

    string_ext<char> path_;
    string_ext<char> reason_;
    bool made_ = false;
    bool own_ = false;
    // The chosen folder, open and share-locked while it is held; -1 when not.
    int held_ = -1;
};
