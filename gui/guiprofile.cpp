#include "guiprofile.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/strconv.h>

#include "cofile.h"
#include "cofilelock.h"
#include "copath.h"
#include "guiutf8.h"

namespace {

const char utf8Mark[] = "\xEF\xBB\xBF";

// The whole file, or false when it exists but cannot be read.
bool readWholeFile(const char* path, std::vector<char>& bytes)
{
    FILE* f = std::fopen(path, "rbe");
    if (!f)
        return false;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Writes the bytes to a fresh name beside path, makes them durable and
// renames them over path, then syncs the folder: path holds either the old or
// the new contents whatever happens in between, a power loss included. The
// new file keeps the old one's permission bits. A path that is a symbolic
// link (as dotfile managers keep settings) is written through: the link's
// target is replaced and the link stays.
bool replaceFile(const char* path, const char* data, size_t size)
{
    const string_ext<char> target = OsiLinkTarget(path);
    // A writer's temporary: named with this process's id and locked, so one
    // left by a killed program goes with the next save in the folder.
    OsiWriterTemporary temporary;
    if (!temporary.createFile(target.c_str()))
        return false;
    struct stat old;
    const int fd = temporary.descriptor();
    bool ok = ::stat(target.c_str(), &old) != 0 || ::fchmod(fd, old.st_mode & 07777) == 0;
    ok = ok && OsiWriteAll(fd, data, size, target.c_str()) && OsiSyncDescriptor(fd, target.c_str());
    ok = ok && OsiRenameFile(temporary.path().c_str(), target.c_str());
    if (ok) {
        temporary.keep();
        OsiSyncPath(OsiFolderOf(target.c_str()).c_str());
    }
    return ok;
}

// Texts to and from the configuration: every byte of a key or value is
// kept, whether or not it is UTF-8 (a Linux file name in Latin-1).
const GuiByteKeepingUTF8 keptBytes;

wxString toConfig(const char* text) { return wxString(text ? text : "", keptBytes); }

string_ext<char> fromConfig(const wxString& text)
{
    const wxCharBuffer bytes = text.mb_str(keptBytes);
    return string_ext<char>(bytes.data(), bytes.length());
}

// Whether bytes without a byte-order mark are UTF-8: valid UTF-8, or stray
// bytes beside at least one multi-byte UTF-8 sequence (a UTF-8 file in which
// one value is in another encoding). High bytes that never form a sequence
// are a Latin-1 file.
bool isUTF8(const std::vector<char>& bytes)
{
    bool stray = false;
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = GuiByteKeepingUTF8::sequenceLength(bytes.data() + at, bytes.size() - at);
        if (length > 1)
            return true;
        stray = stray || length == 0;
        at += length > 0 ? length : 1;
    }
    return !stray;
}

// Decodes the file's bytes into text. A byte-order mark selects UTF-8,
// UTF-16 or UTF-32 in either byte order; without one the text is UTF-8, or
// Latin-1 where the bytes hold no UTF-8 at all. UTF-8 keeps its stray bytes.
// A UTF-16 mark that the rest of the file contradicts is not believed: text
// in UTF-16 that holds a line break, an '=' or a '[' (as settings with any
// content do) has a zero byte, so a rest without one is read as if it had no
// mark. False (text empty) when the bytes are not valid in the UTF-16 or
// UTF-32 encoding found.
bool decodeSettings(const std::vector<char>& bytes, wxString& text)
{
    struct Mark {
        const char* bytes;
        size_t size;
        const wxMBConv& conversion;
        bool wide; // UTF-16 or UTF-32: its units are checked to be characters
    };
    static const wxMBConvUTF32LE utf32le;
    static const wxMBConvUTF32BE utf32be;
    static const wxMBConvUTF16LE utf16le;
    static const wxMBConvUTF16BE utf16be;
    // UTF-32LE's mark begins with UTF-16LE's, so it is looked for first.
    const Mark marks[] = {{"\xFF\xFE\0\0", 4, utf32le, true},
                          {"\0\0\xFE\xFF", 4, utf32be, true},
                          {utf8Mark, 3, keptBytes, false},
                          {"\xFF\xFE", 2, utf16le, true},
                          {"\xFE\xFF", 2, utf16be, true}};
    // Converted in one piece so that a NUL at the end stays in the text.
    const auto decode = [&text](const wxMBConv& conversion, const char* data, size_t size, bool wide) {
        text.clear();
        const size_t length = size > 0 ? conversion.ToWChar(nullptr, 0, data, size) : 0;
        if (length == wxCONV_FAILED)
            return false;
        if (length == 0)
            return true;
        std::vector<wchar_t> characters(length);
        if (conversion.ToWChar(characters.data(), length, data, size) == wxCONV_FAILED)
            return false;
        // A surrogate unit is no character (from UTF-8 one stands for a kept
        // byte, which a UTF-16 or UTF-32 file cannot hold): it becomes a NUL,
        // so that its line is refused as one holding a NUL is.
        if (wide)
            std::replace_if(characters.begin(), characters.end(),
                            [](wchar_t c) { return c >= 0xD800 && c <= 0xDFFF; }, wchar_t(0));
        text = wxString(characters.data(), length);
        return true;
    };
    size_t start = 0;
    for (const Mark& mark : marks) {
        if (bytes.size() < mark.size || std::memcmp(bytes.data(), mark.bytes, mark.size) != 0)
            continue;
        const char* rest = bytes.data() + mark.size;
        const size_t restSize = bytes.size() - mark.size;
        const bool contradicted =
            mark.size == 2 && restSize > 0 && std::memchr(rest, 0, restSize) == nullptr;
        if (!contradicted)
            return decode(mark.conversion, rest, restSize, mark.wide);
        start = mark.size;
        break;
    }
    const std::vector<char> unmarked(bytes.begin() + std::ptrdiff_t(start), bytes.end());
    return decode(isUTF8(unmarked) ? static_cast<const wxMBConv&>(keptBytes) : wxConvISO8859_1,
                  unmarked.data(), unmarked.size(), false);
}

// The group a section header line opens, as the settings parser finds it: the
// text from '[' to the first ']' not escaped by a backslash, without its
// escapes, as a path from the root with empty, "." and ".." parts resolved,
// in lower case since groups are found whatever their case. False when the
// line is not a header.
bool headerGroup(const wxString& line, wxString& group)
{
    size_t start = 0;
    while (start < line.length() && wxIsspace(line[start]))
        ++start;
    if (start == line.length() || line[start] != wxT('['))
        return false;
    wxString name;
    for (size_t at = start + 1;; ++at) {
        if (at == line.length())
            return false;
        if (line[at] == wxT(']'))
            break;
        if (line[at] == wxT('\\') && ++at == line.length())
            return false;
        name += line[at];
    }
    wxArrayString parts;
    wxSplitPath(parts, wxT("/") + name);
    group.clear();
    for (const wxString& part : parts)
        group += wxT("/") + part;
    group.MakeLower();
    return true;
}

// The lines of the text, split where the settings parser splits them (at a
// CR, an LF or both), empty lines left out as the parser leaves them out.
std::vector<wxString> settingsLines(const wxString& text)
{
    std::vector<wxString> lines;
    size_t start = 0;
    while (start < text.length()) {
        size_t end = text.find_first_of(wxT("\r\n"), start);
        if (end == wxString::npos)
            end = text.length();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + (text.compare(end, 2, wxT("\r\n")) == 0 ? 2 : 1);
    }
    return lines;
}

// Whether the parser and the save can hold the line: a NUL would end the
// whole text for the parser, and a character no UTF-8 can hold would be
// lost from the saved file.
bool lineIsKept(const wxString& line)
{
    for (const wxUniChar c : line) {
        if (c == 0 || !GuiByteKeepingUTF8::keeps(static_cast<wchar_t>(c.GetValue())))
            return false;
    }
    return true;
}

// The lines of the text as the settings parser can hold them: a line that
// cannot be kept is left out, and the sections of a group that appears more
// than once (however its header spells it) are joined at its first
// appearance, a header of the root group joining the lines before the first
// header: the parser would assert when a group is reopened, and keep and
// save the root's lines twice. Answers the number of lines left out.
int arrangeSettings(const wxString& text, wxString& arranged)
{
    std::vector<wxString> order{wxString()};        // groups by first appearance
    std::map<wxString, wxString> sections{{wxString(), wxString()}};  // group -> its lines
    wxString current;                               // the root before the first header
    int dropped = 0;
    for (const wxString& line : settingsLines(text)) {
        if (!lineIsKept(line)) {
            ++dropped;
            continue;
        }
        wxString group;
        if (headerGroup(line, group)) {
            current = group;
            if (sections.emplace(group, line + wxT('\n')).second)
                order.push_back(group);
            continue;
        }
        sections[current] += line + wxT('\n');
    }
    arranged.clear();
    for (const wxString& group : order)
        arranged += sections[group];
    return dropped;
}

// Whether the saved bytes, read again, give the text they were written from:
// not so when they would be taken for Latin-1 (stray bytes only) or begin
// as a byte-order mark would. Such bytes are saved after the UTF-8 mark.
bool readBackUnmarked(const std::vector<char>& bytes)
{
    wxString read;
    return decodeSettings(bytes, read) && read == wxString(bytes.data(), keptBytes, bytes.size());
}

// Keeps wxWidgets' debug assertions quiet while a settings text is parsed:
// a line the parser does not expect (a key without a name) must not reach
// the user as an assertion dialog. The text is kept as it was read.
class QuietAssertions {
public:
    QuietAssertions() : previous_(wxSetAssertHandler(nullptr)) {}
    ~QuietAssertions() { wxSetAssertHandler(previous_); }
    QuietAssertions(const QuietAssertions&) = delete;
    QuietAssertions& operator=(const QuietAssertions&) = delete;

private:
    wxAssertHandler_t previous_;
};

// The configuration of the arranged text. The parser converts one byte more
// than the stream holds, so the bytes end with a NUL, which ends its text.
std::unique_ptr<wxFileConfig> parseSettings(const wxString& arranged)
{
    const wxCharBuffer bytes = arranged.mb_str(keptBytes);
    std::vector<char> terminated(bytes.data(), bytes.data() + bytes.length());
    terminated.push_back('\0');
    QuietAssertions quietAssertions;
    wxMemoryInputStream stream(terminated.data(), terminated.size());
    return std::make_unique<wxFileConfig>(stream, keptBytes);
}

}  // namespace

