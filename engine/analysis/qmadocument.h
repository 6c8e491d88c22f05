// The open analysis of one audio file: its analysis framework, the two
// analysis passes, the sub-analysis tree with its filter plan, the filter
// realisation file of the current filter, and the names of the files that
// belong to the analysis. It owns the analysis file ".qma" and drives the
// incremental analysis that writes it (beginAnalysis, moreAnalysis until it
// answers false, endAnalysis), and it loads, saves and realises filters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "cofilelock.h"
#include "corefcount.h"
#include "costring.h"
#include "costructuredfile.h"
#include "qmafilenames.h"
#include "qmapass1.h"
#include "qmasourcestamp.h"

class MdlSndStream;
class OsiFileStream;
class QMaAnalysisFramework;
class QMaFilterRealisationFile;
class QMaSubAnalysis;
class QMaTimeStepBySpectrum;

// Analysis file ".qma": document class "QMaAnalysisFile" version 2 holding one
// class record "QMaAnalysisFile" version 2: SourceFileName (counted string),
// LastModifiedTime (time value, seconds), the framework record, the block of
// the first pass and the block of the second pass. The file is written under
// a private temporary name and renamed into place only when the analysis ran
// to its end and every write succeeded.
class QMaAnalysisFile : public OsiReferenceCount {
public:
    static constexpr const char* ClassName = "QMaAnalysisFile";
    static constexpr int ClassVersion = 2;

    // States of a running analysis.
    enum State : int32_t {
        BeginFirstPass = 0,
        FirstPass = 1,
        SecondPass = 2,
        Finished = 3,
    };

    // Reference count 1; nothing held, empty names, IsNew true.
    QMaAnalysisFile();
    // Copies the names and LastModifiedTime, a copy of the framework, new
    // passes sharing it and an empty root; no realisation file, no stream.
    QMaAnalysisFile(const QMaAnalysisFile& other);
    QMaAnalysisFile& operator=(const QMaAnalysisFile&) = delete;
    // close(), then releases the stream; an unfinished analysis file is
    // discarded.
    ~QMaAnalysisFile() override;

    // Releases framework, realisation file, passes and tree; clears opened
    // and the five names. Stream, Modified, IsNew and the analysis state stay.
    bool close();
    // Whether the module's sound stream opens path for reading.
    bool testOpen(const char* path) const;
    // Opens an analysis (".qma"), a reference (".qmref"), or the stored
    // analysis of an audio file (never analysing it); an analysis then loads
    // the filter at filterPath (an empty path: the null filter). An analysis
    // or stamp that cannot be read fails the open (failureText names it).
    bool open(const char* path, int frameOrder, double timeStep, double baseFrequency,
              int bandsPerOctave, const char* filterPath);
    // open() of the analysis of the audio file source: a ".qma" is judged
    // against that file (see readFor).
    bool openFor(const char* source, const char* path, int frameOrder, double timeStep, double baseFrequency,
                 int bandsPerOctave, const char* filterPath);
    // Reads a ".qma" (with its own filter) or a ".qmref" into the document.
    bool openAnalysisFile(const char* path, int frameOrder, double timeStep, double baseFrequency,
                          int bandsPerOctave);
    // Reads the class record of an analysis opened by itself: readFor()
    // judging it against the source it names where that exists.
    bool read(OsiStructuredFile& file);
    // Reads the class record. False for another record, an outdated analysis
    // (the stamp file beside the analysis is missing or does not hold for
    // source, the audio file it is opened for, whatever source name the
    // analysis stored; with a null source, for the source it names where
    // that exists), a framework or pass block that is missing or refused,
    // and a read of the analysis or its stamp that failed (readFailure()
    // then names the file and the system's reason).
    bool readFor(OsiStructuredFile& file, const char* source);
    // Starts the class record: LastModifiedTime := the source's modification
    // time, then the name, the time and the framework.
    bool beginWrite(OsiStructuredFile& file, int64_t& position);
    bool endWrite(OsiStructuredFile& file, int64_t position) const;
    // The analysis file open for reading; null when it cannot be opened.
    std::unique_ptr<OsiStructuredFile> createReadHandle() const;
    // The family member of SourceFileName of that type, without a folder.
    void createFileName(QMaFileNameType type, string_ext<char>& name) const;
    // Replaces the framework (counted); null or the held one change nothing.
    void analysisFramework(QMaAnalysisFramework* framework);
    // Deletes the intermediate files of a source in folder, ignoring failures,
    // each through the removal set by removeIntermediateBy().
    void deleteIntermediateFiles(const char* sourcePath, const char* folder) const;
    // How the files made from an outdated analysis go when an analysis of
    // their source starts (deleteIntermediateFiles): removal is called with
    // each path and answers false where the file stays because another hold
    // of the working folder uses it (a session playing from it), which
    // only the layer that keeps those holds knows. Empty, the default,
    // removes each file.
    using IntermediateRemoval = std::function<bool(const char* file)>;
    void removeIntermediateBy(IntermediateRemoval removal) { intermediateRemoval_ = std::move(removal); }
    // The paths of the intermediate files of a source in folder (the
    // analysis, its filters, the flat filter and what is made from them,
    // with their stamps), those the analysis of the source makes.
    static std::vector<string_ext<char>> intermediateFiles(const char* sourcePath, const char* folder);
    // Where the analysis in folder (at analysis) is made again because the
    // file at sourcePath is now another (its stamp, still the analysis's,
    // no longer holds for it), the designs there (".qmfr" files other than
    // the flat one) were made for the former content: each without a stamp
    // is given a copy of the analysis's stamp, under its lock, so that
    // QMaSourceStamp::madeForAnother() tells it made for that content. The
    // designs stay as they are.
    static void stampFormerDesigns(const char* sourcePath, const char* folder, const char* analysis);

