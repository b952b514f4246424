#include "control_table.h"

#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "c_numbers.h"
#include "files.h"
#include "image_codec.h"

// The table is read in blocks and each line parsed as it goes by: only the
// start of a line can make a row, so what follows is passed over, not kept,
// and a line of any length costs the same memory.
struct LineReader
{
    FILE* fp;
    size_t budget;  // bytes that may still be read
    bool ended;     // the line's '\n', the end of the input or the budget was met
    bool text_done; // the line's text ended ('\n', a NUL byte, the end)
    bool any;       // the line has a byte
    bool too_long;  // a byte was there beyond the budget
    size_t at;      // the next byte of block
    size_t filled;
    unsigned char block[16384];
};

enum { END_OF_TEXT = -1 };

static void start_line(LineReader* r)
{
    r->ended = false;
    r->text_done = false;
    r->any = false;
}

static int read_byte(LineReader* r)
{
    if (r->ended)
        return EOF;
    if (r->at == r->filled)
    {
        // short only at the end of the input or on an error, which ferror tells
        r->filled = fread(r->block, 1, sizeof(r->block), r->fp);
        r->at = 0;
        if (r->filled == 0)
        {
            r->ended = true;
            return EOF;
        }
    }
    if (r->budget == 0)
    {
        r->too_long = true;
        r->ended = true;
        return EOF;
    }
    const int ch = r->block[r->at++];
    r->budget--;
    r->any = true;
    if (ch == '\n')
        r->ended = true;
    return ch;
}

// The next byte of the line's text, or END_OF_TEXT. The text ends at the
// line's '\n' and at its first NUL byte: what follows a NUL is no part of it.
static int next_char(LineReader* r)
{
    if (r->text_done)
        return END_OF_TEXT;
    const int ch = read_byte(r);
    if (ch == EOF || ch == '\n' || ch == '\0')
    {
        r->text_done = true;
        return END_OF_TEXT;
    }
    return ch;
}

// Passes over the rest of the line, a block at a time.
static void finish_line(LineReader* r)
{
    while (!r->ended)
    {
        const size_t n = std::min(r->filled - r->at, r->budget);
        if (n == 0)
        {
            // a new block, the end of the input, or a byte beyond the budget
            read_byte(r);
            continue;
        }
        const unsigned char* start = r->block + r->at;
        const unsigned char* newline = (const unsigned char*)memchr(start, '\n', n);
        const size_t used = newline ? (size_t)(newline - start) + 1 : n;
        r->at += used;
        r->budget -= used;
        r->any = true;
        r->ended = newline != 0;
    }
}

// The pair index as strtol reads it in base 10: white space (isspace, as
// strtol tests it), a sign, decimal digits. *ch is the first byte and is
// left at the first byte after the digits. Returns false when there is no
// digit, or the index is below -1 or beyond 32 bits (no frame of ours,
// never wrapped onto another one).
static bool read_pair_index(LineReader* r, int* ch, int* index)
{
    int c = *ch;
    while (c != END_OF_TEXT && isspace(c))
        c = next_char(r);
    const bool negative = c == '-';
    if (c == '+' || c == '-')
        c = next_char(r);

    bool any_digit = false;
    long long value = 0; // stops growing once beyond INT_MAX: that is enough to refuse it
    while (c >= '0' && c <= '9')
    {
        any_digit = true;
        if (value <= INT_MAX)
            value = value * 10 + (c - '0');
        c = next_char(r);
    }
    *ch = c;

    if (negative)
        value = -value;
    if (!any_digit || value < -1 || value > INT_MAX)
        return false;
    *index = (int)value;
    return true;
}

