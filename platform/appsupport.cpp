#include "appsupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

} // namespace

std::string osx_user_folder(const char* variable, const char* underHome)
{
    const char* named = std::getenv(variable);
    if (named && named[0] == '/')
        return named;
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return std::string();
    return std::string(home) + "/" + underHome;
}

namespace {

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
    return osx_user_folder("XDG_CONFIG_HOME", ".config");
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
    const std::string root = osx_user_folder("XDG_CACHE_HOME", ".cache");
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

bool osx_get_data_path(char** path, const char* subfolder)
{
    const std::string root = osx_user_folder("XDG_DATA_HOME", ".local/share");
    if (root.empty())
        return false;
    if (path)
        *path = keepInPool(below(root, subfolder) + "/");
    return true;
}

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

bool nameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// At text[at] == '$': appends the home folder for "$HOME" or "${HOME}" and
// moves past it. Any other expansion is one this reader cannot make: false.
bool expandHome(const std::string& text, std::size_t& at, const std::string& home, std::string& value)
{
    std::size_t end;
    if (text.compare(at, 7, "${HOME}") == 0)
        end = at + 7;
    else if (text.compare(at, 5, "$HOME") == 0 && !(at + 5 < text.size() && nameCharacter(text[at + 5])))
        end = at + 5;
    else
        return false;
    if (home.empty())
        return false;
    value += home;
    at = end;
    return true;
}

// The folder an assignment line of user-dirs.dirs gives key, read as the
// shell the file is written for reads it: blanks before the name, the value
// one word of unquoted, "double-quoted" (where \ escapes $ ` " and \ alone)
// and 'single-quoted' parts, "$HOME" (or "${HOME}") outside single quotes
// read as the home folder, then blanks, a comment or ';'. Empty when the
// line assigns no other variable, assigns it no absolute folder, or holds
// what only a shell could make of it (other expansions, commands, a line
// continued on the next).
std::string userDirValue(std::string line, const std::string& key, const std::string& home)
{
    // A file written on another system may end its lines in CR LF.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::size_t at = 0;
    while (at < line.size() && blank(line[at]))
        ++at;
    if (line.compare(at, key.size(), key) != 0 || at + key.size() >= line.size() || line[at + key.size()] != '=')
        return std::string();
    at += key.size() + 1;
    std::string value;
    bool ended = false;
    while (at < line.size() && !ended) {
        const char c = line[at];
        if (blank(c) || c == ';') {
            ended = true;
        } else if (c == '\\') {
            if (at + 1 >= line.size())
                return std::string();
            value += line[at + 1];
            at += 2;
        } else if (c == '\'') {
            const std::size_t close = line.find('\'', at + 1);
            if (close == std::string::npos)
                return std::string();
            value.append(line, at + 1, close - at - 1);
            at = close + 1;
        } else if (c == '"') {
            ++at;
            for (;;) {
                if (at >= line.size())
                    return std::string();
                const char d = line[at];
                if (d == '"') {
                    ++at;
                    break;
                }
                if (d == '\\' && at + 1 < line.size() && std::strchr("$`\"\\", line[at + 1])) {
                    value += line[at + 1];
                    at += 2;
                } else if (d == '\\' && at + 1 >= line.size()) {
                    return std::string();
                } else if (d == '$') {
                    if (!expandHome(line, at, home, value))
                        return std::string();
                } else if (d == '`') {
                    return std::string();
                } else {
                    value += d;
                    ++at;
                }
            }
        } else if (c == '$') {
            if (!expandHome(line, at, home, value))
                return std::string();
        } else if (std::strchr("`&|<>()", c)) {
            return std::string();
        } else {
            value += c;
            ++at;
        }
    }
    // After the word: blanks, then nothing, a comment or the next command.
    while (at < line.size() && blank(line[at]))
        ++at;
    if (at < line.size() && line[at] != '#' && line[at] != ';')
        return std::string();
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
    std::ifstream file(root + "/user-dirs.dirs");
    std::string folder;
    // The last line that names a folder holds, as it does for the shell.
    for (std::string line; std::getline(file, line);) {
        std::string value = userDirValue(line, "XDG_MUSIC_DIR", home ? home : "");
        if (!value.empty())
            folder = std::move(value);
    }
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
