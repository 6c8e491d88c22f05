// Text type of the whole system: a standard string of 8-bit characters with
// printf-style formatting into its own storage, and two C-style helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

template <class C>
class string_ext : public std::basic_string<C> {
public:
    using base = std::basic_string<C>;

    string_ext() = default;
    string_ext(const C* text) : base(text ? text : noText()) {}
    string_ext(const C* text, std::size_t length) : base(text, length) {}
    string_ext(const base& other) : base(other) {}
    string_ext(const string_ext&) = default;
    string_ext(string_ext&&) noexcept = default;
    string_ext& operator=(const string_ext&) = default;
    string_ext& operator=(string_ext&&) noexcept = default;
    string_ext& operator=(const C* text)
    {
        base::assign(text ? text : noText());
        return *this;
    }
    ~string_ext() = default;

    // Replaces the content with the formatted text; answers the formatter's
    // character count (negative when formatting failed).
    int sprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vsprintf(const char* format, va_list args);

    // Number of characters the format produces with these arguments. Exact:
    // the storage that sprintf sizes from it can never be overrun.
    int formatLength(const char* format, va_list args) const;

    // Makes the storage the string's own and able to hold `length` characters
    // plus a terminator, for C library calls that write into it directly;
    // releaseBuffer() then takes the text up to the first zero byte.
    C* buffer(std::size_t length);
    void releaseBuffer();

    string_ext& toLower();

private:
    static const C* noText()
    {
        static const C nothing[1] = {};
        return nothing;
    }
};

extern template class string_ext<char>;

// Copies at most size - 1 characters and zero-fills the rest of the size
// bytes, so the destination is always terminated (size 0 writes nothing).
char* Osi_strncpy2(char* destination, const char* source, std::size_t size);

// The next character position (characters are single bytes).
inline const char* charIncr(const char* position) { return position + 1; }
