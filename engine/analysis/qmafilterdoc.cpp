#include "qmafilterdoc.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "coheld.h"
#include "costructuredfile.h"
#include "qmadocument.h"
#include "qmaframework.h"
#include "qmasubanalysis.h"

namespace {

// A copy of the tree's framework, or a default one when it has none.
QMaAnalysisFramework* frameworkCopy(const QMaSubAnalysis* tree)
{
    const QMaAnalysisFramework* framework = tree ? tree->analysisFramework() : nullptr;
    return framework ? new QMaAnalysisFramework(*framework) : new QMaAnalysisFramework();
}

// The framework equality of the analysis classes (or, with convertible, the
// weaker test that records can be resampled from one layout to the other),
// applied to two bare frameworks.
bool frameworksAgree(QMaAnalysisFramework* a, const QMaAnalysisFramework* b, bool convertible)
{
    const QMaCommonFramework first(a);
    const QMaCommonFramework second(const_cast<QMaAnalysisFramework*>(b));
    return convertible ? first.isConvertible(&second) : first.isCompatible(&second);
}

std::string blanks(int indent)
{
    return std::string(std::size_t(std::max(indent, 0)), ' ');
}

// The document className/version at path, replaced atomically only when
// write(file) put the whole content in it. False with errno set to the
// system's reason where one is known (0 otherwise).
template <class Write>
bool replaceDocument(const char* path, const char* className, int version, Write write)
{
    OsiStructuredFile file(className, version);
    OsiDocumentReplacement replacement;
    if (!replacement.open(file, path)) {
        errno = replacement.error();
        return false;
    }
    const bool written = write(file);
    const int writeError = file.writeError();
    if (replacement.commit(file, written))
        return true;
    errno = replacement.error() != 0 ? replacement.error() : writeError;
    return false;
}

// The document className/version at path, read through read(file). False
// for a missing, incomplete or foreign file.
template <class Read>
bool readDocument(const char* path, const char* className, int version, Read read)
{
    OsiStructuredFile file(className, version);
    if (!path || !file.open(path, false))
        return false;
    const bool ok = read(file);
    file.close();
    return ok;
}

// The class record className/version around what write() puts in it; true
// only when all of it, and the record's end, was written.
template <class Write>
bool writeRecord(OsiStructuredFile& file, const char* className, int version, Write write)
{
    int64_t position = 0;
    if (!file.beginClass(className, version, position))
        return false;
    const bool ok = write();
    return file.endBlock(position) && ok && file.ok();
}

// Enters the class record className/version, reads it through read() and
// leaves it in every case. False for another record.
template <class Read>
bool readRecord(OsiStructuredFile& file, const char* className, int version, Read read)
{
    int64_t end = 0;
    const bool ok = file.beginClass(className, version, end) && read();
    file.endBlock(end);
    return ok;
}

} // namespace

// ---- QMaTreeDocument ----

QMaTreeDocument::QMaTreeDocument(QMaSubAnalysis* tree) : tree_(tree)
{
    if (tree_) {
        tree_->addReference();
        framework_ = frameworkCopy(tree_);
    }
}

QMaTreeDocument::~QMaTreeDocument()
{
    if (framework_)
        framework_->removeReference();
    if (tree_)
        tree_->removeReference();
}

QMaAnalysisFile* QMaTreeDocument::readableDocument() const
{
    QMaAnalysisFile* document = tree_ ? tree_->document() : nullptr;
    return framework_ && document ? document : nullptr;
}

void QMaTreeDocument::dumpDocument(OsiFileStream& out, int& indent, const char* className,
                                   const char* label, const char* sourceFileName) const
{
    const std::string p = blanks(indent);
    out.printf("%s%s %s\n", p.c_str(), className, label ? label : "");
    out.printf("%s{\n", p.c_str());
    indent += 2;
    if (sourceFileName) {
        const std::string q = blanks(indent);
        out.printf("%sSourceFileName=%s\n", q.c_str(), sourceFileName);
    }
    if (framework_)
        framework_->dump(out, indent, "AnalysisFramework");
    if (tree_)
        tree_->dump(out, indent, "SubAnalysis");
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}

// ---- QMaReferenceFile ----

QMaReferenceFile::QMaReferenceFile(QMaSubAnalysis* tree) : QMaTreeDocument(tree) {}

QMaReferenceFile::QMaReferenceFile(const QMaReferenceFile&) : QMaTreeDocument() {}

QMaReferenceFile::~QMaReferenceFile() = default;

