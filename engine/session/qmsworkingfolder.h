// Where the files the player makes for an audio file are kept: beside the
// file (its working folder "<audio>.qmc", or for an MP3's converted AIFF the
// MP3's own folder) when that folder can be made and written, otherwise in a
// folder of the user's own under the cache folder, one per audio path. A
// folder made here can be removed again when what it was made for fails or
// is cancelled, so that a failed open leaves nothing behind. The folder is
// held from the moment it is chosen until this object goes: the hold is
// taken first and the folder checked after, so that no clean-up can take it
// away in between. A hold names the files it uses (use()): the clean-up of
// another open leaves those, and removes the rest of what that open made.
// The locks and marks by which the holds of a folder keep out of each
// other's way, and the moves between a hold's states, are told once in
// qmsworkingfolder.cpp, beside the code that keeps them.
// The user's own folders are the user's alone: each of them, and
// the folders of the cache folder above them, is used only when it is a
// folder (not a symbolic link) of this user that no other user may open,
// under a cache folder of this user (or the system's) that no other user may
// write. What is made in a chosen own folder is made through the folder that
// was checked (reach()), never again through its name, so that a name
// swapped for a link after the checks leads nothing elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "copath.h"
#include "costring.h"

class QMaAnalysisFile;

class QMsWorkingFolder {
public:
    // Below the user's cache folder: the parent of every own folder.
    static constexpr const char* CacheSubfolder = "Quimer/Working";
    // The longest sleep (ms) of a wait for another open's clean-up (see
    // choose() and use()) between two looks, each followed by the thread's
    // wait turn (OsiFileLockWaitTurn).
    static constexpr int WaitTurnMs = 100;

    QMsWorkingFolder() = default;
    QMsWorkingFolder(const QMsWorkingFolder&) = delete;
    QMsWorkingFolder& operator=(const QMsWorkingFolder&) = delete;
    // Lets go of the chosen folder; one that an open made (this one, or one
    // that held it with this one) and that is left empty goes with it while
    // no other open holds it.
    virtual ~QMsWorkingFolder();

    // The working folder beside an audio file ("<audio>.qmc"); empty for a
    // null or empty path.
    static string_ext<char> besideFor(const char* audio);
    // The user's own folder for the file at path: the file's name and a
    // hash of its folder's device and inode and its name in the cache
    // folder, so that two files of one name in different folders never
    // share one, and one file reached by two paths (a symbolic link to its
    // folder, a bind mount) has one (a folder that cannot be looked at is
    // hashed by the absolute path's text). Empty when no cache folder is
    // known; nothing is created.
    static string_ext<char> ownFolderFor(const char* path);
    // The folders that hold what was made for an audio file, of its working
    // folder beside it and its own folder, those that exist, in that order
    // (an own folder only when it is the user's alone, see ownFolderSafe).
    static std::vector<string_ext<char>> existingFor(const char* audio);

