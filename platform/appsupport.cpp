#include "appsupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Pool {
    std::vector<std::unique_ptr<char[]>> texts;
};

thread_local std::vector<Pool*> pools;

char* keepInPool(const std::string& text)
{
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    char* result = copy.get();
    if (pools.empty()) {
        // Without a pool the text lives as long as the process, like a text
        // autoreleased with no pool in place.
        static thread_local Pool leaked;
        leaked.texts.push_back(std::move(copy));
    } else {
        pools.back()->texts.push_back(std::move(copy));
    }
    return result;
}

std::string settingsRoot(bool localDomain)
{
    if (localDomain) {
        const char* dirs = std::getenv("XDG_CONFIG_DIRS");
        if (dirs && *dirs) {
            std::string first(dirs, std::strcspn(dirs, ":"));
            if (!first.empty() && first[0] == '/')
                return first;
        }
        return "/etc/xdg";
    }
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return config;
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return std::string();
    return std::string(home) + "/.config";
}

// The user's cache folder; empty when neither it nor HOME is set.
std::string cacheRoot()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/')
        return cache;
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return std::string();
    return std::string(home) + "/.cache";
}

// root/subfolder without a trailing '/'.
std::string below(const std::string& root, const char* subfolder)
{
    std::string folder = root;
    if (subfolder && *subfolder) {
        if (folder.back() != '/')
            folder += '/';
        folder += subfolder;
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Makes path and the folders above it; on failure failed is the folder that
// could not be made and the result the errno (0 on success).
int makeFolders(const std::string& path, std::string& failed, mode_t mode)
{
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            failed = prefix;
            return errno;
        }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        failed = path;
        return ENOTDIR;
    }
    return 0;
}

bool makeFolders(const std::string& path, std::string& reason)
{
    std::string failed;
    const int error = makeFolders(path, failed, 0755);
    if (error == 0)
        return true;
    reason = error == ENOTDIR ? failed + " is not a folder" : "Could not create " + failed + ": " + std::strerror(error);
    return false;
}

} // namespace

void* osx_alloc_pool()
{
    auto* pool = new Pool;
    pools.push_back(pool);
    return pool;
}

void osx_free_pool(void* handle)
{
    auto* pool = static_cast<Pool*>(handle);
    if (!pool)
        return;
    // Pools nest: freeing one also frees any left open inside it.
    while (!pools.empty()) {
        Pool* top = pools.back();
        pools.pop_back();
        delete top;
        if (top == pool)
            return;
    }
}

bool osx_get_application_support_path(char** path, const char* subfolder, bool localDomain)
{
    std::string root = settingsRoot(localDomain);
    if (root.empty()) {
        std::printf("%s\n", "The settings folder could not be found: HOME is not set.");
        return false;
    }
    const std::string folder = below(root, subfolder);
    std::string reason;
    if (!makeFolders(folder, reason)) {
        std::printf("%s\n", reason.c_str());
        return false;
    }
    if (path)
        *path = keepInPool(folder + "/");
    return true;
}

bool osx_get_open_folder_path(char** path, int descriptor)
{
    if (descriptor < 0)
        return false;
    // The process's own descriptor entry leads to the folder it holds, not
    // to whatever its name leads to now; it is used only when it does.
    const std::string through = "/proc/self/fd/" + std::to_string(descriptor);
    struct stat held;
    struct stat reached;
    if (::fstat(descriptor, &held) != 0 || !S_ISDIR(held.st_mode) || ::stat(through.c_str(), &reached) != 0
        || reached.st_dev != held.st_dev || reached.st_ino != held.st_ino)
        return false;
    if (path)
        *path = keepInPool(through);
    return true;
}

bool osx_get_cache_path(char** path, const char* subfolder, bool create, char** failed, int* error)
{
    const std::string root = cacheRoot();
    std::string folderFailed;
    int why = ENOENT;
    if (!root.empty()) {
        const std::string folder = below(root, subfolder);
        // What is kept there belongs to the user alone.
        why = create ? makeFolders(folder, folderFailed, 0700) : 0;
        if (why == 0) {
            if (path)
                *path = keepInPool(folder + "/");
            return true;
        }
    }
    if (failed)
        *failed = keepInPool(folderFailed);
    if (error)
        *error = why;
    return false;
}

namespace {

// The value of an XDG_MUSIC_DIR="..." line, "$HOME" expanded; empty when
// the line names no absolute folder.
std::string musicDirValue(const std::string& line, const std::string& home)
{
    const std::string key = "XDG_MUSIC_DIR=";
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
        return std::string();
    std::string value = line.substr(start + key.size());
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
        value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
        value = home.empty() ? std::string() : home + value.substr(5);
    return !value.empty() && value[0] == '/' ? value : std::string();
}

std::string musicFolder()
{
    const char* named = std::getenv("XDG_MUSIC_DIR");
    if (named && named[0] == '/')
        return named;
    const char* home = std::getenv("HOME");
    const std::string root = settingsRoot(false);
    if (root.empty())
        return std::string();
    std::FILE* file = std::fopen((root + "/user-dirs.dirs").c_str(), "r");
    if (!file)
        return std::string();
    std::string folder;
    char line[4096];
    while (std::fgets(line, sizeof line, file)) {
        const std::string value = musicDirValue(line, home ? home : "");
        if (!value.empty())
            folder = value;
    }
    std::fclose(file);
    return folder;
}

} // namespace

bool osx_get_music_path(char** path)
{
    std::string folder = musicFolder();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat st;
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (path)
        *path = keepInPool(folder + "/");
    return true;
}
