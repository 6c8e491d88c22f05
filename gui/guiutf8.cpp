/*
 * Converts between bytes and wide characters, decoding valid UTF-8 and carrying each byte outside
 * a valid sequence as a character in U+DC80 to U+DCFF. ToWChar asks sequenceLength how many bytes
 * the next character takes, then either decodes them with decodeSequence or maps the lone byte to
 * keptByteBase plus its value. FromWChar checks each character with keeps and writes it with
 * encodeCharacter, which turns those characters back into their single byte. Both conversions only
 * count when dst is null, so a caller can size a buffer first.
 */
#include "guiutf8.h"

#include <cstring>
#include <cwchar>

namespace {

constexpr wchar_t keptByteBase = 0xDC00;  // stand-in of byte b: keptByteBase + b

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The scalar value of a valid sequence of the given length.
wchar_t decodeSequence(const unsigned char* p, size_t length)
{
    // The mask keeps the payload bits of the lead byte for the sequence length, and each further
    // byte adds six bits; for example C3 A9 gives (0xC3 & 0x1F) << 6 | 0x29 = 0xE9.
    static const unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    wchar_t c = p[0] & leadMask[length];
    for (size_t i = 1; i < length; ++i)
        c = (c << 6) | (p[i] & 0x3F);
    return c;
}

// The bytes of one kept character; answers their count (1 to 4).
size_t encodeCharacter(wchar_t c, unsigned char out[4])
{
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c >= keptByteBase + 0x80 && c <= keptByteBase + 0xFF) {
        out[0] = static_cast<unsigned char>(c - keptByteBase);
        return 1;
    }
    const size_t length = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    static const unsigned char leadBits[] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Continuation bytes are filled from the end, six bits each, and the lead byte takes the bits
    // that remain; for example 0xE9 gives out[1] = 0xA9, leaves c at 3, and sets out[0] = 0xC0 | 3
    // = 0xC3.
    for (size_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        c >>= 6;
    }
    out[0] = static_cast<unsigned char>(leadBits[length] | c);
    return length;
}

}  // namespace

size_t GuiByteKeepingUTF8::sequenceLength(const char* data, size_t size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    if (size == 0)
        return 0;
    if (p[0] < 0x80)
        return 1;
    // The range the second byte must lie in excludes overlong forms,
    // surrogates and values beyond U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    size_t length;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3;
        low = p[0] == 0xE0 ? 0xA0 : 0x80;
        high = p[0] == 0xED ? 0x9F : 0xBF;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4;
        low = p[0] == 0xF0 ? 0x90 : 0x80;
        high = p[0] == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is checked before any byte after the first is read, so a sequence cut off by the
    // end of the input is read as a stray byte.
    if (size < length || p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!isContinuation(p[i]))
            return 0;
    }
    return length;
}

bool GuiByteKeepingUTF8::keeps(wchar_t c)
{
    const auto value = static_cast<uint32_t>(c);
    // Among surrogates, only the range that holds kept bytes 0x80 to 0xFF is accepted.
    if (value >= 0xD800 && value <= 0xDFFF)
        return value >= keptByteBase + 0x80u && value <= keptByteBase + 0xFFu;
    return value <= 0x10FFFF;
}

size_t GuiByteKeepingUTF8::ToWChar(wchar_t* dst, size_t dstLen, const char* src,
                                    size_t srcLen) const
{
    if (srcLen == wxNO_LEN)
        srcLen = std::strlen(src) + 1;
    size_t count = 0;
    for (size_t at = 0; at < srcLen;) {
        const size_t length = sequenceLength(src + at, srcLen - at);
        const auto* p = reinterpret_cast<const unsigned char*>(src + at);
        // A stray byte consumes one byte and yields keptByteBase plus its value, so 0xFF becomes
        // 0xDCFF and decoding resumes at the next byte.
        const wchar_t c = length > 0 ? decodeSequence(p, length) : keptByteBase + p[0];
        at += length > 0 ? length : 1;
        if (dst) {
            // With a buffer, running out of room fails the whole call instead of truncating.
            if (count >= dstLen)
                return wxCONV_FAILED;
            dst[count] = c;
        }
        ++count;
    }
    return count;
}

size_t GuiByteKeepingUTF8::FromWChar(char* dst, size_t dstLen, const wchar_t* src,
                                      size_t srcLen) const
{
    if (srcLen == wxNO_LEN)
        srcLen = std::wcslen(src) + 1;
    size_t count = 0;
    for (size_t at = 0; at < srcLen; ++at) {
        if (!keeps(src[at]))
            return wxCONV_FAILED;
        unsigned char bytes[4];
        const size_t length = encodeCharacter(src[at], bytes);
        if (dst) {
            if (count + length > dstLen)
                return wxCONV_FAILED;
            std::memcpy(dst + count, bytes, length);
        }
        count += length;
    }
    return count;
}
