#include "control_table.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "c_numbers.h"
#include "files.h"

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

int read_control_table(const std::wstring& path, std::vector<int>& pair_indices, std::vector<float>& timesteps)
{
    FILE* fp = wfopen(path, "rb");
    if (!fp)
    {
        fprintf(stderr, "open control table failed\n");
        return -1;
    }

    // a read error ends the table like the end of the file
    int line_number = 0;
    char line[256];
    while (fgets(line, sizeof(line), fp))
    {
        line_number++;

        int pair_index;
        float timestep;
        const LineKind kind = parse_line(line, &pair_index, &timestep);
        if (kind == LINE_SKIPPED)
            continue;
        if (kind == LINE_INVALID)
        {
            fprintf(stderr, "invalid control table line %d\n", line_number);
            fclose(fp);
            return -1;
        }
        pair_indices.push_back(pair_index);
        timesteps.push_back(timestep);
    }
    fclose(fp);

    if (pair_indices.empty())
    {
        fprintf(stderr, "control table is empty\n");
        return -1;
    }
    return 0;
}
