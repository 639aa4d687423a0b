/*
 * Reads struct-module format strings from buffer exports. element_char and native_byte_order
 * decide whether a buffer holds one element of a known type in machine order, and describe_format
 * names the C type for error messages.
 */
#include "capi/buffer.hpp"

namespace capi {

char element_char(const char* format, bool& complex) {
    complex = false;
    // A null format means unsigned bytes.
    if (!format) return 'B';
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') {
        ++format;
    }
    if (*format == 'Z') {
        complex = true;
        ++format;
    }
    // Exactly one character must remain: "<d" gives 'd', and "Zd" gives 'd' with complex set,
    // while "2d" and "" give 0.
    if (format[0] == '\0' || format[1] != '\0') return 0;
    return format[0];
}

bool native_byte_order(const char* format) {
    if (!format) return true;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a little-endian machine only the big-endian prefixes '>' and '!' differ; '@', '=', '<'
    // and no prefix count as native.
    return *format != '>' && *format != '!';
#else
    return *format != '<';
#endif
}

const char* describe_format(const char* format) {
    bool complex = false;
    const char* f = format;
    if (f && (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!')) ++f;
    // Unlike element_char, this skips a repeat count, so "3d" is still described as 'double'.
    while (f && *f >= '0' && *f <= '9')
        ++f;
    if (f && *f == 'Z') {
        complex = true;
        ++f;
    }
    // A null format is described as unsigned char.
    switch (f ? *f : 'B') {
        case '?':
            return "'bool'";
        case 'c':
            return "'char'";
        case 'b':
            return "'signed char'";
        case 'B':
            return "'unsigned char'";
        case 'h':
            return "'short'";
        case 'H':
            return "'unsigned short'";
        case 'i':
            return "'int'";
        case 'I':
            return "'unsigned int'";
        case 'l':
            return "'long'";
        case 'L':
            return "'unsigned long'";
        case 'q':
            return "'long long'";
        case 'Q':
            return "'unsigned long long'";
        case 'e':
            return "'half'";
        case 'f':
            return complex ? "'complex float'" : "'float'";
        case 'd':
            return complex ? "'complex double'" : "'double'";
        case 'g':
            return complex ? "'complex long double'" : "'long double'";
        case 'T':
            return "a struct";
        case 'O':
            return "Python object";
        case 'P':
            return "a pointer";
        case 's':
        case 'p':
            return "a string";
        case '\0':
            return "end";
        default:
            return "unparsable format string";
    }
}

}  // namespace capi
