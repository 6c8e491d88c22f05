// The settings profile over a settings file, opened and closed four times as
// the player does at each start: the values of the file's key lines are read
// and written back, and a value of the player's own (a file name in Latin-1)
// is written. Aborts when a debug assertion fires, when a file the profile
// does not save changes, when a saved file changes at a later start, or when
// a value reads otherwise at a later start than at the first.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <wx/debug.h>

#include "guiprofile.h"
#include "qmfuzz.h"

namespace {

using Key = std::pair<std::string, std::string>;  // group, key

const char latin1Name[] = "/music/caf\xE9.wav";

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "settings profile: %s\n", what);
        std::abort();
    }
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The keys the input's lines name, read as a person reads the file (lines at
// CR or LF, "[group]" headers, "key=value"). Keys the player could not use
// (empty, or a path) are left out; a guess the parser reads otherwise just
// reads as missing at every start.
std::vector<Key> keysOf(const std::string& input)
{
    std::vector<Key> keys;
    std::string group;
    size_t start = 0;
    while (start < input.size() && keys.size() < 64) {
        size_t end = input.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = input.size();
        const std::string line = trimmed(input.substr(start, end - start));
        start = end + 1;
        const size_t equals = line.find('=');
        if (line.size() > 1 && line.front() == '[' && line.back() == ']')
            group = line.substr(1, line.size() - 2);
        else if (equals != std::string::npos) {
            const std::string key = trimmed(line.substr(0, equals));
            if (!key.empty() && key.find_first_of("/\\", 0) == std::string::npos &&
                key.find('\0') == std::string::npos && group.find('\0') == std::string::npos)
                keys.emplace_back(group, key);
        }
    }
    return keys;
}

void onAssertion(const wxString&, int, const wxString&, const wxString&, const wxString&)
{
    require(false, "a debug assertion fired");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const wxAssertHandler_t installed = wxSetAssertHandler(onAssertion);
    (void)installed;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string path = qmfuzz::inputFile(data, size, "QuimerDemo.ini");
    if (path.empty())
        return 0;
    const std::vector<Key> keys = keysOf(input);
    std::map<Key, std::pair<bool, std::string>> first;
    std::string firstSaved;
    bool saved = false;
    for (int start = 0; start < 4; ++start) {
        {
            GuiProfile profile(path.c_str(), "");
            for (const Key& key : keys) {
                profile.group(key.first.c_str());
                string_ext<char> text;
                const bool found = profile.readData(key.second.c_str(), text);
                const std::pair<bool, std::string> value(found, std::string(text.c_str(), text.length()));
                if (start == 0)
                    first.emplace(key, value);
                else
                    require(first[key] == value, "a value reads otherwise at a later start");
                if (found)
                    profile.write(text.c_str(), key.second.c_str());
            }
            profile.group("PlayerSettings");
            if (saved) {
                string_ext<char> text;
                require(profile.readData("FuzzAdded", text) && text == latin1Name,
                        "a value written reads otherwise at the next start");
            }
            profile.write(latin1Name, "FuzzAdded");
            saved = profile.save(false);
        }
        const std::string bytes = slurp(path);
        if (!saved)
            require(bytes == input, "a file the profile left changed");
        else if (firstSaved.empty())
            firstSaved = bytes;
        else
            require(bytes == firstSaved, "a saved file changed at a later start");
    }
    return 0;
}
