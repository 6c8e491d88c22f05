#include "qmsworkingfolder.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "cofile.h"
#include "copath.h"
#include "qmafilenames.h"

namespace {

// Longest part of a file's name kept in its own folder's name, in bytes:
// the name stays readable and the folder's name far below the system's limit.
constexpr std::size_t ReadableNameBytes = 96;

bool isFolder(const char* path)
{
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// 64-bit FNV-1a: spreads paths that differ in one character far apart.
uint64_t pathHash(const std::string& text)
{
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// The file's name cut to ReadableNameBytes without splitting a UTF-8
// character.
std::string readableName(const std::string& name)
{
    if (name.size() <= ReadableNameBytes)
        return name;
    std::size_t end = ReadableNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

} // namespace

string_ext<char> QMsWorkingFolder::besideFor(const char* audio)
{
    if (!audio || !*audio)
        return {};
    return QMaConstructFileName(audio, WorkingFolder, SourceFile).c_str();
}

string_ext<char> QMsWorkingFolder::ownFolderFor(const char* path)
{
    if (!path || !*path)
        return {};
    const OsiCachePath cache(CacheSubfolder, false);
    if (cache.path().empty())
        return {};
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error)
        full = path;
    full = full.lexically_normal();
    const std::string name = readableName(full.filename().string());
    char hash[24];
    std::snprintf(hash, sizeof hash, "-%016" PRIx64, pathHash(full.string()));
    return cache.path() + (name + hash).c_str();
}

std::vector<string_ext<char>> QMsWorkingFolder::existingFor(const char* audio)
{
    std::vector<string_ext<char>> folders;
    for (const string_ext<char>& folder : {besideFor(audio), ownFolderFor(audio)}) {
        if (!folder.empty() && isFolder(folder.c_str()))
            folders.push_back(folder);
    }
    return folders;
}

bool QMsWorkingFolder::choose(const char* beside, const char* path)
{
    path_.clear();
    reason_.clear();
    made_ = false;
    own_ = false;
    string_ext<char> whyNotBeside;
    if (beside && *beside && prepare(beside, whyNotBeside)) {
        path_ = beside;
        return true;
    }
    string_ext<char> whyNotOwn;
    const OsiCachePath cache(CacheSubfolder, true);
    const string_ext<char> own = ownFolderFor(path);
    if (cache.path().empty())
        whyNotOwn = cache.reason();
    else if (!own.empty() && prepare(own.c_str(), whyNotOwn)) {
        path_ = own;
        own_ = true;
        return true;
    }
    reason_.sprintf("No folder can take the files made for %s.", path ? path : "");
    for (const string_ext<char>& why : {whyNotBeside, whyNotOwn}) {
        if (!why.empty())
            reason_ += " " + why;
    }
    return false;
}

bool QMsWorkingFolder::prepare(const char* folder, string_ext<char>& why)
{
    made_ = false;
    if (!isFolder(folder)) {
        if (::mkdir(folder, 0700) != 0) {
            why = OsiWriteFailureText(errno, folder);
            return false;
        }
        made_ = true;
    }
    // A folder that exists may still refuse new files (a read-only medium,
    // a folder of another user): one is made to find out.
    std::string probe = std::string(folder) + "/.qmprobe-XXXXXX";
    const int descriptor = ::mkstemp(probe.data());
    if (descriptor == -1) {
        why = OsiWriteFailureText(errno, folder);
        if (made_)
            ::rmdir(folder);
        made_ = false;
        return false;
    }
    ::close(descriptor);
    ::unlink(probe.c_str());
    return true;
}

void QMsWorkingFolder::removeIfMade()
{
    if (!made_ || path_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path_.c_str(), ignored);
    made_ = false;
}
