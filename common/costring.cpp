/*
 * Formats printf-style text straight into the string's own storage. formatLength measures the text
 * on a copy of the arguments, buffer sizes the storage to that length, vsnprintf writes into it,
 * and releaseBuffer trims at the first zero byte.
 */
#include "costring.h"

#include <cctype>
#include <cstdio>
#include <cstring>

template <class C>
int string_ext<C>::formatLength(const char* format, va_list args) const
{
    if (!format)
        return 0;
    // A va_list can be consumed only once, and args is needed again for the write.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    return n < 0 ? 0 : n;
}

template <class C>
C* string_ext<C>::buffer(std::size_t length)
{
    base::resize(length);
    return base::data();
}

template <class C>
void string_ext<C>::releaseBuffer()
{
    base::resize(std::strlen(base::c_str()));
}

template <class C>
int string_ext<C>::vsprintf(const char* format, va_list args)
{
    if (!format) {
        base::clear();
        return -1;
    }
    int n = formatLength(format, args);
    C* storage = buffer(static_cast<std::size_t>(n));
    va_list copy;
    va_copy(copy, args);
    // A size of n + 1 lets vsnprintf put its terminator in the slot the string keeps past its n
    // characters.
    int written = std::vsnprintf(storage, static_cast<std::size_t>(n) + 1, format, copy);
    va_end(copy);
    if (written < 0)
        storage[0] = '\0';
    releaseBuffer();
    return written;
}

template <class C>
int string_ext<C>::sprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsprintf(format, args);
    va_end(args);
    return n;
}

template <class C>
string_ext<C>& string_ext<C>::toLower()
{
    for (C& c : *this)
        c = static_cast<C>(std::tolower(static_cast<unsigned char>(c)));
    return *this;
}

template class string_ext<char>;

char* Osi_strncpy2(char* destination, const char* source, std::size_t size)
{
    if (!destination || size == 0)
        return destination;
    std::size_t n = 0;
    if (source)
        while (n + 1 < size && source[n] != '\0')
            ++n;
    if (n)
        std::memcpy(destination, source, n);
    // For example, size 5 and "abcdef" copy "abcd" and zero byte 4.
    std::memset(destination + n, 0, size - n);
    return destination;
}
