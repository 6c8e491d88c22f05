#include "appsupport.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "accounts.h"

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

bool osx_rename_in_folder_no_replace(int folder, const char* from, const char* to)
{
    return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0;
}

bool osx_get_descriptor_path(char** path, int descriptor)
{
    if (descriptor < 0)
        return false;
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return false;
    if (path)
        *path = keepInPool(std::string(target, std::size_t(length)));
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

// Whether c ends an unquoted word: a blank, or ';' before the next command.
bool wordEnd(char c)
{
    return blank(c) || c == ';';
}

// At text[at] == '~' where a tilde prefix may begin (at the start of a
// value or after an unquoted ':'): appends what the shell makes of the
// prefix, the characters up to the next '/' or ':' or the word's end: the
// home folder for "~" alone, an account's home folder for "~name". A prefix
// with a quoted, escaped or expanded character, or one that names no
// account, stands as it is: the '~' is appended alone. False where the home
// folder is needed and not known.
bool expandTilde(const std::string& text, std::size_t& at, const std::string& home, std::string& value)
{
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '/' && text[end] != ':' && !wordEnd(text[end])
           && !std::strchr("\"'\\$`&|<>()", text[end]))
        ++end;
    const bool plain = end >= text.size() || !std::strchr("\"'\\$`", text[end]);
    const std::string name = text.substr(at + 1, end - at - 1);
    std::string folder;
    if (plain && name.empty()) {
        if (home.empty())
            return false;
        folder = home;
    } else if (plain && !OsiHomeOfAccount(name, folder)) {
        folder.clear();
    }
    if (plain && !folder.empty()) {
        value += folder;
        at = end;
    } else {
        value += '~';
        ++at;
    }
    return true;
}

// Reads the value of an assignment from line[at] to its word's end, as the
// shell expands it: unquoted, "double-quoted" (where a backslash escapes
// $ ` " and itself alone) and 'single-quoted' parts, "$HOME" (or "${HOME}")
// outside single quotes read as the home folder, and a tilde prefix at its
// start or after an unquoted ':' (expandTilde). False for what only a shell
// could make of it (other expansions, commands, a line continued on the
// next).
bool readValue(const std::string& line, std::size_t& at, const std::string& home, std::string& value)
{
    bool tildeMayBegin = true;
    while (at < line.size() && !wordEnd(line[at])) {
        const char c = line[at];
        if (c == '~' && tildeMayBegin) {
            tildeMayBegin = false;
            if (!expandTilde(line, at, home, value))
                return false;
            continue;
        }
        tildeMayBegin = c == ':';
        if (c == '\\') {
            if (at + 1 >= line.size())
                return false;
            value += line[at + 1];
            at += 2;
        } else if (c == '\'') {
            const std::size_t close = line.find('\'', at + 1);
            if (close == std::string::npos)
                return false;
            value.append(line, at + 1, close - at - 1);
            at = close + 1;
        } else if (c == '"') {
            ++at;
            for (;;) {
                if (at >= line.size())
                    return false;
                const char d = line[at];
                if (d == '"') {
                    ++at;
                    break;
                }
                if (d == '\\' && at + 1 < line.size() && std::strchr("$`\"\\", line[at + 1])) {
                    value += line[at + 1];
                    at += 2;
                } else if (d == '\\' && at + 1 >= line.size()) {
                    return false;
                } else if (d == '$') {
                    if (!expandHome(line, at, home, value))
                        return false;
                } else if (d == '`') {
                    return false;
                } else {
                    value += d;
                    ++at;
                }
            }
        } else if (c == '$') {
            if (!expandHome(line, at, home, value))
                return false;
        } else if (std::strchr("`&|<>()", c)) {
            return false;
        } else {
            value += c;
            ++at;
        }
    }
    return true;
}

// The length of the variable name at text[at] that ends where followed is
// true of the next character (or at the text's end, with atEnd); 0 when
// none does.
template <typename Followed>
std::size_t nameLength(const std::string& text, std::size_t at, bool atEnd, const Followed& followed)
{
    std::size_t end = at;
    while (end < text.size() && nameCharacter(text[end]))
        ++end;
    if (end == at || (text[at] >= '0' && text[at] <= '9'))
        return 0;
    if (end >= text.size() ? !atEnd : !followed(text[end]))
        return 0;
    return end - at;
}