GuiProfile::GuiProfile() = default;

GuiProfile::GuiProfile(const char* path, const char* groupName)
{
    file(path);
    group(groupName);
}

GuiProfile::GuiProfile(const GuiProfile& other)
{
    string_ext<char> path = other.path_;
    string_ext<char> groupName = other.group_;
    file(path.c_str());
    group(groupName.c_str());
}

GuiProfile::~GuiProfile() { save(true); }

const char* GuiProfile::file(const char* path)
{
    save(true);
    readFailed_ = false;
    failureReported_ = false;
    if (path && *path) {
        OsiFileStatus status;
        if (!status.statusOf(path))
            OsiFileStream(path, "wt");
        std::vector<char> bytes;
        bool read = readWholeFile(path, bytes);
        readFailed_ = !read && status.statusOf(path);
        // What cannot be decoded, or is left out for the parser, is not in
        // the configuration: the file is then read only in part and must
        // not be replaced by it.
        wxLogNull quiet;
        wxString text;
        wxString arranged;
        if (!decodeSettings(bytes, text) || arrangeSettings(text, arranged) > 0)
            readFailed_ = true;
        config_ = parseSettings(arranged);
        config_->SetExpandEnvVars(false);
        setConfigGroup();
    }
    previousPath_ = path_;
    path_ = path ? path : "";
    return previousPath_.c_str();
}

