#include "qmresources.h"

#include <algorithm>
#include <cctype>
#include <cstring>

// The window icons are C data generated with the pictures.
#include "QMIcon32x32.xpm"
#include "QMIcon64x64.xpm"

const double ImageDPIs[5] = {72, 90, 108, 126, 144};
const int ToolbarSizes[5] = {18, 20, 24, 28, 32};
const int TraceToolbarSize[5] = {10, 12, 15, 17, 20};
const int PreferenceIconSizes[5] = {44, 55, 66, 77, 88};

const char* const OutputFileTypes =
    "16 bit PCM Wave files (*.wav)|*.wav|"
    "24 bit PCM Wave files (*.wav)|*.wav|"
    "32 bit PCM Wave files (*.wav)|*.wav|"
    "IEEE float PCM Wave files (*.wav)|*.wav|"
    "IEEE double PCM Wave files (*.wav)|*.wav|"
    "IMA ADPCM (*.wav)|*.wav|"
    "Microsoft ADPCM (*.wav)|*.wav|"
    "u-law files (*.wav)|*.wav|"
    "A-law files (*.wav)|*.wav|"
    "16 bit PCM AIFF files (*.aif)|*.aif|"
    "24 bit PCM AIFF files (*.aif)|*.aif|"
    "32 bit PCM AIFF files (*.aif)|*.aif|"
    "IEEE float PCM AIFF files (*.aif)|*.aif|"
    "IEEE double PCM AIFF files (*.aif)|*.aif|"
    "Flac files (*.flac,*.fla)|*.flac;*.fla|"
    "Ogg Vorbis files (*.ogg)|*.ogg|"
    "NeXT/Sun files (*.au)|*.au|"
    "DEC files (*.au)|*.au|"
    "Amiga IFF/8SVX files (*.iff,*.svx)|*.iff;*.svx|"
    "Sphere NIST files (*.nist)|*.nist|"
    "Raw PCM Data files (*.raw)|*.raw|"
    "Paris files (*.paf)|*.paf";

const int OutputFileFormats[NumberOfOutputFileFormats] = {
    0x00010002, 0x00010003, 0x00010004, 0x00010006, 0x00010007, 0x00010012,
    0x00010013, 0x00010010, 0x00010011, 0x00020002, 0x00020003, 0x00020004,
    0x00020006, 0x00020007, 0x00170000, 0x00200060, 0x20030000, 0x10030000,
    0x00060000, 0x00070000, 0x00040000, 0x20050000,
};

// The sound-file types both audio lists offer, after their "all types"
// entry: the patterns of that entry and one entry per type.
#define QM_SOUND_PATTERNS \
    "*.wav;*.aif;*.flac;*.fla;*.ogg;*.au;*.iff;*.svx;*.nist;*.paf;*.fap;*.ulaw;*.alaw;*.mp3"
#define QM_SOUND_TYPES \
    "Wave files (*.wav)|*.wav|" \
    "AIFF files (*.aif)|*.aif|" \
    "flac files (*.flac,*.fla)|*.flac;*.fla|" \
    "ogg files (*.ogg)|*.ogg|" \
    "NeXT/Sun files (*.au)|*.au|" \
    "Amiga IFF/8SVX files (*.iff,*.svx)|*.iff;*.svx|" \
    "Sphere NIST files (*.nist)|*.nist|" \
    "Raw PCM Data files (*.raw)|*.raw|" \
    "Paris files (*.paf,*.fap)|*.paf;*.fap|" \
    "u-law files (*.ulaw)|*.ulaw|" \
    "A-law files (*.alaw)|*.alaw|" \
    "mp3 files (*.mp3)|*.mp3|" \
    "All files (*.*)|*.*"

const char* const RefSessionFileTypes =
    "Audio files (all types)|*.qmref;" QM_SOUND_PATTERNS "|"
    "Reference files (*.qmref)|*.qmref|" QM_SOUND_TYPES;

const char* const FilterFileTypes =
    "Filter files(*.qmf)|*.qmf|Filter realisation files(*.qmfr)|*.qmfr|All Files(*.*)|*.*";

const char* const FilterRealisationFileTypes =
    "Filter realisation files(*.qmfr)|*.qmfr|All Files(*.*)|*.*";

const char* const SessionFileTypes = "Audio files (all types)|" QM_SOUND_PATTERNS "|" QM_SOUND_TYPES;

const char* const ReferenceFileTypes = "Reference files (*.qmref)|*.qmref|All files (*.*)|*.*";
const char* const TipsFileTypes = "Equalization tip files(*.etp)|*.etp|All Files(*.*)|*.*";
const char* const CsvFileTypes = "csv files(*.csv)|*.csv|All Files(*.*)|*.*";

namespace {

struct CommandText {
    int id;
    const char* text;
};

// The player's commands. Ids of the editing window's commands have no
// command in the player and no text here.
constexpr CommandText HelpTexts[] = {
    {90, "Open an audio file and filter for playback"},
    {91, "Close the file"},
    {102, "Render processed audio file to a new file"},
    {400, "Stop audio playback"},
    {401, "Start audio playback"},
    {402, "Toggle the filter in and out of playback"},
    {403, "Render the processed audio source to file"},
    {409, "Toggle playback on and off"},
    {415, "Toggle Quimer air in and out of playback"},
    {416, "Toggle dynamics processing in and out of playback"},
    {1000, "Open help contents page"},
    {5014, "Show the Quimer about dialog"},
    {5022, "Change Quimer preferences"},
};

constexpr CommandText ToolTexts[] = {
    {90, "Open audio file and filter"},
    {91, "Close audio file"},
    {400, "Stop playback"},
    {401, "Start playback"},
    {402, "Toggle filter"},
    {403, "Render processed track"},
    {415, "Toggle Quimer air"},
    {416, "Toggle dynamics"},
    {10023, "Edit plot focus"},
    {10024, "Limiter activity"},
    {10025, "Select spectrum component"},
    {10029, "Filter updating indicator"},
};

template <std::size_t N>
const char* lookUp(const CommandText (&table)[N], int id)
{
    for (const CommandText& entry : table)
        if (entry.id == id)
            return entry.text;
    return "";
}

constexpr int MajorMask = 0x0FFF0000;
constexpr int SubtypeMask = 0x0000FFFF;

// Entries without a subtype match any subtype of their major format.
bool hasNoSubtype(int index)
{
    return index == 14 || (index >= 16 && index <= 21);
}

}  // namespace

