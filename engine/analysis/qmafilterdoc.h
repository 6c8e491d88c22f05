// Documents that store a sub-analysis tree in a file of its own: the
// reference file ".qmref" (a detached summary of part of an analysis, opened
// in place of an analysis to compare against) and the filter file ".qmf" /
// ".qmfb" (the whole filter of an analysis with its filter plan). Both are
// replaced atomically (OsiDocumentReplacement).
#pragma once

#include <cstdint>

#include "costring.h"

class OsiFileStream;
class OsiStructuredFile;
class QMaAnalysisFile;
class QMaAnalysisFramework;
class QMaSubAnalysis;

// What the reference file and the filter file share: a transient wrapper
// around a tree that belongs to a document, referring to the tree (counted)
// with a copy of its framework (a default one when it has none); no
// framework without a tree.
class QMaTreeDocument {
public:
    QMaTreeDocument(const QMaTreeDocument&) = delete;
    QMaTreeDocument& operator=(const QMaTreeDocument&) = delete;
    virtual ~QMaTreeDocument();

    QMaAnalysisFramework* analysisFramework() const { return framework_; }
    QMaSubAnalysis* tree() const { return tree_; }

protected:
    // No framework and no tree.
    QMaTreeDocument() = default;
    explicit QMaTreeDocument(QMaSubAnalysis* tree);

    // The document that a read rebuilds the tree for; null without
    // framework, tree or document.
    QMaAnalysisFile* readableDocument() const;
    // The document's heading (className and label), then, indented, the
    // sourceFileName line (when given) and the framework's and the tree's
    // dumps.
    void dumpDocument(OsiFileStream& out, int& indent, const char* className, const char* label,
                      const char* sourceFileName) const;

    QMaAnalysisFramework* framework_ = nullptr;
    QMaSubAnalysis* tree_ = nullptr;
};

// Reference file: document class "QMaReferenceFile" version 0 holding the
// class record "QMaReferenceFile" version 1: the framework record, then the
// tree (without a folder; a plan's spectrum file keeps its name, since a
// reference never reads it back).
class QMaReferenceFile : public QMaTreeDocument {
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
    ~QMaReferenceFile() override;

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
};

// Filter file: document class "QMaFilterFile" version 0 holding the class
// record "QMaFilterFile" version 1: SourceFileName (counted string), the
// framework record, the tree followed by the root's filter plan record. The
// plan spectrum file travels beside it in the document's working folder.
class QMaFilterFile : public QMaTreeDocument {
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
    ~QMaFilterFile() override;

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

private:
    // The working folder of the tree's document (null without one).
    const char* folder() const;

    string_ext<char> SourceFileName;
};