const char* GuiProfile::group(const char* name)
{
    string_ext<char> copy = name ? name : "";
    previousGroup_ = group_;
    group_ = copy;
    setConfigGroup();
    return previousGroup_.c_str();
}

void GuiProfile::setConfigGroup() const
{
    if (config_)
        config_->SetPath(toConfig(("/" + group_).c_str()));
}

bool GuiProfile::save(bool close) const
{
    if (!config_)
        return false;
    bool written = false;
    if (readFailed_) {
        if (!failureReported_)
            std::fprintf(stderr, "Settings file %s could not be read whole; it is left as it is.\n",
                         path_.c_str());
        failureReported_ = true;
    } else {
        wxLogNull quiet;
        wxMemoryOutputStream stream;
        if (config_->Save(stream, keptBytes)) {
            std::vector<char> bytes(stream.GetLength());
            if (!bytes.empty())
                stream.CopyTo(bytes.data(), bytes.size());
            if (!readBackUnmarked(bytes))
                bytes.insert(bytes.begin(), utf8Mark, utf8Mark + 3);
            written = replaceFile(path_.c_str(), bytes.data(), bytes.size());
        }
        if (!written)
            std::fprintf(stderr, "Settings file %s could not be written.\n", path_.c_str());
    }
    if (close)
        config_.reset();
    return written;
}