    // Prepares the analysis of the audio file at path (time step in seconds,
    // base frequency in Hz) and, with start, begins writing its analysis
    // file. True when an analysis has begun; done is true when a valid
    // analysis file was found and opened instead. The working folder is the
    // one beside path, or folder when one is given (an existing folder that
    // stands in for it). An analysis that is not current goes with what was
    // made from it; one whose file or stamp cannot be read is left as it is
    // and nothing begins (failureText names the file and the reason).
    // One run at a time makes the analysis of a source in a working folder,
    // holding the analysis file's lock from here to endAnalysis: with start,
    // a run another analyser (another open, another process) has under way
    // is waited for, taking the thread's wait turn (OsiFileLockWaitTurn)
    // every AnalysisWaitTurnMs, and what it stored is then used (done); a
    // turn that ends the wait begins nothing. Without start, nothing is
    // deleted while another run is under way.
    bool beginAnalysis(const char* path, int frameOrder, double timeStep, double baseFrequency,
                       int bandsPerOctave, bool& done, bool start, const char* folder = nullptr);
    // One bounded step of the analysis; true while work remains.
    bool moreAnalysis(QMaAnalysisFileStatus& status);
    // Ends an analysis. The analysis file is kept only when keep is true and
    // both passes ran to their end with every write succeeding, and gets its
    // stamp file beside it (QMaSourceStamp: the source as it was when the
    // analysis began to read it), by which alone it is known to be current
    // later; otherwise, also when its stamp cannot be written, it is deleted
    // and not stored. The status is not used.
    void endAnalysis(QMaAnalysisFileStatus& status, bool keep);

