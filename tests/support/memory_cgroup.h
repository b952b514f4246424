// A memory cgroup of a test's own with a limit, made where the test may (as
// root, with cgroup v1's memory controller or v2 with the memory controller
// at the top), and removed with the object. Processes join it through a
// shell that writes itself into it before it runs the program.
#pragma once

#include <string>
#include <vector>

class MemoryCgroup
{
public:
    MemoryCgroup();
    ~MemoryCgroup();

    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    bool made() const { return !path.empty(); }

    bool set_limit(unsigned long long bytes) const;

    // The group's peak usage in bytes; 0 when it cannot be read.
    unsigned long long peak() const;

    // argv run inside the group
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

private:
    std::string path;
    std::string limit_file;
    std::string peak_file;
};
