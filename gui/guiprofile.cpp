#include "guiprofile.h"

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
#include "guifilesystem.h"

namespace {

// The whole file, or false when it exists but cannot be read.
bool readWholeFile(const char* path, std::vector<char>& bytes)
{
    FILE* f = std::fopen(path, "rb");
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

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the bytes to a fresh name beside path and renames it over path, so
// that path holds either the old or the new contents whatever happens in
// between. The new file keeps the old one's permission bits.
bool replaceFile(const char* path, const char* data, size_t size)
{
    // A writer's temporary: named with this process's id and locked, so one
    // left by a killed program goes with the next save in the folder.
    OsiWriterTemporary temporary;
    if (!temporary.createFile(path))
        return false;
    struct stat old;
    const int fd = temporary.descriptor();
    bool ok = ::stat(path, &old) != 0 || ::fchmod(fd, old.st_mode & 07777) == 0;
    ok = ok && writeAll(fd, data, size) && ::fsync(fd) == 0;
    ok = ok && ::rename(temporary.path().c_str(), path) == 0;
    if (ok)
        temporary.keep();
    return ok;
}

// Decodes the file's bytes into text. A byte-order mark selects UTF-8,
// UTF-16 or UTF-32 in either byte order; without one the text is UTF-8, or
// Latin-1 where it is not valid UTF-8, as automatic detection takes it.
// False (text empty) when the bytes are not valid in the encoding found.
bool decodeSettings(const std::vector<char>& bytes, wxString& text)
{
    struct Mark {
        const char* bytes;
        size_t size;
        const wxMBConv& conversion;
    };
    static const wxMBConvUTF32LE utf32le;
    static const wxMBConvUTF32BE utf32be;
    static const wxMBConvUTF16LE utf16le;
    static const wxMBConvUTF16BE utf16be;
    // UTF-32LE's mark begins with UTF-16LE's, so it is looked for first.
    const Mark marks[] = {{"\xFF\xFE\0\0", 4, utf32le},
                          {"\0\0\xFE\xFF", 4, utf32be},
                          {"\xEF\xBB\xBF", 3, wxConvUTF8},
                          {"\xFF\xFE", 2, utf16le},
                          {"\xFE\xFF", 2, utf16be}};
    const auto decode = [&text](const wxMBConv& conversion, const char* data, size_t size) {
        text = wxString(data, conversion, size);
        // An empty result from bytes that are not all an empty text means
        // the conversion failed.
        if (size > 0 && text.empty()) {
            text.clear();
            return false;
        }
        return true;
    };
    for (const Mark& mark : marks) {
        if (bytes.size() >= mark.size && std::memcmp(bytes.data(), mark.bytes, mark.size) == 0)
            return decode(mark.conversion, bytes.data() + mark.size, bytes.size() - mark.size);
    }
    if (decode(wxConvUTF8, bytes.data(), bytes.size()))
        return true;
    return decode(wxConvISO8859_1, bytes.data(), bytes.size());
}

// The lines of the text as the settings parser can hold them: a line with
// a NUL character is left out (the parser would end the whole text there),
// and the sections of a group that appears more than once are joined at its
// first appearance (the parser asserts when a group is reopened). Answers
// the number of lines left out.
int arrangeSettings(const wxString& text, wxString& arranged)
{
    std::vector<wxString> order;            // section headers by first appearance
    std::map<wxString, wxString> sections;  // header name -> its lines, header line first
    wxString current;                       // "" before the first header
    order.push_back(current);
    int dropped = 0;
    size_t start = 0;
    while (start < text.length()) {
        size_t end = text.find(wxT('\n'), start);
        const size_t next = end == wxString::npos ? text.length() : end + 1;
        wxString line = text.substr(start, next - start);
        start = next;
        if (line.find(wxT('\0')) != wxString::npos) {
            ++dropped;
            continue;
        }
        if (!line.EndsWith(wxT("\n")))
            line += wxT('\n');
        wxString trimmed = line;
        trimmed.Trim(true).Trim(false);
        if (trimmed.StartsWith(wxT("[")) && trimmed.find(wxT(']')) != wxString::npos) {
            wxString name = trimmed.substr(1, trimmed.find(wxT(']')) - 1);
            name.Trim(true).Trim(false);
            current = name;
            if (sections.find(current) == sections.end()) {
                order.push_back(current);
                sections[current] = line;
            }
            continue;
        }
        sections[current] += line;
    }
    arranged.clear();
    for (const wxString& name : order)
        arranged += sections[name];
    return dropped;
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
        wxString text;
        wxString arranged;
        if (!decodeSettings(bytes, text) || arrangeSettings(text, arranged) > 0)
            readFailed_ = true;
        const wxScopedCharBuffer utf8 = arranged.utf8_str();
        wxLogNull quiet;
        QuietAssertions quietAssertions;
        wxMemoryInputStream stream(utf8.data(), utf8.length());
        config_ = std::make_unique<wxFileConfig>(stream, wxConvUTF8);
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
        config_->SetPath(GuiToWx(("/" + group_).c_str()));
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
        if (config_->Save(stream, wxConvUTF8)) {
            std::vector<char> bytes(stream.GetLength());
            if (!bytes.empty())
                stream.CopyTo(bytes.data(), bytes.size());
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
        config_->Write(GuiToWx(key), GuiToWx(value));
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
    if (!config_->Read(GuiToWx(key), &value))
        return false;
    text = GuiFromWx(value);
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
