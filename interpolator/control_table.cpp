#include "control_table.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>

#include "c_numbers.h"
#include "files.h"
#include "image_codec.h"

enum LineKind { LINE_SKIPPED, LINE_ROW, LINE_INVALID };

static LineKind parse_line(const char* line, int* pair_index, float* timestep)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\0' || *p == '\n' || *p == '\r' || *p == '#')
        return LINE_SKIPPED;

    char* end;
    const long index = strtol(p, &end, 10);
    // beyond 32 bits is no frame of ours, never wrapped onto another one
    if (end == p || index < -1 || index > INT_MAX)
        return LINE_INVALID;
    p = end;

    const float t = strtof_c(p, &end);
    if (end == p || isnan(t) || t < 0.f || t > 1.f)
        return LINE_INVALID;

    *pair_index = (int)index;
    *timestep = t;
    return LINE_ROW;
}

enum LineRead { READ_LINE, READ_END, READ_ERROR, READ_TOO_LONG };

// Reads the next line, up to and including its '\n', into line, taking
// what it reads from *budget. The parser stops at a NUL byte, so what
// follows one is passed over, not kept: a stream of NULs without a newline
// costs no memory, and the budget ends it.
static LineRead read_line(FILE* fp, std::string& line, size_t* budget)
{
    line.clear();
    bool cut = false;
    bool any = false;
    int ch;
    while ((ch = getc(fp)) != EOF)
    {
        if (*budget == 0)
            return READ_TOO_LONG;
        (*budget)--;
        any = true;
        if (ch == '\0')
            cut = true;
        if (!cut)
            line.push_back((char)ch);
        if (ch == '\n')
            break;
    }
    if (ferror(fp))
        return READ_ERROR;
    return any ? READ_LINE : READ_END;
}

int parse_control_table(FILE* fp, size_t max_bytes, std::vector<int>& pair_indices, std::vector<float>& timesteps)
{
    // long long: a table of nothing but newlines has more lines than an int holds
    long long line_number = 0;
    std::string line;
    size_t budget = max_bytes;
    LineRead read;
    while ((read = read_line(fp, line, &budget)) == READ_LINE)
    {
        line_number++;

        int pair_index;
        float timestep;
        const LineKind kind = parse_line(line.c_str(), &pair_index, &timestep);
        if (kind == LINE_SKIPPED)
            continue;
        if (kind == LINE_INVALID)
        {
            fprintf(stderr, "invalid control table line %lld\n", line_number);
            return -1;
        }
        pair_indices.push_back(pair_index);
        timesteps.push_back(timestep);
    }

    // a table cut short by a read error would run with rows missing
    if (read == READ_ERROR)
    {
        fprintf(stderr, "read control table failed\n");
        return -1;
    }
    if (read == READ_TOO_LONG)
    {
        fprintf(stderr, "control table is longer than %zu bytes\n", max_bytes);
        return -1;
    }
    if (pair_indices.empty())
    {
        fprintf(stderr, "control table is empty\n");
        return -1;
    }
    return 0;
}

int read_control_table(const std::wstring& path, std::vector<int>& pair_indices, std::vector<float>& timesteps)
{
    FILE* fp = wfopen(path, "rb");
    if (!fp)
    {
        fprintf(stderr, "open control table failed\n");
        return -1;
    }
    const int ret = parse_control_table(fp, MAX_INPUT_FILE_BYTES, pair_indices, timesteps);
    fclose(fp);
    return ret;
}
