// Help documents opened in the desktop's default viewer (xdg-open), menu
// identifiers mapped to documents, and paths relative to the folder of the
// running executable. GUI thread only.
#pragma once

#include <cstdint>

#include "cohash.h"
#include "corefcount.h"
#include "costring.h"

struct GuiMenuHelpAssociationInfo {
    int32_t menuId;
    const char* document;
};

// One association; the document text is the caller's (static as a rule).
struct GuiMenuHelpAssociation {
    int32_t menuId;
    const char* document;
};

class GuiHelp : public OsiReferenceCount {
public:
    GuiHelp(const char* defaultDocument, const char* baseFolder);
    ~GuiHelp() override;

    void associateMenuAndHelpId(int menuId, const char* document);
    void associateMenuAndHelpId(const GuiMenuHelpAssociationInfo* table, int count);

    // Opens the document (the default one when null), behind the base
    // folder when prefix is set; paths are cut to 1023 bytes. The viewer runs
    // as a child process that is never waited for. False, with the reason on
    // standard error, when xdg-open is not on PATH or cannot be started.
    bool help(const char* document, bool prefix) const;
    // The path help() hands to the viewer, cut to PathBufferSize - 1 bytes.
    string_ext<char> documentPath(const char* document, bool prefix) const;
    // Opens the first document associated with the menu identifier, or the
    // default one, behind the base folder.
    bool menuHelp(int menuId) const;

    const string_ext<char>& defaultDocument() const { return defaultDocument_; }
    const string_ext<char>& baseFolder() const { return baseFolder_; }

    // Longest path handed to the viewer, with its terminating NUL.
    static constexpr int PathBufferSize = 1024;

private:
    OsiHashTable associations_;
    string_ext<char> defaultDocument_;
    string_ext<char> baseFolder_;
};

// The folder of the running executable (with its final '/') followed by a
// relative path; a null relative adds nothing.
class GuiGetAppPath {
public:
    explicit GuiGetAppPath(const char* relative);
    virtual ~GuiGetAppPath() = default;

    const string_ext<char>& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

private:
    string_ext<char> path_;
};
