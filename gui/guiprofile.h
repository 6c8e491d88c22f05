// The graphical program's settings store: one INI text file held in memory as
// a wxFileConfig while it is open, with one current group. Values are written
// as short texts in fixed formats and read back with a caller's default.
// Texts to and from the file are UTF-8 whatever the process locale, and a
// text's bytes that are not UTF-8 (a file name in Latin-1) are kept as they
// are: what is read or written reads back byte for byte.
#pragma once

#include <cstdint>
#include <memory>

#include <wx/colour.h>

#include "costring.h"
#include "guigeometry.h"

class wxFileConfig;

using GuiColour = wxColour;

// A font description. Only height, weight, style, underline and the face
// name are stored; the other four fields are never written and a read takes
// them from the default.
struct GuiLogFont {
    int32_t height = 0;
    int32_t width = 0;
    int32_t weight = 0;
    int32_t style = 0;
    bool underline = false;
    string_ext<char> faceName;
    int32_t family = 0;
    bool strikeOut = false;
    int32_t encoding = 0;
};

class GuiProfile {
public:
    GuiProfile();
    GuiProfile(const char* path, const char* group);
    // Reads the other's file again into a configuration of its own.
    GuiProfile(const GuiProfile& other);
    GuiProfile& operator=(const GuiProfile&) = delete;
    // Writes the file back (see save).
    virtual ~GuiProfile();

    // Saves and closes the open file, then opens the file at path (created
    // empty when missing); a null or empty path leaves none open. Answers the
    // previous file path, valid until the next call. A byte-order mark
    // selects UTF-8, UTF-16 or UTF-32; a file without one is UTF-8 when any
    // of it is, Latin-1 otherwise.
    const char* file(const char* path);
    // Makes name the current group; answers the previous group name, valid
    // until the next call.
    const char* group(const char* name);
    // Writes the configuration to the file: whole, to a temporary name beside
    // it that then replaces the file, so an interrupted save keeps the old
    // settings. A file that could not be read whole when it was opened is
    // never overwritten, and this is said once on the standard error. With
    // close, the configuration is released afterwards. The file is UTF-8,
    // after the UTF-8 byte-order mark when it holds bytes that are not UTF-8
    // and would otherwise be read as Latin-1. False when the file was not
    // written.
    bool save(bool close) const;

    void write(const char* value, const char* key);
    void writeData(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The text stored under the key of the current group; false (text
    // untouched) when missing or when no file is open. Stored texts are taken
    // as written: "$NAME" is not expanded.
    bool readData(const char* key, string_ext<char>& text) const;

    void write(const bool& value, const char* key);
    void write(const short& value, const char* key);
    void write(const unsigned short& value, const char* key);
    void write(const int& value, const char* key);
    void write(const unsigned int& value, const char* key);
    // Longs are stored as 32-bit values.
    void write(const long& value, const char* key);
    void write(const unsigned long& value, const char* key);
    void write(const float& value, const char* key);
    void write(const double& value, const char* key);
    void write(const string_ext<char>& value, const char* key);
    void write(const GuiPoint& value, const char* key);
    void write(const GuiRect& value, const char* key);
    void write(const GuiColour& value, const char* key);
    void write(const GuiLogFont& value, const char* key);

    void read(bool& value, const char* key, bool defaultValue) const;
    void read(short& value, const char* key, short defaultValue) const;
    void read(unsigned short& value, const char* key, unsigned short defaultValue) const;
    void read(int& value, const char* key, int defaultValue) const;
    void read(unsigned int& value, const char* key, unsigned int defaultValue) const;
    void read(long& value, const char* key, long defaultValue) const;
    void read(unsigned long& value, const char* key, unsigned long defaultValue) const;
    void read(float& value, const char* key, float defaultValue) const;
    void read(double& value, const char* key, double defaultValue) const;
    // A null default stands for the empty text.
    void read(string_ext<char>& value, const char* key, const char* defaultValue) const;
    void read(GuiPoint& value, const char* key, const GuiPoint& defaultValue) const;
    void read(GuiRect& value, const char* key, const GuiRect& defaultValue) const;
    // Red, green and blue are read; alpha keeps the target's value.
    void read(GuiColour& value, const char* key, const GuiColour& defaultValue) const;
    void read(GuiLogFont& value, const char* key, const GuiLogFont& defaultValue) const;

    bool isOpen() const { return config_ != nullptr; }
    const string_ext<char>& filePath() const { return path_; }
    const string_ext<char>& groupName() const { return group_; }

private:
    void setConfigGroup() const;

    mutable std::unique_ptr<wxFileConfig> config_;
    string_ext<char> path_;
    string_ext<char> group_;
    string_ext<char> previousPath_;
    string_ext<char> previousGroup_;
    // The file existed but could not be read whole (unreadable, not valid in
    // its encoding, or with lines the parser or the save cannot hold: a NUL,
    // a character beyond Unicode): the configuration
    // lacks some of its contents, so it must not replace it.
    bool readFailed_ = false;
    // The file's being left as it is was said (once per opened file).
    mutable bool failureReported_ = false;
};
