#include "qmafilterdoc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "copath.h"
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

} // namespace

// ---- QMaDocumentReplacement ----

QMaDocumentReplacement::~QMaDocumentReplacement()
{
    removeTemporary();
}

bool QMaDocumentReplacement::open(OsiStructuredFile& file, const char* target)
{
    if (active())
        discard(file);
    if (!target)
        return false;
    const OsiFilePath parts(target);
    const string_ext<char> leaf = parts.name + parts.extension;
    if (leaf.empty() || leaf == "." || leaf == "..")
        return false;
    // The private folder lies beside the target, so that the final rename
    // stays within one file system.
    string_ext<char> pattern = parts.volume + parts.directory + leaf + ".tmpXXXXXX";
    if (!::mkdtemp(pattern.data()))
        return false;
    target_ = target;
    folder_ = pattern;
    temporary_ = folder_ + "/" + leaf;
    if (!file.open(temporary_.c_str(), true)) {
        removeTemporary();
        return false;
    }
    return true;
}

bool QMaDocumentReplacement::commit(OsiStructuredFile& file, bool complete)
{
    if (!active()) {
        if (file.isOpen())
            file.close(false);
        return false;
    }
    // close answers true only when every write, seek, flush and the close
    // itself succeeded; only then may the document take the target's place.
    const bool closed = file.isOpen() && file.close(complete);
    const bool replaced =
        complete && closed && std::rename(temporary_.c_str(), target_.c_str()) == 0;
    removeTemporary();
    return replaced;
}

void QMaDocumentReplacement::discard(OsiStructuredFile& file)
{
    if (active() && file.isOpen())
        file.close(false);
    removeTemporary();
}

void QMaDocumentReplacement::removeTemporary()
{
    if (folder_.empty())
        return;
    std::remove(temporary_.c_str());
    // Companions named from the document's path (a pass file, a copy made
    // beside it) may lie in the private folder as well.
    if (DIR* folder = ::opendir(folder_.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            const string_ext<char> name(entry->d_name);
            if (name != "." && name != "..")
                std::remove((folder_ + "/" + name).c_str());
        }
        ::closedir(folder);
    }
    ::rmdir(folder_.c_str());
    folder_.clear();
    temporary_.clear();
}

// ---- QMaReferenceFile ----

QMaReferenceFile::QMaReferenceFile(QMaSubAnalysis* tree) : tree_(tree)
{
    if (tree_) {
        tree_->addReference();
        framework_ = frameworkCopy(tree_);
    }
}

QMaReferenceFile::QMaReferenceFile(const QMaReferenceFile&) {}

QMaReferenceFile::~QMaReferenceFile()
{
    if (framework_)
        framework_->removeReference();
    if (tree_)
        tree_->removeReference();
}

bool QMaReferenceFile::write(OsiStructuredFile& file, const char*) const
{
    if (!framework_ || !tree_)
        return false;
    int64_t position = 0;
    if (!file.beginClass(ClassName, ClassVersion, position))
        return false;
    bool ok = framework_->write(file);
    // A reference is read without analysis passes, so it has no use for a
    // plan spectrum file: the plan keeps working on its own.
    ok = tree_->write(file, true, nullptr, true) && ok;
    ok = file.endBlock(position) && ok;
    return ok && file.ok();
}

bool QMaReferenceFile::read(OsiStructuredFile& file, const char*)
{
    QMaAnalysisFile* document = tree_ ? tree_->document() : nullptr;
    if (!framework_ || !tree_ || !document)
        return false;
    int64_t end = 0;
    if (!file.beginClass(ClassName, ClassVersion, end)) {
        file.endBlock(end);
        return false;
    }
    // A refused framework would rebuild the tree for a layout the file does
    // not hold; the document and the tree stay as they are.
    if (!framework_->read(file)) {
        file.endBlock(end);
        return false;
    }
    if (document->analysisFramework() != framework_)
        document->analysisFramework(framework_);
    tree_->initialise(document, framework_, nullptr, nullptr, true, true);
    const bool ok = tree_->read(file, false, nullptr, true);
    file.endBlock(end);
    return ok && file.ok();
}

bool QMaReferenceFile::write(const char* path) const
{
    OsiStructuredFile file(ClassName, DocumentVersion);
    QMaDocumentReplacement replacement;
    if (!framework_ || !tree_ || !replacement.open(file, path))
        return false;
    const bool written = write(file, path);
    return replacement.commit(file, written);
}

