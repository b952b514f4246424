// A cap on the memory this process may map, for a test whose fault could
// take the machine's memory: the soft data limit (RLIMIT_DATA) set to what
// the process maps now and some more, and given back at the end of the
// scope. Where the heap meter is not built in (sanitizer builds, whose
// runtimes map far beyond any such limit) it caps nothing.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "heap_meter.h"

class DataCap
{
public:
    explicit DataCap(size_t more_bytes)
        : capped(false)
    {
        if (!heap_meter_available() || getrlimit(RLIMIT_DATA, &before) != 0)
            return;
        struct rlimit cap = before;
        const rlim_t wanted = (rlim_t)(mapped_data_bytes() + more_bytes);
        if (before.rlim_cur != RLIM_INFINITY && before.rlim_cur < wanted)
            return;
        cap.rlim_cur = wanted;
        capped = setrlimit(RLIMIT_DATA, &cap) == 0;
    }

    ~DataCap()
    {
        if (capped)
            setrlimit(RLIMIT_DATA, &before);
    }

    DataCap(const DataCap&) = delete;
    DataCap& operator=(const DataCap&) = delete;

private:
    // VmData of /proc/self/status
    static size_t mapped_data_bytes()
    {
        FILE* fp = fopen("/proc/self/status", "r");
        if (!fp)
            return 0;
        size_t kb = 0;
        char line[256];
        while (fgets(line, sizeof(line), fp))
        {
            if (strncmp(line, "VmData:", 7) == 0)
                kb = strtoull(line + 7, 0, 10);
        }
        fclose(fp);
        return kb * 1024;
    }

    bool capped;
    struct rlimit before;
};