void GuiProfile::write(const char* value, const char* key)
{
    if (config_ && key)
        config_->Write(toConfig(key), toConfig(value));
}

void GuiProfile::writeData(const char* key, const char* format, ...)
{
    string_ext<char> text;
    va_list args;
    va_start(args, format);
    text.vsprintf(format, args);
    va_end(args);
    write(text.c_str(), key);
}

bool GuiProfile::readData(const char* key, string_ext<char>& text) const
{
    if (!config_ || !key)
        return false;
    wxString value;
    if (!config_->Read(toConfig(key), &value))
        return false;
    text = fromConfig(value);
    return true;
}

// ---- typed values ----

void GuiProfile::write(const bool& v, const char* key) { writeData(key, "%d", v ? 1 : 0); }
void GuiProfile::write(const short& v, const char* key) { writeData(key, "%d", v); }
void GuiProfile::write(const unsigned short& v, const char* key) { writeData(key, "%u", v); }
void GuiProfile::write(const int& v, const char* key) { writeData(key, "%d", v); }
void GuiProfile::write(const unsigned int& v, const char* key) { writeData(key, "%u", v); }
void GuiProfile::write(const long& v, const char* key)
{
    writeData(key, "%d", static_cast<int32_t>(v));
}
void GuiProfile::write(const unsigned long& v, const char* key)
{
    writeData(key, "%u", static_cast<uint32_t>(v));
}
void GuiProfile::write(const float& v, const char* key)
{
    writeData(key, "%g", static_cast<double>(v));
}
void GuiProfile::write(const double& v, const char* key) { writeData(key, "%lg", v); }
void GuiProfile::write(const string_ext<char>& v, const char* key) { write(v.c_str(), key); }
void GuiProfile::write(const GuiPoint& v, const char* key) { writeData(key, "%d,%d", v.x, v.y); }
void GuiProfile::write(const GuiRect& v, const char* key)
{
    writeData(key, "%d,%d,%d,%d", v.left, v.top, v.right, v.bottom);
}
void GuiProfile::write(const GuiColour& v, const char* key)
{
    // An unset colour has no channels to store.
    if (v.IsOk())
        writeData(key, "%d,%d,%d", v.Red(), v.Green(), v.Blue());
}
void GuiProfile::write(const GuiLogFont& v, const char* key)
{
    writeData(key, "%d,%d,%d,%d,%s", v.height, v.weight, v.style, v.underline ? 1 : 0,
              v.faceName.c_str());
}

namespace {

// Parses one number with the format into Parsed and keeps it as T (the low
// bits for the narrower types); the default stays when the text does not
// parse or the key is missing.
template <class Parsed, class T>
void readNumber(const GuiProfile& profile, T& value, const char* key, T defaultValue,
                const char* format)
{
    value = defaultValue;
    string_ext<char> text;
    Parsed number;
    if (profile.readData(key, text) && std::sscanf(text.c_str(), format, &number) == 1)
        value = static_cast<T>(number);
}

}  // namespace

