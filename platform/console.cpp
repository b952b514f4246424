/*
 * Turns wide printf-style messages into narrow bytes for stdio; of the set-up calls, only the
 * SIGPIPE one acts.
 */
#include "console.h"

#include <signal.h>
#include <stdarg.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "unicode.h"

int fwprintf_utf8(FILE* stream, const wchar_t* format, ...)
{
    // vswprintf reports a short buffer only as -1, so grow until it fits
    std::vector<wchar_t> buf(256);
    for (;;)
    {
        // vswprintf consumes the argument list, so each retry restarts it.
        va_list ap;
        va_start(ap, format);
        int n = vswprintf(buf.data(), buf.size(), format, ap);
        va_end(ap);
        if (n >= 0)
        {
            std::string bytes = bytes_from_wide(std::wstring(buf.data(), n));
            return fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() ? (int)bytes.size() : -1;
        }
        // An argument that cannot be converted also gives -1, so eight growths, from 256 to 2^24
        // characters, end the loop.
        if (buf.size() >= (1u << 24))
            return -1;
        buf.resize(buf.size() * 4);
    }
}

void set_binary_mode(FILE* /*stream*/)
{
}

void ignore_sigpipe()
{
    // The setting covers every thread of the process.
    signal(SIGPIPE, SIG_IGN);
}

void com_initialize()
{
}
