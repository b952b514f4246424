/*
 * Converts byte strings to wide strings and back without losing a byte. wide_from_bytes asks
 * utf8_sequence for a code point at each position, and where there is none it escapes that single
 * byte as 0xDC00 plus its value; bytes_from_wide undoes both forms. The round trip rests on how
 * strict utf8_sequence is, because a sequence it accepted but the encoder writes differently would
 * come back changed. No state is kept between calls.
 */
#include "unicode.h"

// Length of the well-formed UTF-8 sequence at s[i..n), or 0 when the bytes
// there are not one (overlong forms, encoded surrogates and values above
// U+10FFFF included, so that re-encoding gives the same bytes back).
static int utf8_sequence(const unsigned char* s, size_t i, size_t n, char32_t& cp)
{
    unsigned char b0 = s[i];
    int len;
    char32_t min;
    if (b0 < 0x80)
    {
        cp = b0;
        return 1;
    }
    else if ((b0 & 0xE0) == 0xC0)
    {
        len = 2, min = 0x80, cp = b0 & 0x1F;
    }
    else if ((b0 & 0xF0) == 0xE0)
    {
        len = 3, min = 0x800, cp = b0 & 0x0F;
    }
    else if ((b0 & 0xF8) == 0xF0)
    {
        len = 4, min = 0x10000, cp = b0 & 0x07;
    }
    else
    {
        return 0;
    }

    if (i + len > n)
        return 0;
    for (int k = 1; k < len; k++)
    {
        if ((s[i + k] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // C0 AF gives 0x2F, below the two-byte minimum of 0x80, and is refused. ED B2 80 would give
    // U+DC80, which bytes_from_wide would turn into the one byte 80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

std::wstring wide_from_bytes(const std::string& bytes)
{
    const unsigned char* s = (const unsigned char*)bytes.data();
    const size_t n = bytes.size();
    std::wstring out;
    out.reserve(n);
    for (size_t i = 0; i < n;)
    {
        char32_t cp;
        int len = utf8_sequence(s, i, n, cp);
        if (len == 0)
        {
            out.push_back((wchar_t)(0xDC00 + s[i])); // escaped stray byte
            // Just one byte is passed over, so in E2 41 42 the E2 is escaped and the 41 is still
            // read as A.
            i += 1;
        }
        else
        {
            out.push_back((wchar_t)cp);
            i += len;
        }
    }
    return out;
}

std::string bytes_from_wide(const std::wstring& wide)
{
    std::string out;
    out.reserve(wide.size());
    for (wchar_t wc : wide)
    {
        char32_t cp = (char32_t)wc;
        // Escapes start at 0xDC80 because utf8_sequence accepts every byte below 0x80 as a
        // character.
        if (cp >= 0xDC80 && cp <= 0xDCFF)
        {
            out.push_back((char)(cp - 0xDC00)); // a stray byte comes back as itself
        }
        else if (cp < 0x80)
        {
            out.push_back((char)cp);
        }
        else if (cp < 0x800)
        {
            out.push_back((char)(0xC0 | (cp >> 6)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            out.push_back((char)(0xE0 | (cp >> 12)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        }
        else
        {
            out.push_back((char)(0xF0 | ((cp >> 18) & 0x07)));
            out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::vector<std::wstring> wide_arguments(int argc, char** argv)
{
    std::vector<std::wstring> args;
    args.reserve(argc);
    for (int i = 0; i < argc; i++)
        args.push_back(wide_from_bytes(argv[i]));
    return args;
}
