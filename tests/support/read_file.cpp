/*
 * Reads a file in binary mode in 64 KB pieces, appending each until fread returns 0.
 */
#include "read_file.h"

#include <stdio.h>

std::string read_file(const std::string& path)
{
    std::string data;
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp)
        return data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        data.append(buf, n);
    fclose(fp);
    return data;
}