const char* QMaHelpText(int id) { return lookUp(HelpTexts, id); }
const char* QMaToolHelpText(int id) { return lookUp(ToolTexts, id); }

int defaultFormat(int sourceFormat, int& index)
{
    // From the highest index down, so an AU source gets the little-endian
    // entry 17 before the big-endian 16.
    for (int i = NumberOfOutputFileFormats - 1; i >= 0; --i) {
        int code = OutputFileFormats[i];
        if ((code & MajorMask) != (sourceFormat & MajorMask))
            continue;
        if (hasNoSubtype(i) || (code & SubtypeMask) == (sourceFormat & SubtypeMask)) {
            index = i;
            return code;
        }
    }
    index = DefaultOutputFormatIndex;
    return OutputFileFormats[DefaultOutputFormatIndex];
}

std::vector<std::string> outputTypeExtensions(int type)
{
    // The type's pattern is the second text of its pair: "*.flac;*.fla".
    std::vector<std::string> extensions;
    if (type < 0 || type >= NumberOfOutputFileFormats)
        return extensions;
    const std::string types = OutputFileTypes;
    size_t start = 0;
    for (int field = 0; field < 2 * type + 1 && start != std::string::npos; ++field) {
        start = types.find('|', start);
        start = start == std::string::npos ? start : start + 1;
    }
    if (start == std::string::npos)
        return extensions;
    const std::string pattern = types.substr(start, types.find('|', start) - start);
    for (size_t at = 0; at < pattern.size();) {
        const size_t end = std::min(pattern.find(';', at), pattern.size());
        const std::string one = pattern.substr(at, end - at);
        if (one.rfind("*.", 0) == 0)
            extensions.push_back(one.substr(2));
        at = end + 1;
    }
    return extensions;
}

namespace {

// The lower-cased extension of a path's file name, without the dot; empty
// when the name has none (a leading dot starts a name, not an extension).
std::string lowerExtension(const std::string& path)
{
    const size_t name = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name)
        return "";
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// The file name of a path: what follows its last '/'.
std::string fileNameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool typeHasExtension(int type, const std::string& extension)
{
    const std::vector<std::string> extensions = outputTypeExtensions(type);
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// The offered type that an extension names: the one with the subtype of
// `like` when there is one, else the first; -1 for an extension no type has.
int typeOfExtension(const std::string& extension, int like)
{
    int first = -1;
    for (int i = 0; i < NumberOfOutputFileFormats; ++i) {
        if (!typeHasExtension(i, extension))
            continue;
        if ((OutputFileFormats[i] & SubtypeMask) == (OutputFileFormats[like] & SubtypeMask))
            return i;
        if (first < 0)
            first = i;
    }
    return first;
}

} // namespace

QMOutputTarget matchOutputNameAndType(const char* path, int chosenType, const char* proposedPath)
{
    const int chosen = std::clamp(chosenType, 0, NumberOfOutputFileFormats - 1);
    const std::string name = path ? path : "";
    const std::string extension = lowerExtension(name);
    // No file name (nothing proposed yet, or a folder alone): nothing to
    // give an extension to.
    const bool unnamed = name.empty() || name.back() == '/';
    if (unnamed || (!extension.empty() && typeHasExtension(chosen, extension)))
        return {name.c_str(), chosen};
    const int named = extension.empty() ? -1 : typeOfExtension(extension, chosen);
    // A name other than the proposed one was typed by the user: it is the
    // file that is written, whatever its extension shares with the proposal.
    const bool typed = fileNameOf(name) != fileNameOf(proposedPath ? proposedPath : "");
    if (named >= 0 && typed)
        return {name.c_str(), named};
    // The name follows the type chosen in the list.
    const std::string stem = named >= 0 ? name.substr(0, name.size() - extension.size() - 1) : name;
    return {(stem + "." + outputTypeExtensions(chosen).front()).c_str(), chosen};
}

void packNames(string_ext<char>& packed, const char* first, const char* second)
{
    packed = first;
    packed += '?';
    if (second)
        packed += second;
}

void unpackNames(const string_ext<char>& packed, string_ext<char>& first, string_ext<char>& second)
{
    std::size_t separator = packed.find('?');
    if (separator == std::string::npos) {
        first = packed;
        second.clear();
        return;
    }
    first = packed.substr(0, separator);
    second = packed.substr(separator + 1);
}

const char* copyrightTitle_1() { return "Quimer 3.7 Player"; }
const char* copyrightTitle_2() { return "For Linux on x86-64"; }
const char* copyrightVersion() { return "Version 3.7 revision 1"; }
const char* copyrightNotice_1() { return "\u00a9 2026 the Quimer developers"; }
const char* copyrightNotice_2() { return "All rights reserved."; }
const char* copyrightNotice_3() { return "Sound files are read and written through libsndfile"; }
