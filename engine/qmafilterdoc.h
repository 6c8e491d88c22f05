// Documents that store a sub-analysis tree in a file of its own: the
// reference file ".qmref" (a detached summary of part of an analysis, opened
// in place of an analysis to compare against) and the filter file ".qmf" /
// ".qmfb" (the whole filter of an analysis with its filter plan); and the
// atomic replacement through which every document of the analysis reaches
// its name.
#pragma once

#include <cstdint>

#include "costring.h"

class OsiFileStream;
class OsiStructuredFile;
class QMaAnalysisFramework;
class QMaSubAnalysis;

// Replaces a document atomically. The document is written into a private
// folder made beside its target, under the target's own file name (so that
// companions named from the document's name, such as its plan spectrum file,
// get their final names); it is completed only when every write succeeded,
// then renamed over the target. Anything else removes the temporary file and
// folder and leaves the target as it was.
class QMaDocumentReplacement {
public:
    QMaDocumentReplacement() = default;
    QMaDocumentReplacement(const QMaDocumentReplacement&) = delete;
    QMaDocumentReplacement& operator=(const QMaDocumentReplacement&) = delete;
    // Discards a document that was opened but not committed.
    ~QMaDocumentReplacement();

    // Opens file (bound to its class and version) for writing at the
    // temporary place of target. False, nothing left behind, when the folder
    // or the file cannot be created; an earlier uncommitted document is
    // discarded first.
    bool open(OsiStructuredFile& file, const char* target);
    // Closes file; with complete, and when every write and the close
    // succeeded, renames it over the target. Answers whether the target was
    // replaced; in every case the temporary folder is removed.
    bool commit(OsiStructuredFile& file, bool complete);
    // Removes the temporary file and folder (file is closed uncompleted).
    void discard(OsiStructuredFile& file);

    bool active() const { return !folder_.empty(); }
    const string_ext<char>& target() const { return target_; }
    const string_ext<char>& temporaryPath() const { return temporary_; }

private:
    void removeTemporary();

    string_ext<char> target_;
    string_ext<char> folder_;
    string_ext<char> temporary_;
};

// Reference file: document class "QMaReferenceFile" version 0 holding the
// class record "QMaReferenceFile" version 1: the framework record, then the
// tree (without a folder; a plan's spectrum file keeps its name, since a
// reference never reads it back). A transient wrapper around a tree that
// belongs to a document.
class QMaReferenceFile {
public:
    static constexpr const char* ClassName = "QMaReferenceFile";
    static constexpr int DocumentVersion = 0;
    static constexpr int ClassVersion = 1;

    // Refers to tree (counted) with a copy of its framework (a default one
    // when it has none); no framework without a tree.
    explicit QMaReferenceFile(QMaSubAnalysis* tree);
    // No framework and no tree.
    QMaReferenceFile(const QMaReferenceFile& other);
    QMaReferenceFile& operator=(const QMaReferenceFile&) = delete;
    virtual ~QMaReferenceFile();

    // The class record; name is not used. False without framework or tree.
    bool write(OsiStructuredFile& file, const char* name) const;
    // Reads the class record: the document of the tree takes the stored
    // framework and the tree is rebuilt for it. False, the tree and document
    // untouched, without framework, tree or document, for another record and
    // for a framework record that is refused.
    bool read(OsiStructuredFile& file, const char* name);
    // The whole document, replaced atomically.
    bool write(const char* path) const;
    // False for a missing, incomplete or foreign file (the tree untouched).
    bool read(const char* path);
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    QMaAnalysisFramework* analysisFramework() const { return framework_; }
    QMaSubAnalysis* tree() const { return tree_; }

private:
    QMaAnalysisFramework* framework_ = nullptr;
    QMaSubAnalysis* tree_ = nullptr;
};

// Filter file: document class "QMaFilterFile" version 0 holding the class
// record "QMaFilterFile" version 1: SourceFileName (counted string), the
// framework record, the tree followed by the root's filter plan record. The
// plan spectrum file travels beside it in the document's working folder.
class QMaFilterFile {
public:
    static constexpr const char* ClassName = "QMaFilterFile";
    static constexpr int DocumentVersion = 0;
    static constexpr int ClassVersion = 1;

    // Refers to tree (counted) with a copy of its framework (a default one
    // when it has none) and its document's SourceFileName.
    explicit QMaFilterFile(QMaSubAnalysis* tree);
    // No framework, no tree, empty name.
    QMaFilterFile(const QMaFilterFile& other);
    QMaFilterFile& operator=(const QMaFilterFile&) = delete;
    virtual ~QMaFilterFile();

    // The class record; name is not used; keepName goes to the plan.
    bool write(OsiStructuredFile& file, const char* name, bool keepName) const;
    // Reads the class record into the tree. With a framework given (the
    // analysis's), the filter must be laid out for it or be convertible to
    // it; with modifiedTime (seconds) not 0 the tree is fitted to the current
    // analysis. False for another record, a refused framework, a filter that
    // does not fit, or a read error.
    bool read(OsiStructuredFile& file, const char* name, int32_t modifiedTime, bool keepName,
              const QMaAnalysisFramework* framework);
    // The whole document, replaced atomically only when the record was
    // written whole.
    bool write(const char* path, bool keepName) const;
    bool read(const char* path, int32_t modifiedTime, bool keepName,
              const QMaAnalysisFramework* framework);
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    const string_ext<char>& sourceFileName() const { return SourceFileName; }
    QMaAnalysisFramework* analysisFramework() const { return framework_; }
    QMaSubAnalysis* tree() const { return tree_; }

private:
    // The working folder of the tree's document (null without one).
    const char* folder() const;

    QMaAnalysisFramework* framework_ = nullptr;
    QMaSubAnalysis* tree_ = nullptr;
    string_ext<char> SourceFileName;
};
