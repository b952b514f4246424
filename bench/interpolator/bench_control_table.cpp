// Reading a control table: the rate of short rows, of one long line, and
// the memory the rows hold. Prints figures; never run by ctest.
//
//   lattix_bench_control_table [megabytes]   (default 200)
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bench_timing.h"
#include "control_table.h"
#include "run_process.h"

// Parses text as a table; prints MB/s, rows and the resident memory the
// read added.
static void bench_table(const char* name, const std::string& text)
{
    const long rss0 = process_status_kb(0, "VmRSS");
    size_t rows = 0;
    long grown_kb = 0;
    const LoopTiming t = time_loops(3, [&] {
        FILE* fp = fmemopen((void*)text.data(), text.size(), "rb");
        if (!fp)
            return;
        ControlRows table;
        if (parse_control_table(fp, text.size(), table) == 0)
            rows = table.size();
        grown_kb = std::max(grown_kb, process_status_kb(0, "VmRSS") - rss0);
        fclose(fp);
    });
    const double mb = text.size() / 1048576.0;
    printf("%-28s %8.1f MB  %11zu rows  %8.1f MB/s (best %6.0f ms, mean %6.0f ms)  rows hold %8.1f MB\n", name, mb,
           rows, mb / (t.min_ms * 1e-3), t.min_ms, t.mean_ms, grown_kb / 1024.0);
}

int main(int argc, char** argv)
{
    const size_t mb = argc > 1 ? (size_t)atol(argv[1]) : 200;
    const size_t bytes = mb << 20;

    std::string rows;
    rows.reserve(bytes + 16);
    while (rows.size() < bytes)
        rows += "12 0.375\n";
    bench_table("short rows", rows);

    std::string minimal;
    minimal.reserve(bytes + 16);
    while (minimal.size() < bytes)
        minimal += "0 0\n";
    bench_table("4-byte rows", minimal);

    std::string line = "0 0.5 ";
    line.reserve(bytes + 16);
    line.append(bytes - line.size(), 'x');
    line += "\n1 0.25\n";
    bench_table("one long line", line);
    return 0;
}
