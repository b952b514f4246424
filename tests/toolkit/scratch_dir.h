// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the test ends. Paths are byte strings,
// as the file system has them; wide() gives the form the programs use.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unicode.h"

class ScratchDir
{
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/toolkit-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        root = made ? made : "";
    }

    ~ScratchDir()
    {
        std::error_code ignored;
        if (!root.empty())
            std::filesystem::remove_all(root, ignored);
    }

    // Full byte path of a name inside the directory.
    std::string path(const std::string& name) const
    {
        return root + "/" + name;
    }

    std::wstring wide(const std::string& name) const
    {
        return wide_from_bytes(path(name));
    }

    void write(const std::string& name, const std::vector<unsigned char>& bytes) const
    {
        FILE* fp = fopen(path(name).c_str(), "wb");
        if (fp)
        {
            if (!bytes.empty())
                fwrite(bytes.data(), 1, bytes.size(), fp);
            fclose(fp);
        }
    }

    void mkdir(const std::string& name) const
    {
        ::mkdir(path(name).c_str(), 0777);
    }

    // Names of every entry, hidden ones included, in no particular order.
    std::vector<std::string> entries(const std::string& dir = "") const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? root : path(dir), ignored))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string root;
};

inline bool file_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