static bool is_c_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static int digit_value(int c, int base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Every value halfway between two floats, the limit of their range and half
// the smallest one have at most 113 significant decimal digits, so a number
// with more rounds as its first digits do with a nonzero digit appended when
// a nonzero one was dropped.
enum { KEPT_DIGITS = 160 };

// A scale beyond this makes any kept digits infinity or zero.
static const long long SCALE_LIMIT = 100000;

static long long clamp_scale(long long scale)
{
    return scale > SCALE_LIMIT ? SCALE_LIMIT : scale < -SCALE_LIMIT ? -SCALE_LIMIT : scale;
}

// The mantissa of a number: its significant digits from the first nonzero
// one, and where the point lies among them.
struct Mantissa
{
    char digits[KEPT_DIGITS];
    int kept;
    bool dropped_nonzero;
    // digits before the point from the first nonzero one on, less the zeros
    // between the point and that digit
    long long point;
    bool any_digit;
};

static void add_digit(Mantissa* m, int c, int value, bool before_point)
{
    m->any_digit = true;
    if (m->kept == 0 && value == 0)
    {
        // a leading zero: only one after the point moves it
        if (!before_point)
            m->point--;
        return;
    }
    if (m->kept < KEPT_DIGITS)
        m->digits[m->kept++] = (char)c;
    else if (value != 0)
        m->dropped_nonzero = true;
    if (before_point)
        m->point++;
}

// The digits of base from byte c on, as long as they come. Returns the
// first byte after them.
static int read_digits(LineReader* r, int c, int base, bool before_point, Mantissa* m)
{
    int value;
    while ((value = digit_value(c, base)) >= 0)
    {
        add_digit(m, c, value, before_point);
        c = next_char(r);
    }
    return c;
}

// An exponent's optional sign and decimal digits, from the byte after its
// letter. Without a digit there is no exponent (0); a long one saturates.
static long long read_exponent(LineReader* r)
{
    int c = next_char(r);
    const bool negative = c == '-';
    if (c == '+' || c == '-')
        c = next_char(r);
    long long exponent = 0;
    while (c >= '0' && c <= '9')
    {
        if (exponent < 1000000000000LL)
            exponent = exponent * 10 + (c - '0');
        c = next_char(r);
    }
    return negative ? -exponent : exponent;
}

// The time step as strtof reads it in the "C" locale, from byte c on: the
// number is rebuilt from what decides its value in a few hundred bytes,
// which strtof then rounds as it would the whole text. Only the value
// matters: what follows the number is ignored. Returns false when there
// is no number, or it is not a time step (NaN, infinity, below 0, above 1).
static bool read_timestep(LineReader* r, int c, float* timestep)
{
    while (is_c_space(c))
        c = next_char(r);
    const bool negative = c == '-';
    if (c == '+' || c == '-')
        c = next_char(r);

    // infinity, nan and text that is no number: never a time step
    if (!(c >= '0' && c <= '9') && c != '.')
        return false;

    Mantissa m;
    m.kept = 0;
    m.dropped_nonzero = false;
    m.point = 0;
    m.any_digit = false;

    int base = 10;
    bool after_point = false;
    if (c == '0')
    {
        add_digit(&m, c, 0, true);
        c = next_char(r);
        if (c == 'x' || c == 'X')
        {
            // hexadecimal only with a digit after "0x" or "0x.", else the number is the 0
            c = next_char(r);
            if (c == '.')
            {
                c = next_char(r);
                base = 16;
                after_point = true;
            }
            if (digit_value(c, 16) >= 0)
                base = 16;
            else
                c = END_OF_TEXT;
        }
    }
    if (!after_point)
    {
        c = read_digits(r, c, base, true, &m);
        after_point = c == '.';
        if (after_point)
            c = next_char(r);
    }
    if (after_point)
        c = read_digits(r, c, base, false, &m);
    if (!m.any_digit)
        return false;

    long long exponent = 0;
    if ((base == 10 && (c == 'e' || c == 'E')) || (base == 16 && (c == 'p' || c == 'P')))
        exponent = read_exponent(r);

    // sign, "0." or "0x0.", digits, a nonzero one for those dropped, exponent
    char text[KEPT_DIGITS + 64];
    int n = 0;
    if (negative)
        text[n++] = '-';
    text[n++] = '0';
    if (m.kept > 0)
    {
        if (base == 16)
        {
            text[n++] = 'x';
            text[n++] = '0';
        }
        text[n++] = '.';
        for (int i = 0; i < m.kept; i++)
            text[n++] = m.digits[i];
        if (m.dropped_nonzero)
            text[n++] = '1';
        long long scale = base == 16 ? clamp_scale(m.point * 4 + exponent) : clamp_scale(m.point + exponent);
        text[n++] = base == 16 ? 'p' : 'e';
        if (scale < 0)
        {
            text[n++] = '-';
            scale = -scale;
        }
        char reversed[8];
        int length = 0;
        do
        {
            reversed[length++] = (char)('0' + scale % 10);
            scale /= 10;
        } while (scale > 0);
        while (length > 0)
            text[n++] = reversed[--length];
    }
    text[n] = '\0';

    const float t = strtof_c(text, 0);
    if (isnan(t) || t < 0.f || t > 1.f)
        return false;
    *timestep = t;
    return true;
}

enum LineKind { LINE_SKIPPED, LINE_ROW, LINE_INVALID };

// Parses what it needs of the current line; the caller reads the rest.
static LineKind parse_line(LineReader* r, ControlRow* row)
{
    int c = next_char(r);
    while (c == ' ' || c == '\t')
        c = next_char(r);
    if (c == END_OF_TEXT || c == '\r' || c == '#')
        return LINE_SKIPPED;

    // the time step starts right after the index
    if (!read_pair_index(r, &c, &row->pair_index) || !read_timestep(r, c, &row->timestep))
        return LINE_INVALID;
    return LINE_ROW;
}

int parse_control_table(FILE* fp, size_t max_bytes, ControlRows& rows)
{
    LineReader r;
    r.fp = fp;
    r.budget = max_bytes;
    r.too_long = false;
    r.at = 0;
    r.filled = 0;

    // long long: a table of nothing but newlines has more lines than an int holds
    long long line_number = 0;
    for (;;)
    {
        start_line(&r);
        ControlRow row;
        const LineKind kind = parse_line(&r, &row);
        finish_line(&r);

        // a table cut short by a read error would run with rows missing
        if (r.too_long)
        {
            fprintf(stderr, "control table is longer than %zu bytes\n", max_bytes);
            return -1;
        }
        if (ferror(fp))
        {
            fprintf(stderr, "read control table failed\n");
            return -1;
        }
        if (!r.any)
            break;
        line_number++;

        if (kind == LINE_SKIPPED)
            continue;
        if (kind == LINE_INVALID)
        {
            fprintf(stderr, "invalid control table line %lld\n", line_number);
            return -1;
        }
        if (rows.append(row) != 0)
        {
            fprintf(stderr, "control table does not fit in memory\n");
            return -1;
        }
    }

    if (rows.size() == 0)
    {
        fprintf(stderr, "control table is empty\n");
        return -1;
    }
    return 0;
}

int read_control_table(const std::wstring& path, ControlRows& rows)
{
    FILE* fp = wfopen(path, "rb");
    if (!fp)
    {
        fprintf(stderr, "open control table failed\n");
        return -1;
    }
    const int ret = parse_control_table(fp, MAX_INPUT_FILE_BYTES, rows);
    fclose(fp);
    return ret;
}
