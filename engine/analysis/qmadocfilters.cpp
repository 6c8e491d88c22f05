// The analysis document's filter operations: opening, creating, saving and
// restoring filters, the realisation file, and the filtered spectra derived
// from the document (reference export and loudness match).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "coheld.h"
#include "cofilelock.h"
#include "copath.h"
#include "qmaaverage.h"
#include "qmadocument.h"
#include "qmafilterdoc.h"
#include "qmaplanfile.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"

namespace {

bool fileExists(const char* path)
{
    struct stat status {};
    return path && ::stat(path, &status) == 0;
}

// The file name of path as the file system sees it (':' and '~' included),
// as the names of a filter's companions are made from it.
string_ext<char> leafOf(const char* path)
{
    const OsiFilePath parts = OsiSplitLastName(path);
    return parts.name + parts.extension;
}

// One companion of the temporary filter taking the place of the current
// filter's: staged as a whole copy first, then swapped in by renames, with
// the file it replaces kept aside until the restore is certain.
struct CompanionSwap {
    string_ext<char> source;
    string_ext<char> target;
    string_ext<char> staged;
    string_ext<char> backup;
    bool copy = false;        // the source exists and is another file than the target
    bool hadTarget = false;
    bool swapped = false;

    void undo()
    {
        if (!swapped)
            return;
        if (hadTarget)
            std::rename(backup.c_str(), target.c_str());
        else
            std::remove(target.c_str());
        swapped = false;
    }
};

} // namespace

// ---- names and helpers ----

string_ext<char> QMaAnalysisFile::nullFilterName() const
{
    return QMaConstructFileName(SourceFileName.c_str(), NullFilterFile, SourceFile,
                                WorkingFolder.c_str())
        .c_str();
}

string_ext<char> QMaAnalysisFile::companionName(const char* filterFile, QMaFileNameType type) const
{
    return QMaConstructFileName(filterFile, type, FilterFile, WorkingFolder.c_str()).c_str();
}

bool QMaAnalysisFile::readFilter(const char* path)
{
    return tree_ && QMaFilterFile(tree_).read(path, LastModifiedTime, false, framework_);
}

void QMaAnalysisFile::flatFilter()
{
    OsiReleaseCounted(tree_);
    tree_ = new QMaSubAnalysis(this, framework_, false);
}

// ---- filter files ----

bool QMaAnalysisFile::openFilter(const char* path)
{
    // A document opened from a reference has no passes and so no filter: its
    // null filter would be named beside the reference file.
    if (!framework_ || !tree_ || !opened_ || !isPlayable())
        return false;
    const string_ext<char> name(path);
    bool result = false;
    if (name.empty()) {
        newFilter();
    } else if (!readFilter(name.c_str())) {
        newFilter();
    } else {
        FilterFileName = name;
        IsNew = false;
        createFilterRealisationFile();
        Modified = false;
        result = true;
    }
    synchroniseOuterGain();
    return result;
}

bool QMaAnalysisFile::newFilter()
{
    if (!framework_ || !tree_ || !opened_ || !isPlayable())
        return false;
    const string_ext<char> ownFilter = NullFilterFileName;
    if (!readFilter(ownFilter.c_str())) {
        flatFilter();
        saveFilter(ownFilter.c_str());
    }
    // The null filter becomes the current filter before it is realised, so
    // that the realisation file is the one that belongs to it.
    const string_ext<char> nullName = nullFilterName();
    const bool saved = saveFilter(nullName.c_str());
    FilterFileName = nullName;
    createFilterRealisationFile();
    Modified = !saved;
    IsNew = true;
    return saved;
}

void QMaAnalysisFile::closeFilter()
{
    FilterFileName.clear();
    newFilter();
}

bool QMaAnalysisFile::saveFilter(const char* path)
{
    errno = 0;
    if (!path || !tree_)
        return false;
    // path may be FilterFileName's own text.
    const string_ext<char> target(path);
    if (!QMaFilterFile(tree_).write(target.c_str(), false))
        return false;
    FilterFileName = target;
    Modified = false;
    IsNew = false;
    return true;
}