bool QMaReferenceFile::write(OsiStructuredFile& file, const char*) const
{
    if (!framework_ || !tree_)
        return false;
    return writeRecord(file, ClassName, ClassVersion, [&] {
        const bool ok = framework_->write(file);
        // A reference is read without analysis passes, so it has no use for
        // a plan spectrum file: the plan keeps working on its own.
        return tree_->write(file, true, nullptr, true) && ok;
    });
}

bool QMaReferenceFile::read(OsiStructuredFile& file, const char*)
{
    QMaAnalysisFile* document = readableDocument();
    if (!document)
        return false;
    return readRecord(file, ClassName, ClassVersion,
                      [&] {
                          // A refused framework would rebuild the tree for a
                          // layout the file does not hold; the document and
                          // the tree stay as they are.
                          if (!framework_->read(file))
                              return false;
                          if (document->analysisFramework() != framework_)
                              document->analysisFramework(framework_);
                          tree_->initialise(document, framework_, nullptr, nullptr, true, true);
                          return tree_->read(file, false, nullptr, true);
                      })
           && file.ok();
}

bool QMaReferenceFile::write(const char* path) const
{
    return framework_ && tree_
           && replaceDocument(path, ClassName, DocumentVersion,
                              [&](OsiStructuredFile& file) { return write(file, path); });
}

bool QMaReferenceFile::read(const char* path)
{
    return readDocument(path, ClassName, DocumentVersion,
                        [&](OsiStructuredFile& file) { return read(file, path); });
}

void QMaReferenceFile::dump(OsiFileStream& out, int& indent, const char* label) const
{
    dumpDocument(out, indent, "QMaReferenceFile", label, nullptr);
}

// ---- QMaFilterFile ----

QMaFilterFile::QMaFilterFile(QMaSubAnalysis* tree) : QMaTreeDocument(tree)
{
    if (const QMaAnalysisFile* document = tree_ ? tree_->document() : nullptr)
        SourceFileName = document->sourceFileName();
}

QMaFilterFile::QMaFilterFile(const QMaFilterFile&) : QMaTreeDocument() {}

QMaFilterFile::~QMaFilterFile() = default;

const char* QMaFilterFile::folder() const
{
    const QMaAnalysisFile* document = tree_ ? tree_->document() : nullptr;
    return document ? document->workingFolder().c_str() : nullptr;
}

bool QMaFilterFile::write(OsiStructuredFile& file, const char*, bool keepName) const
{
    if (!framework_ || !tree_)
        return false;
    return writeRecord(file, ClassName, ClassVersion, [&] {
        bool ok = file.stream().write(SourceFileName, true);
        ok = framework_->write(file) && ok;
        return tree_->write(file, keepName, folder(), true) && ok;
    });
}

bool QMaFilterFile::read(OsiStructuredFile& file, const char*, int32_t modifiedTime, bool keepName,
                         const QMaAnalysisFramework* framework)
{
    QMaAnalysisFile* document = readableDocument();
    if (!document)
        return false;
    return readRecord(file, ClassName, ClassVersion, [&] {
        string_ext<char> source;
        if (!file.stream().read(source) || !framework_->read(file))
            return false;
        SourceFileName = source;
        tree_->initialise(document, framework_, nullptr, nullptr, true, false);
        bool result = tree_->read(file, keepName, folder(), true) && file.ok();

        // A filter made for another analysis must fit this one: the same
        // layout, or one whose records can be resampled into it.
        if (framework && !frameworksAgree(framework_, framework, false)) {
            if (result && frameworksAgree(framework_, framework, true)) {
                const OsiHeld<QMaAnalysisFramework> copy(new QMaAnalysisFramework(*framework));
                result = tree_->convertInner(copy.get());
            } else {
                result = false;
            }
        }
        // A filter made for an older state of the audio file is recomputed
        // and fitted to the current analysis; whether it fits decides.
        if (modifiedTime != 0 && result)
            tree_->updateAnalysis(modifiedTime, &result);
        return result;
    });
}

bool QMaFilterFile::write(const char* path, bool keepName) const
{
    return framework_ && tree_
           && replaceDocument(path, ClassName, DocumentVersion, [&](OsiStructuredFile& file) {
                  return write(file, path, keepName);
              });
}

bool QMaFilterFile::read(const char* path, int32_t modifiedTime, bool keepName,
                         const QMaAnalysisFramework* framework)
{
    return readDocument(path, ClassName, DocumentVersion, [&](OsiStructuredFile& file) {
        return read(file, path, modifiedTime, keepName, framework);
    });
}

void QMaFilterFile::dump(OsiFileStream& out, int& indent, const char* label) const
{
    dumpDocument(out, indent, "QMaFilterFile", label, SourceFileName.c_str());
}