    // The document has a tree and both passes.
    bool isPlayable() const;
    // Both documents are playable and their analyses can play against each
    // other (channels, time step, frame order and sampling frequency agree).
    bool isPlayable(const QMaAnalysisFile* other) const;
    // The root for a negative step, else the tree's time-step look-up; null
    // without a tree.
    QMaSubAnalysis* findSubAnalysis(int step, bool singleSegment) const;
    QMaSubAnalysis* findSubAnalysis(int id) const;
    // The root's edits; false without a tree.
    bool splitAtTime(int step, void** changed, int* count);
    bool mergeAtTime(int step, void** changed, int* count);
    bool splitMove(int from, int to);
    // The realisation file's outer gain, or the whole file, brought in step
    // with the root's plan spectrum file; nothing without either.
    void synchroniseOuterGain() const;
    void synchronise();
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    // Filter operations.
    // Loads the filter file at path into the tree and realises it. An empty
    // path or an unreadable or unfitting filter loads the null filter
    // instead (false). False, nothing changed, unless the document is an
    // opened analysis (framework, tree and both passes; a reference has no
    // filter).
    bool openFilter(const char* path);
    // Loads the analysis's own filter (a flat one when it is missing or
    // unreadable), saves it as the null filter, makes that the current
    // filter and realises it. False when the document is not opened or the
    // null filter cannot be saved.
    bool newFilter();
    // Forgets the current filter file and loads the null filter.
    void closeFilter();
    // Writes the tree as a filter file at path; on success path becomes the
    // current filter file and Modified and IsNew are cleared. A failed
    // write keeps the previous file, the name and the flags, and leaves
    // errno set to the system's reason where one is known (0 otherwise).
    bool saveFilter(const char* path);
    // saveFilter(FilterFileName); false when there is no current filter file.
    bool saveFilter();
    // A temporary name beside the current filter file, reserved by an empty
    // file made for the caller (OsiTemporaryFileName); empty when none.
    bool createTemporaryFilterFileName(string_ext<char>& name) const;
    // Writes the tree to a new temporary filter file, keeping the plan
    // spectrum file's name; name is the file written.
    bool saveTemporaryFilter(string_ext<char>& name) const;
    // Makes a temporary filter (and its two companions) the current filter
    // again, under the realisation file's lock: the companions replace the
    // current filter's (a file is never copied over itself), the filter is
    // read under the current filter's name, and the realisation file is made
    // afresh. The temporary files are deleted only on success; a temporary
    // filter that is not a complete filter document changes nothing, and a
    // failed read puts the previous companions back.
    bool restoreFromTemporaryFilter(const char* path);
    // Replaces the realisation file by the current filter's and brings it in
    // step with the plan.
    void createFilterRealisationFile();
    // Writes a reference file of the filtered spectra of the whole analysis
    // (negative step) or of the part holding step.
    bool exportAsReference(const char* path, int step) const;
    // A detached root (one reference, the caller's) with the filtered spectra
    // of a part of document; null when there is nothing to compute from.
    QMaSubAnalysis* createFilteredSpectrum(const QMaAnalysisFile* document, int step,
                                           bool withoutOuterGain) const;
    // Gain (dB) that brings this document's filtered part (without outer
    // gain) to the loudness of the other's (with it), between first and
    // second (Hz); 0.0 when either part is missing.
    double loudnessMatchGain(double first, double second, int step, int otherStep,
                             QMaAnalysisFile* other) const;