bool QMaAnalysisFile::saveFilter()
{
    if (FilterFileName.empty())
        return false;
    return saveFilter(FilterFileName.c_str());
}

bool QMaAnalysisFile::createTemporaryFilterFileName(string_ext<char>& name) const
{
    const OsiTemporaryFileName temporary(FilterFileName.c_str(), name);
    return temporary.found();
}

bool QMaAnalysisFile::saveTemporaryFilter(string_ext<char>& name) const
{
    if (!tree_ || !createTemporaryFilterFileName(name))
        return false;
    if (QMaFilterFile(tree_).write(name.c_str(), true))
        return true;
    // The name was reserved by an empty file, which nobody else will remove.
    std::remove(name.c_str());
    return false;
}

bool QMaAnalysisFile::restoreFromTemporaryFilter(const char* path)
{
    if (!path || !tree_)
        return false;
    const string_ext<char> temporary(path);
    const string_ext<char> current = FilterFileName.empty() ? NullFilterFileName : FilterFileName;
    if (current.empty() || WorkingFolder.empty())
        return false;
    CompanionSwap swaps[2];
    const QMaFileNameType companions[2] = {FilterPlanSpectrumFile, FilterRealisationFile};
    for (int i = 0; i < 2; ++i) {
        swaps[i].source = companionName(temporary.c_str(), companions[i]);
        swaps[i].target = companionName(current.c_str(), companions[i]);
    }

    // Other processes read the realisation file under its lock.
    OsiFileLock lock;
    if (!lock.lock(swaps[1].target.c_str(), QMaFilterRealisationFile::LockSleepMs,
                   QMaFilterRealisationFile::LockTries))
        return false;
    {
        // Nothing is replaced for a temporary filter that is not a complete
        // filter document.
        OsiStructuredFile probe(QMaFilterFile::ClassName, QMaFilterFile::DocumentVersion);
        if (!probe.open(temporary.c_str(), false))
            return false;
    }
    // Staged copies, set-aside files and the copy of the filter that is read
    // under the current filter's name lie in a private folder beside them.
    // The folder is a temporary of the realisation file, whose lock is held
    // while it lives: a writer killed meanwhile leaves nothing that the next
    // holder of that lock keeps.
    OsiWriterTemporary folder;
    if (!folder.createFolder(swaps[1].target.c_str()))
        return false;
    const string_ext<char> filterCopy = folder.path() + "/" + leafOf(current.c_str());
    auto cleanUp = [&folder]() { folder.remove(); };

    bool ok = true;
    for (CompanionSwap& swap : swaps) {
        swap.copy = fileExists(swap.source.c_str())
                    && !OsiSameFile(swap.source.c_str(), swap.target.c_str());
        swap.staged = folder.path() + "/" + leafOf(swap.target.c_str());
        swap.backup = OsiFittedPath((swap.staged + ".old").c_str());
        if (ok && swap.copy)
            ok = OsiFileCopy(swap.source.c_str(), swap.staged.c_str()).succeeded();
    }
    ok = ok && OsiFileCopy(temporary.c_str(), filterCopy.c_str()).succeeded();
    for (CompanionSwap& swap : swaps) {
        if (!ok || !swap.copy)
            continue;
        swap.hadTarget = fileExists(swap.target.c_str());
        if (swap.hadTarget && std::rename(swap.target.c_str(), swap.backup.c_str()) != 0) {
            ok = false;
        } else if (std::rename(swap.staged.c_str(), swap.target.c_str()) != 0) {
            if (swap.hadTarget)
                std::rename(swap.backup.c_str(), swap.target.c_str());
            ok = false;
        } else {
            swap.swapped = true;
        }
    }

    // The filter is read under the current filter's name, so that its plan
    // spectrum file is the current filter's companion just put in place. The
    // realisation file is detached meanwhile: it describes the file that was
    // replaced, and is made afresh once the tree is read.
    QMaFilterRealisationFile* previous = realisationFile_;
    realisationFile_ = nullptr;
    // A temporary filter comes from another process: one laid out for
    // another analysis is converted to this one, or refused.
    ok = ok && QMaFilterFile(tree_).read(filterCopy.c_str(), 0, false, framework_);
    if (!ok) {
        for (CompanionSwap& swap : swaps)
            swap.undo();
        realisationFile_ = previous;
        cleanUp();
        return false;
    }
    OsiReleaseCounted(previous);
    cleanUp();
    lock.unlock();

    if (!OsiSameFile(temporary.c_str(), current.c_str()))
        std::remove(temporary.c_str());
    for (CompanionSwap& swap : swaps) {
        if (swap.copy)
            std::remove(swap.source.c_str());
    }
    createFilterRealisationFile();
    return true;
}