// What the lines of user-dirs.dirs read so far leave, as the shell the file
// is written for leaves them: the variable that names the folder sought, and
// HOME, which "$HOME" and "~" in the lines after stand for.
struct UserDirs {
    std::string key;
    std::string folder;        // the key's value; empty: unset or empty
    std::string home;          // the environment's until the file sets its own; empty: unset or unknown
    bool folderLost = false;   // a line changed the key in a way this reader does not follow
    bool homeLost = false;     // the same for HOME
};

// Whether line may change the variable name: it holds the name as a word of
// its own, other than after '$' or "${", where it is only read.
bool mayChange(const std::string& line, const std::string& name)
{
    for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        const bool whole =
            (at == 0 || !nameCharacter(line[at - 1])) && (end >= line.size() || !nameCharacter(line[end]));
        const bool read = (at >= 1 && line[at - 1] == '$') || (at >= 2 && line.compare(at - 2, 2, "${") == 0);
        if (whole && !read)
            return true;
    }
    return false;
}

// Reads one line of user-dirs.dirs into dirs as the shell runs it: commands
// separated by ';', each of assignments (NAME=value, read by readValue, each
// seeing the ones before it) and after them "export" with assignments and
// names as its words (expanded before the command runs, with HOME as it was
// then), or "unset" with names alone; a '#' that begins a word begins a
// comment. False, dirs unchanged, for what only a shell could make of it
// (other commands, an empty one, what readValue cannot read).
bool readUserDirsLine(std::string line, UserDirs& dirs)
{
    // A file written on another system may end its lines in CR LF.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    UserDirs next = dirs;
    enum class Words { Assignments, Export, Unset };
    Words words = Words::Assignments;
    bool inCommand = false;
    std::string homeBefore = next.home;
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && blank(line[at]))
            ++at;
        if (at >= line.size() || line[at] == '#')
            break;
        if (line[at] == ';') {
            // The shell stops at an empty command as a syntax error.
            if (!inCommand)
                return false;
            inCommand = false;
            words = Words::Assignments;
            homeBefore = next.home;
            ++at;
            continue;
        }
        const std::size_t assigned = nameLength(line, at, false, [](char c) { return c == '='; });
        const std::size_t named = nameLength(line, at, true, wordEnd);
        if (assigned > 0 && words != Words::Unset) {
            const std::string name = line.substr(at, assigned);
            at += assigned + 1;
            std::string value;
            if (!readValue(line, at, words == Words::Export ? homeBefore : next.home, value))
                return false;
            if (name == next.key)
                next.folder = std::move(value);
            else if (name == "HOME" && !next.homeLost)
                next.home = std::move(value);
        } else if (named > 0 && words != Words::Assignments) {
            const std::string name = line.substr(at, named);
            at += named;
            if (words == Words::Unset && name == next.key)
                next.folder.clear();
            else if (words == Words::Unset && name == "HOME")
                next.home.clear();
        } else if (named > 0 && line.compare(at, named, "export") == 0) {
            words = Words::Export;
            at += named;
        } else if (named > 0 && !inCommand && line.compare(at, named, "unset") == 0) {
            words = Words::Unset;
            at += named;
        } else {
            return false;
        }
        inCommand = true;
    }
    dirs = std::move(next);
    return true;
}

// The folder user-dirs.dirs names by key, read line by line as the shell
// sources it: the value the file leaves key with, where that is an absolute
// folder. A line that may change key (or HOME) in a form this reader does
// not follow leaves no folder (or no home folder) from then on, rather than
// a wrong one; one that changes neither is passed over.
std::string userDirsFolder(std::istream& file, const std::string& key, const char* home)
{
    UserDirs dirs;
    dirs.key = key;
    dirs.home = home ? home : "";
    for (std::string line; std::getline(file, line);) {
        if (readUserDirsLine(line, dirs))
            continue;
        dirs.folderLost = dirs.folderLost || mayChange(line, key);
        if (mayChange(line, "HOME")) {
            dirs.homeLost = true;
            dirs.home.clear();
        }
    }
    return !dirs.folderLost && !dirs.folder.empty() && dirs.folder[0] == '/' ? dirs.folder : std::string();
}

std::string musicFolder()
{
    const char* named = std::getenv("XDG_MUSIC_DIR");
    if (named && named[0] == '/')
        return named;
    const std::string root = settingsRoot(false);
    if (root.empty())
        return std::string();
    std::ifstream file(root + "/user-dirs.dirs");
    return userDirsFolder(file, "XDG_MUSIC_DIR", std::getenv("HOME"));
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