    // Takes beside when it can take new files (made when missing, then a
    // file created in it and removed) and its file system keeps file locks
    // (a network file system without its lock service keeps none, and what
    // keeps opens apart would not hold there), otherwise the user's own
    // folder for path (made with the cache folders above it when missing,
    // each the user's alone; refused as beside is where its file system
    // keeps no locks, the reason then saying to set XDG_CACHE_HOME; where
    // it is missing, the own folder made for the file before its disk came
    // back under another device number is taken over first). Each
    // folder is held before it is checked, and taken only while it is still
    // the folder at its path: one that the clean-up of another open removed
    // meanwhile is made again. A clean-up that holds the folder alone is
    // waited for, asleep, taking the thread's wait turn
    // (OsiFileLockWaitTurn) at least every WaitTurnMs; a turn that answers
    // false ends the wait, and the choice fails. True with path() set and
    // the folder held; false, nothing made, with reason() naming each folder
    // tried and why it was not taken.
    bool choose(const char* beside, const char* path);
    // Holds folder, a working folder that exists (one existingFor names),
    // as choose() holds the folder it takes, without making or writing
    // anything in it: for an open that uses what another open made there,
    // whose clean-up then leaves it (a clean-up under way is waited for as
    // choose() waits). A folder in the user's cache is checked
    // as an own folder is and reached through the folder that was checked.
    // False, nothing held, with reason() saying why, when it is not such a
    // folder.
    bool holdExisting(const char* folder);
    // A hold on the working folder of audio that folder names (one
    // existingFor names), taken as holdExisting() takes one, for a session
    // that plays from what lies in it and is kept while the session is
    // open, using the files named in uses (see use()); null when folder is
    // none of the audio's working folders or cannot be held (the session
    // then plays without a hold).
    static std::unique_ptr<QMsWorkingFolder> holding(const char* audio, const char* folder,
                                                     const std::vector<string_ext<char>>& uses = {});
    // Names a file that this hold uses (a path in the folder, or one beside
    // it such as a converted AIFF; only its name counts) until the hold is
    // let go: the clean-up of another open leaves it. Take it before the
    // file is checked or read, so that no clean-up removes it in between;
    // one that is removing it meanwhile is waited for (the file is then
    // gone), asleep, taking the thread's wait turn (OsiFileLockWaitTurn) at
    // least every WaitTurnMs. False when nothing is held, the use cannot be
    // recorded, or a turn ended the wait.
    bool use(const char* file);
    // The one clean-up of an open that failed or was cancelled, which ends
    // the hold. Removes the files this open made (made, each a path through
    // reach(), or beside the folder for a converted AIFF) except those that
    // another hold uses (use()), then the folder when choose() made it, no
    // other open holds it and that left it empty. A file is used or removed,
    // never both: no hold begins to use it while it goes. Answers the files
    // of made that stay because another hold uses them and that exist, as
    // shown(); a folder that another open holds is that open's too, and is
    // not named.
    std::vector<string_ext<char>> removeMadeUnlessUsed(const std::vector<string_ext<char>>& made);
    // Removes file (a path in the folder, or one beside it; only its name
    // counts) unless a hold other than this one uses it, keeping the hold:
    // for an open that removes what it finds outdated while it works in the
    // folder. False when another hold uses it (the file stays) or nothing is
    // held. No hold begins to use it while it goes.
    bool removeUnlessUsed(const char* file);
    // For an analysis begun while it lives: what document, analysing audio,
    // finds outdated (QMaAnalysisFile::removeIntermediateBy) goes through
    // removeUnlessUsed() of a hold on its working folder, taken at the
    // first such file that exists and kept until this goes, so that a session playing
    // the take before keeps its files; where the folder cannot be held,
    // nothing is known of its uses and the files stay. Its end sets plain
    // removal again.
    class RemovalUnlessUsed {
    public:
        RemovalUnlessUsed(QMaAnalysisFile& document, const char* audio);
        RemovalUnlessUsed(const RemovalUnlessUsed&) = delete;
        RemovalUnlessUsed& operator=(const RemovalUnlessUsed&) = delete;
        ~RemovalUnlessUsed();

    private:
        QMaAnalysisFile& document_;
        string_ext<char> audio_;
        std::unique_ptr<QMsWorkingFolder> hold_;
    };
    // Whether the own folder at folder (one ownFolderFor names) and the
    // cache folders it lies in below the user's cache folder are folders of
    // this user, not symbolic links, that no other user may open, and the
    // user's cache folder itself one of this user or the system's that no
    // other user may write; with create, the own folder is made (mode 0700)
    // when missing and made is set. False with why naming the folder and
    // what is wrong with it.
    static bool ownFolderSafe(const char* folder, bool create, bool& made, string_ext<char>& why);

    // A seam for tests: called with the path of a folder in the user's
    // cache right after its checks and its hold, before anything is made in
    // it; empty, the normal state, calls nothing.
    static std::function<void(const char* folder)> AfterChecks;
    // The account database the checks ask who is in a folder's group
    // (OsiAccountsOfGroup); a test gives a table of its own.
    static OsiGroupAccounts Accounts;
    // A seam for tests: called by a clean-up with a file that no other hold
    // uses (or, holding the folder alone, any file it removes), after that
    // look and before the file is removed; empty, the normal state, calls
    // nothing.
    static std::function<void(const char* file)> AfterLook;