void GuiProfile::read(bool& value, const char* key, bool defaultValue) const
{
    // Read as a short: true when its low 16 bits are not 0.
    short number;
    readNumber<int32_t>(*this, number, key, static_cast<short>(defaultValue ? 1 : 0), "%d");
    value = number != 0;
}

void GuiProfile::read(short& value, const char* key, short defaultValue) const
{
    readNumber<int32_t>(*this, value, key, defaultValue, "%d");
}

void GuiProfile::read(unsigned short& value, const char* key, unsigned short defaultValue) const
{
    readNumber<uint32_t>(*this, value, key, defaultValue, "%u");
}

void GuiProfile::read(int& value, const char* key, int defaultValue) const
{
    readNumber<int32_t>(*this, value, key, defaultValue, "%d");
}

void GuiProfile::read(unsigned int& value, const char* key, unsigned int defaultValue) const
{
    readNumber<uint32_t>(*this, value, key, defaultValue, "%u");
}

void GuiProfile::read(long& value, const char* key, long defaultValue) const
{
    readNumber<int32_t>(*this, value, key, defaultValue, "%d");
}

void GuiProfile::read(unsigned long& value, const char* key, unsigned long defaultValue) const
{
    readNumber<uint32_t>(*this, value, key, defaultValue, "%u");
}

void GuiProfile::read(float& value, const char* key, float defaultValue) const
{
    readNumber<float>(*this, value, key, defaultValue, "%g");
}

void GuiProfile::read(double& value, const char* key, double defaultValue) const
{
    readNumber<double>(*this, value, key, defaultValue, "%lg");
}

void GuiProfile::read(string_ext<char>& value, const char* key, const char* defaultValue) const
{
    value = defaultValue ? defaultValue : "";
    string_ext<char> text;
    if (readData(key, text))
        value = text;
}

void GuiProfile::read(GuiPoint& value, const char* key, const GuiPoint& defaultValue) const
{
    value = defaultValue;
    string_ext<char> text;
    if (readData(key, text))
        std::sscanf(text.c_str(), "%d,%d", &value.x, &value.y);
}

void GuiProfile::read(GuiRect& value, const char* key, const GuiRect& defaultValue) const
{
    value = defaultValue;
    string_ext<char> text;
    if (readData(key, text))
        std::sscanf(text.c_str(), "%d,%d,%d,%d", &value.left, &value.top, &value.right,
                    &value.bottom);
}

void GuiProfile::read(GuiColour& value, const char* key, const GuiColour& defaultValue) const
{
    // The file holds no alpha: the target keeps its own (opaque when unset).
    unsigned char alpha = value.IsOk() ? value.Alpha() : wxALPHA_OPAQUE;
    int channel[3] = {0, 0, 0};
    if (defaultValue.IsOk()) {
        channel[0] = defaultValue.Red();
        channel[1] = defaultValue.Green();
        channel[2] = defaultValue.Blue();
    }
    string_ext<char> text;
    int parsed = 0;
    if (readData(key, text))
        parsed = std::sscanf(text.c_str(), "%d,%d,%d", &channel[0], &channel[1], &channel[2]);
    if (parsed < 1 && !defaultValue.IsOk()) {
        value = defaultValue;
        return;
    }
    value.Set(static_cast<unsigned char>(channel[0]), static_cast<unsigned char>(channel[1]),
              static_cast<unsigned char>(channel[2]), alpha);
}

void GuiProfile::read(GuiLogFont& value, const char* key, const GuiLogFont& defaultValue) const
{
    value = defaultValue;
    string_ext<char> text;
    if (!readData(key, text))
        return;
    int32_t height, weight, style, underline;
    char face[512];
    if (std::sscanf(text.c_str(), "%d,%d,%d,%d,%511[^\n\r]", &height, &weight, &style,
                    &underline, face) != 5)
        return;
    value.height = height;
    value.weight = weight;
    value.style = style;
    value.underline = underline != 0;
    value.faceName = face;
}