// ---- realisation ----

void QMaAnalysisFile::createFilterRealisationFile()
{
    if (!tree_)
        return;
    string_ext<char> name;
    if (FilterFileName.empty()) {
        const string_ext<char> base = nullFilterName();
        name = QMaConstructFileName(base.c_str(), FilterRealisationFile, FilterFile).c_str();
    } else {
        name = companionName(FilterFileName.c_str(), FilterRealisationFile);
    }
    OsiReleaseCounted(realisationFile_);
    realisationFile_ = new QMaFilterRealisationFile(name.c_str());
    synchronise();
}

// ---- filtered spectra ----

QMaSubAnalysis* QMaAnalysisFile::createFilteredSpectrum(const QMaAnalysisFile* document, int step,
                                                        bool withoutOuterGain) const
{
    if (!document || !document->tree_)
        return nullptr;
    document->synchroniseOuterGain();
    if (!document->firstPass_ || !document->secondPass_) {
        document->tree_->addReference();
        return document->tree_;
    }
    const QMaSubAnalysis* node = document->findSubAnalysis(step < 0 ? -1 : step, true);
    if (!node || !node->document())
        return nullptr;
    auto* result = new QMaSubAnalysis(node->document(), node->analysisFramework(), true);
    if (const QMaTimeSelection* selection = node->timeSelection()) {
        const QMaTimeSegment segment{selection->beginTimeLimit(), selection->endTimeLimit()};
        result->calculateFilteredSpectrums(document->firstPass_, document->realisationFile_,
                                           segment, withoutOuterGain);
    }
    return result;
}

double QMaAnalysisFile::loudnessMatchGain(double first, double second, int step, int otherStep,
                                          QMaAnalysisFile* other) const
{
    const OsiHeld<QMaSubAnalysis> theirs(createFilteredSpectrum(other, otherStep, false));
    if (!theirs)
        return 0.0;
    const OsiHeld<QMaSubAnalysis> ours(createFilteredSpectrum(this, step, true));
    if (!ours || !ours->averageSpectrum() || !theirs->averageSpectrum())
        return 0.0;
    return ours->averageSpectrum()->loudnessMatchGain(theirs->averageSpectrum(), first, second);
}

bool QMaAnalysisFile::exportAsReference(const char* path, int step) const
{
    const QMaSubAnalysis* node = findSubAnalysis(step < 0 ? -1 : step, true);
    if (!path || !realisationFile_ || !node || !tree_ || !tree_->document())
        return false;
    const OsiHeld<QMaSubAnalysis> exported(
        new QMaSubAnalysis(tree_->document(), tree_->analysisFramework(), true));
    synchroniseOuterGain();
    bool result = false;
    if (const QMaTimeSelection* selection = node->timeSelection()) {
        const QMaTimeSegment segment{selection->beginTimeLimit(), selection->endTimeLimit()};
        exported->calculateFilteredSpectrums(firstPass_, realisationFile_, segment, false);
        result = QMaReferenceFile(exported.get()).write(path);
    }
    return result;
}