    const string_ext<char>& path() const { return path_; }
    // The path through which files are made and opened in the chosen folder
    // while it is held: path() for the folder beside the audio file; for an
    // own folder, one that leads to the folder that was checked, whatever
    // becomes of its name (OsiOpenFolderPath). Failure texts that name it
    // are shown with shown().
    const string_ext<char>& reach() const { return reach_; }
    // text with the folder named by path() where it names it by reach().
    string_ext<char> shown(const string_ext<char>& text) const;
    // Whether choose() made the folder (it did not exist before).
    bool made() const { return made_; }
    // Whether the user's own folder was chosen.
    bool own() const { return own_; }
    const string_ext<char>& reason() const { return reason_; }

private:
    // ownFolderSafe() that hands back, on success, the own folder open in
    // own and the folder above it open in parent.
    static bool openOwnFolder(const char* folder, bool create, bool& made, string_ext<char>& why, int& parent,
                              int& own);
    // Whether folder lies below the parent of every own folder.
    static bool insideCache(const char* folder);
    // Where the own folder own (ownFolderFor(path)) does not exist: an own
    // folder that was made for the file at path while its folder had
    // another identity (its disk mounted under another device number) is
    // renamed own, so that what was made for the file is found again (its
    // stamps then decide whether it holds) and no own folder is left behind
    // for each mount. Such a folder lies beside own under a name of the same
    // file name and another hash; a stamp in it names a source of the file's
    // name whose content is the file's (QMaSourceStamp::contentOf: the file
    // is read once). The folder of another file (another disk's file of the
    // same name and place) stays as it is, for that file. Only the cache is
    // looked at, never the path a stamp names (a share that is gone may hang
    // a look at it). It is taken only while no hold is on it or on a working folder
    // in it, holding them all alone, and renamed only while own is still
    // missing. Nothing is done where the cache folders are not the user's
    // alone.
    static void takeOverStaleOwnFolder(const char* own, const char* path);
    // Takes folder, a folder below the user's cache folder: made (with
    // those above it) when missing and checked as an own folder is, then
    // held and used through the descriptor that was checked. False with why
    // set, nothing left made.
    bool makeAndHoldInCache(const char* folder, bool own, string_ext<char>& why);
    // Makes folder when missing (made_ then true), holds it and checks that
    // a new file can be created in it; false with why set, nothing left
    // made or held.
    bool makeAndHoldBeside(const char* folder, string_ext<char>& why);
    // Checks that a new file can be created in the held folder reached
    // through reach, and that its file system keeps the locks that keep
    // opens apart; false with why naming shown and the system's reason (for
    // a folder in the user's cache with what to do).
    bool takesNewFiles(const char* reach, const char* shown, string_ext<char>& why) const;
    // Holds the folder open as descriptor with a shared lock (without one,
    // lockError_ then set, where its file system keeps none), then checks
    // that it is still the folder named name in the open folder at (or by
    // its own path with AT_FDCWD): false, nothing held and descriptor
    // closed, when a clean-up removed or replaced it meanwhile.
    // A clean-up that holds the folder alone is waited for (choose()):
    // false with waitEnded_ set, descriptor closed, when a turn ended the
    // wait.
    bool hold(int descriptor, int at, const char* name);
    // Why hold() held nothing of folder: a clean-up removed it, or the wait
    // for one was ended.
    string_ext<char> notHeldText(const char* folder) const;
    // Takes the folder's lock exclusively when no other open holds it. A
    // failed try leaves the shared lock held where it can be had at once:
    // the system lets go of it when a conversion fails, so it is taken again
    // before this answers.
    bool tryHoldAlone();
    // Tells the other holds of the folder that an open made it, when
    // choose() made it or another hold tells so (madeByAnOpen_ then set).
    void markMadeByAnOpen();
    // Removes the folder choose() made when it is left empty; the caller
    // holds it alone.
    void removeMadeFolder();
    // Closes the open folder (and the one above it), which ends all of its
    // locks and marks at once, and forgets them.
    void closeFolder();
    // Lets go of the folder, removing it when choose() made it, it is left
    // empty and no other open holds it, and forgets all that was chosen.
    void letGoRemovingEmptyMadeFolder();

    string_ext<char> path_;
    string_ext<char> reach_;
    string_ext<char> reason_;
    bool made_ = false;
    // An open made the folder (this one, or another that held it while this
    // one took its hold): the last hold to go removes it when left empty.
    bool madeByAnOpen_ = false;
    bool own_ = false;
    // The chosen folder, open and share-locked while it is held; -1 when not.
    int held_ = -1;
    // For an own folder, the folder above it, open while it is held, through
    // which a folder made here is removed; -1 otherwise.
    int parent_ = -1;
    // Why the held folder could not be locked (ENOLCK ...); 0 when it is.
    int lockError_ = 0;
    // The last hold() ended its wait for a clean-up at the thread's turn.
    bool waitEnded_ = false;
};
