/*
 * Finds the cgroup mounts, makes one group there and drives it through its control files. The
 * constructor sets path and the v1 or v2 file names together, trying v1 first. An empty path means
 * no group, so callers check made() before they use the rest.
 */
#include "memory_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

MemoryCgroup::MemoryCgroup()
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string v1, v2;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word)
            words.push_back(word);
        // Optional fields start at word 6 and run up to a lone "-"; the type, source and super
        // options follow it.
        size_t dash = 6;
        while (dash < words.size() && words[dash] != "-")
            dash++;
        if (dash + 3 >= words.size() || words[3] != "/")
            continue;
        // The added commas make this match a whole option: "rw,memory" passes, "rw,memoryx" does
        // not.
        if (words[dash + 1] == "cgroup" && ("," + words[dash + 3] + ",").find(",memory,") != std::string::npos)
            v1 = words[4];
        if (words[dash + 1] == "cgroup2")
            v2 = words[4];
    }

    // one name per group a test process makes
    static std::atomic<int> made_here(0);
    const std::string name = "/lattix-test-" + std::to_string(getpid()) + "-" + std::to_string(made_here++);
    if (!v1.empty() && mkdir((v1 + name).c_str(), 0755) == 0)
    {
        path = v1 + name;
        limit_file = "/memory.limit_in_bytes";
        peak_file = "/memory.max_usage_in_bytes";
    }
    else if (!v2.empty())
    {
        // A v2 group gets memory files only when its parent hands the controller down.
        std::ofstream(v2 + "/cgroup.subtree_control") << "+memory";
        if (mkdir((v2 + name).c_str(), 0755) == 0)
        {
            path = v2 + name;
            limit_file = "/memory.max";
            peak_file = "/memory.peak";
        }
    }
    // Clearing path makes made() false and keeps the destructor from a second rmdir.
    if (!path.empty() && access((path + limit_file).c_str(), W_OK) != 0)
    {
        rmdir(path.c_str());
        path.clear();
    }
}

MemoryCgroup::~MemoryCgroup()
{
    if (!path.empty())
        rmdir(path.c_str());
}

bool MemoryCgroup::set_limit(unsigned long long bytes) const
{
    std::ofstream out(path + limit_file);
    out << bytes;
    // The kernel's refusal of a value shows only when the buffer is written, so flush before
    // testing the stream.
    out.flush();
    return (bool)out;
}

unsigned long long MemoryCgroup::peak() const
{
    unsigned long long bytes = 0;
    std::ifstream(path + peak_file) >> bytes;
    return bytes;
}

std::vector<std::string> MemoryCgroup::wrap(const std::vector<std::string>& argv) const
{
    // The group's file is $0 and argv is "$@", so the shell parses neither; exec keeps the pid
    // just written.
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", path + "/cgroup.procs"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}
