// UTF-8 that keeps every byte. A byte that does not belong to a valid UTF-8
// sequence (a stray Latin-1 byte, a Linux file name in a legacy encoding) is
// read as the lone surrogate U+DC80 to U+DCFF and written back as that same
// byte, so any byte string crosses into the toolkit's strings and back
// unchanged. Valid UTF-8 never encodes a surrogate, so these stand-ins can
// never be confused with a character that was in the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/strconv.h>

class GuiByteKeepingUTF8 : public wxMBConv {
public:
    size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src,
                   size_t srcLen = wxNO_LEN) const override;
    // Fails (wxCONV_FAILED) on a character UTF-8 cannot hold: a surrogate
    // other than the stand-ins for kept bytes, or a value beyond U+10FFFF.
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src,
                     size_t srcLen = wxNO_LEN) const override;
    size_t GetMaxCharLen() const override { return 4; }
    size_t GetMBNulLen() const override { return 1; }
    wxMBConv* Clone() const override { return new GuiByteKeepingUTF8; }

    // Whether the character is written back by FromWChar.
    static bool keeps(wchar_t c);
    // The length in bytes (1 to 4) of the valid UTF-8 sequence that starts
    // at data, or 0 when its first byte is a stray byte.
    static size_t sequenceLength(const char* data, size_t size);
};
