#include "qmasourcestamp.h"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

#include "cofile.h"
#include "copath.h"
#include "costructuredfile.h"

namespace {

// The path as an absolute, normal text, so that two spellings of one path
// compare equal.
string_ext<char> normalPath(const char* path)
{
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error)
        full = path;
    return full.lexically_normal().c_str();
}

bool fileNow(const char* path, QMaSourceStamp::File& file)
{
    file = {};
    struct stat status {};
    if (!path || !*path || ::stat(path, &status) != 0)
        return false;
    const OsiFileStamp stamp(status);
    file.device = stamp.device;
    file.inode = stamp.inode;
    file.size = stamp.size;
    file.modified = stamp.modified;
    return true;
}

bool writeFile(OsiFileStream& out, const QMaSourceStamp::File& file)
{
    const int64_t fields[] = {file.device, file.inode, file.size, file.modified};
    return out.write(fields, OsiFileStream::LongLong, 4);
}

bool readFile(OsiFileStream& in, QMaSourceStamp::File& file)
{
    int64_t fields[4] = {};
    if (!in.read(fields, OsiFileStream::LongLong, 4))
        return false;
    file = {fields[0], fields[1], fields[2], fields[3]};
    return true;
}

} // namespace

bool QMaSourceStamp::File::operator==(const File& other) const
{
    return device == other.device && inode == other.inode && size == other.size && modified == other.modified;
}

string_ext<char> QMaSourceStamp::besideMade(const char* made)
{
    if (!made || !*made)
        return {};
    return string_ext<char>(made) + Extension;
}

bool QMaSourceStamp::takeSource(const char* source)
{
    sourcePath_.clear();
    if (!fileNow(source, source_))
        return false;
    sourcePath_ = normalPath(source);
    return true;
}

bool QMaSourceStamp::takeMade(const char* made)
{
    hasMade_ = fileNow(made, made_);
    return hasMade_;
}

bool QMaSourceStamp::write(const char* path)
{
    failureText_.clear();
    if (!hasSource() || !hasMade_ || !path || !*path) {
        failureText_.sprintf("The stamp %s could not be written: the files it is for cannot be found.",
                             path ? path : "");
        return false;
    }
    OsiStructuredFile file(ClassName, ClassVersion);
    OsiDocumentReplacement replacement;
    if (!replacement.open(file, path)) {
        failureText_ = replacement.failureText();
        return false;
    }
    int64_t position = 0;
    bool written = file.beginClass(ClassName, ClassVersion, position);
    if (written) {
        OsiFileStream& out = file.stream();
        written = out.write(sourcePath_, true) && writeFile(out, source_) && writeFile(out, made_);
        written = file.endBlock(position) && written && file.ok();
    }
    if (!written && file.writeError() != 0)
        failureText_ = OsiWriteFailureText(file.writeError(), path);
    if (!replacement.commit(file, written)) {
        if (failureText_.empty())
            failureText_ = replacement.failureText();
        return false;
    }
    return true;
}

bool QMaSourceStamp::read(const char* path)
{
    *this = QMaSourceStamp();
    OsiStructuredFile file(ClassName, ClassVersion);
    if (!path || !*path || !file.open(path, false))
        return false;
    int64_t end = 0;
    OsiFileStream& in = file.stream();
    string_ext<char> source;
    File sourceFile;
    File madeFile;
    bool ok = file.beginClass(ClassName, ClassVersion, end) && in.read(source) && readFile(in, sourceFile)
              && readFile(in, madeFile);
    file.endBlock(end);
    ok = ok && !in.error() && !source.empty();
    file.close();
    if (!ok)
        return false;
    sourcePath_ = source;
    source_ = sourceFile;
    made_ = madeFile;
    hasMade_ = true;
    return true;
}

bool QMaSourceStamp::holdsFor(const char* source, const char* made) const
{
    if (!hasSource() || !hasMade_ || !source || !made)
        return false;
    File sourceNow;
    File madeNow;
    return fileNow(source, sourceNow) && fileNow(made, madeNow) && sourcePath_ == normalPath(source)
           && sourceNow == source_ && madeNow == made_;
}

bool QMaSourceStamp::current(const char* path, const char* source, const char* made)
{
    QMaSourceStamp stamp;
    return stamp.read(path) && stamp.holdsFor(source, made);
}