bool QMaReferenceFile::read(const char* path)
{
    OsiStructuredFile file(ClassName, DocumentVersion);
    if (!path || !file.open(path, false))
        return false;
    const bool ok = read(file, path);
    file.close();
    return ok;
}

void QMaReferenceFile::dump(OsiFileStream& out, int& indent, const char* label) const
{
    const std::string p = blanks(indent);
    out.printf("%sQMaReferenceFile %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    indent += 2;
    if (framework_)
        framework_->dump(out, indent, "AnalysisFramework");
    if (tree_)
        tree_->dump(out, indent, "SubAnalysis");
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}

// ---- QMaFilterFile ----

QMaFilterFile::QMaFilterFile(QMaSubAnalysis* tree) : tree_(tree)
{
    if (tree_) {
        tree_->addReference();
        if (const QMaAnalysisFile* document = tree_->document())
            SourceFileName = document->sourceFileName();
        framework_ = frameworkCopy(tree_);
    }
}

QMaFilterFile::QMaFilterFile(const QMaFilterFile&) {}

QMaFilterFile::~QMaFilterFile()
{
    if (framework_)
        framework_->removeReference();
    if (tree_)
        tree_->removeReference();
}

const char* QMaFilterFile::folder() const
{
    const QMaAnalysisFile* document = tree_ ? tree_->document() : nullptr;
    return document ? document->workingFolder().c_str() : nullptr;
}

bool QMaFilterFile::write(OsiStructuredFile& file, const char*, bool keepName) const
{
    if (!framework_ || !tree_)
        return false;
    int64_t position = 0;
    if (!file.beginClass(ClassName, ClassVersion, position))
        return false;
    bool ok = file.stream().write(SourceFileName, true);
    ok = framework_->write(file) && ok;
    ok = tree_->write(file, keepName, folder(), true) && ok;
    ok = file.endBlock(position) && ok;
    return ok && file.ok();
}

bool QMaFilterFile::read(OsiStructuredFile& file, const char*, int32_t modifiedTime, bool keepName,
                         const QMaAnalysisFramework* framework)
{
    QMaAnalysisFile* document = tree_ ? tree_->document() : nullptr;
    if (!framework_ || !tree_ || !document)
        return false;
    int64_t end = 0;
    if (!file.beginClass(ClassName, ClassVersion, end)) {
        file.endBlock(end);
        return false;
    }
    string_ext<char> source;
    if (!file.stream().read(source) || !framework_->read(file)) {
        file.endBlock(end);
        return false;
    }
    SourceFileName = source;
    tree_->initialise(document, framework_, nullptr, nullptr, true, false);
    bool result = tree_->read(file, keepName, folder(), true) && file.ok();

    // A filter made for another analysis must fit this one: the same layout,
    // or one whose records can be resampled into it.
    if (framework && !frameworksAgree(framework_, framework, false)) {
        if (result && frameworksAgree(framework_, framework, true)) {
            QMaAnalysisFramework* copy = new QMaAnalysisFramework(*framework);
            result = tree_->convertInner(copy);
            copy->removeReference();
        } else {
            result = false;
        }
    }
    // A filter made for an older state of the audio file is recomputed and
    // fitted to the current analysis; whether it fits decides.
    if (modifiedTime != 0 && result)
        tree_->updateAnalysis(modifiedTime, &result);
    file.endBlock(end);
    return result;
}

bool QMaFilterFile::write(const char* path, bool keepName) const
{
    OsiStructuredFile file(ClassName, DocumentVersion);
    QMaDocumentReplacement replacement;
    if (!framework_ || !tree_ || !replacement.open(file, path))
        return false;
    const bool written = write(file, path, keepName);
    return replacement.commit(file, written);
}

bool QMaFilterFile::read(const char* path, int32_t modifiedTime, bool keepName,
                         const QMaAnalysisFramework* framework)
{
    OsiStructuredFile file(ClassName, DocumentVersion);
    if (!path || !file.open(path, false))
        return false;
    const bool ok = read(file, path, modifiedTime, keepName, framework);
    file.close();
    return ok;
}

void QMaFilterFile::dump(OsiFileStream& out, int& indent, const char* label) const
{
    const std::string p = blanks(indent);
    out.printf("%sQMaFilterFile %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    indent += 2;
    const std::string q = blanks(indent);
    out.printf("%sSourceFileName=%s\n", q.c_str(), SourceFileName.c_str());
    if (framework_)
        framework_->dump(out, indent, "AnalysisFramework");
    if (tree_)
        tree_->dump(out, indent, "SubAnalysis");
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}