    // Read access.
    QMaAnalysisFramework* analysisFramework() const { return framework_; }
    QMaFilterRealisationFile* realisationFile() const { return realisationFile_; }
    QMaSpectrumByTimeStep* firstPass() const { return firstPass_; }
    QMaTimeStepBySpectrum* secondPass() const { return secondPass_; }
    // The root of the sub-analysis tree, or null.
    QMaSubAnalysis* tree() const { return tree_; }
    const string_ext<char>& nullFilterFileName() const { return NullFilterFileName; }
    const string_ext<char>& filterFileName() const { return FilterFileName; }
    const string_ext<char>& analysisFileName() const { return AnalysisFileName; }
    const string_ext<char>& sourceFileName() const { return SourceFileName; }
    const string_ext<char>& workingFolder() const { return WorkingFolder; }
    // The filter has changes not yet saved; set by the tree and the plan.
    bool modified() const { return Modified; }
    void modified(bool value) { Modified = value; }
    bool isNew() const { return IsNew; }
    // Seconds: the source's modification time the analysis was made from.
    int32_t lastModifiedTime() const { return LastModifiedTime; }
    bool opened() const { return opened_; }
    bool analysing() const { return analysing_; }
    bool done() const { return done_; }
    // The last endAnalysis stored a complete analysis file and its stamp.
    bool stored() const { return stored_; }
    // How often (ms) a run that waits for another's takes its wait turn.
    static constexpr int AnalysisWaitTurnMs = 100;
    // A seam for tests: called with the analysis file's path once a run's
    // analysis is in place and before its stamp is written; empty, the
    // normal state, calls nothing.
    static std::function<void(const char* analysis)> BeforeStamp;
    // Why the last open of a stored analysis failed where the analysis or
    // its stamp could not be read (the file and the system's reason; a read
    // error is no sign of a change, so nothing is deleted or made for it);
    // empty when neither read failed.
    const string_ext<char>& readFailure() const { return readFailure_; }
    // Why the last beginAnalysis began no analysis, or why the last run to
    // be kept was not stored: the file concerned and the cause, in the
    // user's words (the system's reason where it gave one); empty when
    // nothing failed or no cause is known.
    const string_ext<char>& failureText() const { return failureText_; }
    // The last beginAnalysis refused the source itself: it cannot be read
    // as sound, or is sound the analysis does not take (failureText says
    // why); false where it failed for the analysis's own files.
    bool sourceRefused() const { return sourceRefused_; }
    // The ".qma" the last analysis run writes (or wrote).
    const string_ext<char>& analysisTarget() const { return analysisReplacement_.target(); }
    int32_t state() const { return state_; }

private:
    void releaseAnalysis();
    // Why a run to be kept was not stored (see failureText).
    string_ext<char> runFailureText() const;
    // Makes the working folder when it is missing (madeFolder then set,
    // folderError the system's reason where it cannot be made) and takes
    // the lock on the analysis file in it, waiting with wait (see
    // beginAnalysis). False when another run holds the lock (with wait: when
    // the wait was ended); true also where the lock file cannot be made.
    bool holdAnalysis(const char* analysis, bool wait, bool& madeFolder, int& folderError);
    // Replaces an own filter that stands beside the analysis this run has
    // just stored, before its stamp, by the flat one an open of it makes;
    // false, failureText set, when that cannot be done.
    bool replaceEarlierOwnFilter();
    // Writes the stamp file of the analysis just stored; false, none left
    // and failureText set, when it cannot be written.
    bool writeStamp();
    // Framework and passes for an audio file's layout; false for a channel
    // count other than 1, 2 or 6.
    bool createAnalysis(int channels, double samplingFrequency, int frameOrder, int timeStepFrames,
                        double baseFrequency, int bandsPerOctave);
    // openAnalysisFile() of the analysis of the audio file source (null
    // for one opened by itself).
    bool openAnalysisFileFor(const char* source, const char* path, int frameOrder, double baseFrequency,
                             int bandsPerOctave);
    bool openAnalysis(const char* path, int frameOrder, double baseFrequency, int bandsPerOctave,
                      const char* source);
    bool openReference(const char* path);
    // Reads a filter file into the tree as openFilter does (with the
    // analysis's time and framework).
    bool readFilter(const char* path);
    // Replaces the tree by a flat filter over the whole analysis.
    void flatFilter();
    // The null filter's name (".null.qmf" of the source in the working folder).
    string_ext<char> nullFilterName() const;
    // A companion of a filter file, named in the working folder.
    string_ext<char> companionName(const char* filterFile, QMaFileNameType type) const;
    // Discards the analysis file being written and the pass file beside it.
    void discardAnalysisFile();

    QMaAnalysisFramework* framework_ = nullptr;
    QMaFilterRealisationFile* realisationFile_ = nullptr;
    QMaSpectrumByTimeStep* firstPass_ = nullptr;
    QMaTimeStepBySpectrum* secondPass_ = nullptr;
    QMaSubAnalysis* tree_ = nullptr;
    MdlSndStream* stream_ = nullptr;
    // The ".qma" while it is being written, and its private temporary name.
    OsiStructuredFile analysisFile_;
    OsiDocumentReplacement analysisReplacement_;
    // The first pass's completed pass file, read during the second pass.
    OsiStructuredFile passFileReader_;
    string_ext<char> NullFilterFileName;
    string_ext<char> FilterFileName;
    string_ext<char> AnalysisFileName;
    string_ext<char> SourceFileName;
    string_ext<char> WorkingFolder;
    bool Modified = false;
    bool IsNew = true;
    int32_t LastModifiedTime = 0;
    bool opened_ = false;
    int64_t headerPosition_ = 0;
    bool analysing_ = false;
    // The working folder was made for the run under way: a run that stores
    // nothing removes it again (it is empty then).
    bool madeFolder_ = false;
    bool done_ = false;
    int32_t state_ = BeginFirstPass;
    // A pass could not begin: the run ends without a stored analysis.
    bool failed_ = false;
    bool stored_ = false;
    string_ext<char> failureText_;
    bool sourceRefused_ = false;
    string_ext<char> readFailure_;
    // The source as the running analysis began to read it.
    QMaSourceStamp sourceStamp_;
    // The lock on the analysis file, held by a run from its beginning to
    // its end (see beginAnalysis).
    OsiFileLock analysisLock_;
    // Read by replaceEarlierOwnFilter() alone: the analysis it reads is the
    // one its run has just stored, under its lock, and has no stamp yet.
    bool unstamped_ = false;
    // See removeIntermediateBy(); empty: plain removal.
    IntermediateRemoval intermediateRemoval_;
};
