#include "available_memory.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// cgroup v1 writes "no limit" as the largest page count in bytes (just
// under 2^63); nothing real comes near this.
static const uint64_t CGROUP_NO_LIMIT = 1ull << 62;

static uint64_t headroom(uint64_t limit, uint64_t used)
{
    return limit > used ? limit - used : 0;
}

// "Key:   123 kB" lines of /proc files; false when the key is missing.
static bool read_proc_kb(const char* path, const char* key, uint64_t* bytes)
{
    std::ifstream in(path);
    const size_t key_length = strlen(key);
    std::string line;
    while (std::getline(in, line))
    {
        if (line.compare(0, key_length, key) == 0 && line.size() > key_length && line[key_length] == ':')
        {
            *bytes = strtoull(line.c_str() + key_length + 1, 0, 10) * 1024;
            return true;
        }
    }
    return false;
}

// "key value" lines of a cgroup's memory.stat.
static bool read_stat_value(const std::string& path, const char* key, uint64_t* value)
{
    std::ifstream in(path);
    std::string name;
    uint64_t number = 0;
    while (in >> name >> number)
    {
        if (name == key)
        {
            *value = number;
            return true;
        }
    }
    return false;
}

// The first word of a cgroup file: a number, or "max" (no limit).
static bool read_cgroup_value(const std::string& path, uint64_t* value)
{
    std::ifstream in(path);
    std::string word;
    if (!(in >> word))
        return false;
    if (word == "max")
    {
        *value = UINT64_MAX;
        return true;
    }
    char* end = 0;
    *value = strtoull(word.c_str(), &end, 10);
    return end != word.c_str() && *end == '\0';
}

static std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
static std::string unescape_mount_path(const std::string& path)
{
    std::string out;
    for (size_t i = 0; i < path.size(); i++)
    {
        if (path[i] == '\\' && i + 3 < path.size())
        {
            const std::string digits = path.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos)
            {
                out += (char)strtol(digits.c_str(), 0, 8);
                i += 3;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

struct CgroupMount
{
    std::string root;  // the hierarchy's path that is mounted
    std::string point; // where it is mounted
};

// The mount of the v2 hierarchy, or of the v1 hierarchy that has the
// memory controller.
static bool find_cgroup_mount(const std::string& proc_self, bool v2, CgroupMount* mount)
{
    std::ifstream in(proc_self + "/mountinfo");
    std::string line;
    while (std::getline(in, line))
    {
        // id parent major:minor root point options [optional...] - type source super-options
        const std::vector<std::string> fields = split(line, ' ');
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            dash++;
        if (fields.size() < 5 || dash + 3 >= fields.size())
            continue;
        const std::string& type = fields[dash + 1];
        bool memory = false;
        for (const std::string& option : split(fields[dash + 3], ','))
            memory = memory || option == "memory";
        if ((v2 && type == "cgroup2") || (!v2 && type == "cgroup" && memory))
        {
            mount->root = unescape_mount_path(fields[3]);
            mount->point = unescape_mount_path(fields[4]);
            return true;
        }
    }
    return false;
}

// The process's group in the v2 hierarchy ("0::path") or in the v1
// hierarchy of the memory controller ("id:...,memory,...:path").
static bool find_own_cgroup(const std::string& proc_self, bool v2, std::string* path)
{
    std::ifstream in(proc_self + "/cgroup");
    std::string line;
    while (std::getline(in, line))
    {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        bool memory = false;
        for (const std::string& controller : split(controllers, ','))
            memory = memory || controller == "memory";
        if ((v2 && line.compare(0, first, "0") == 0 && controllers.empty()) || (!v2 && memory))
        {
            *path = line.substr(second + 1);
            return true;
        }
    }
    return false;
}

// The least headroom of the levels from the process's group up to the
// mount's top; UINT64_MAX when no level has a limit.
static uint64_t cgroup_headroom(const std::string& proc_self, bool v2)
{
    CgroupMount mount;
    std::string group;
    if (!find_cgroup_mount(proc_self, v2, &mount) || !find_own_cgroup(proc_self, v2, &group))
        return UINT64_MAX;

    // the group's path is seen from the hierarchy's root; the mount may show
    // only a part of it (in a container, its own group)
    std::string dir = mount.point;
    if (mount.root == "/")
        dir += group == "/" ? "" : group;
    else if (group.compare(0, mount.root.size(), mount.root) == 0
             && (group.size() == mount.root.size() || group[mount.root.size()] == '/'))
        dir += group.substr(mount.root.size());

    const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usage_file = v2 ? "/memory.current" : "/memory.usage_in_bytes";
    uint64_t least = UINT64_MAX;
    for (;;)
    {
        uint64_t limit = 0;
        uint64_t usage = 0;
        if (read_cgroup_value(dir + limit_file, &limit) && limit < CGROUP_NO_LIMIT
            && read_cgroup_value(dir + usage_file, &usage))
        {
            // page cache of files not in use goes before the limit bites
            uint64_t inactive = 0;
            const std::string stat = dir + "/memory.stat";
            if (v2 || !read_stat_value(stat, "total_inactive_file", &inactive))
                read_stat_value(stat, "inactive_file", &inactive);
            const uint64_t used = usage - (inactive < usage ? inactive : usage);
            const uint64_t room = headroom(limit, used);
            least = room < least ? room : least;
        }

        if (dir.size() <= mount.point.size())
            break;
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash < mount.point.size())
            dir = mount.point;
        else
            dir.resize(slash);
    }
    return least;
}

// The soft limit minus what the process uses of it (status_key of the
// status file); UINT64_MAX without one.
static uint64_t rlimit_headroom(int resource, const std::string& status, const char* status_key)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    uint64_t used = 0;
    if (!read_proc_kb(status.c_str(), status_key, &used))
        used = 0;
    return headroom((uint64_t)limit.rlim_cur, used);
}

static uint64_t least(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

static uint64_t round_up_to_pages(uint64_t bytes)
{
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    return (bytes + page - 1) / page * page;
}

MemoryHeadroom memory_headroom(const std::string& proc)
{
    MemoryHeadroom room;
    uint64_t available = 0;
    room.resident = read_proc_kb((proc + "/meminfo").c_str(), "MemAvailable", &available) ? available : UINT64_MAX;
    room.resident = least(room.resident, cgroup_memory_headroom(proc + "/self"));

    const std::string status = proc + "/self/status";
    room.below_address_limit = rlimit_headroom(RLIMIT_AS, status, "VmSize");
    room.below_data_limit = rlimit_headroom(RLIMIT_DATA, status, "VmData");
    room.address_space = least(room.below_address_limit, room.below_data_limit);
    return room;
}

uint64_t available_memory_bytes()
{
    const MemoryHeadroom room = memory_headroom("/proc");
    return least(room.resident, room.address_space);
}

uint64_t cgroup_memory_headroom(const std::string& proc_self)
{
    // a machine may have both: the v1 memory controller and a v2 hierarchy
    // without it (whose groups then have no memory files)
    const uint64_t v2 = cgroup_headroom(proc_self, true);
    const uint64_t v1 = cgroup_headroom(proc_self, false);
    return v2 < v1 ? v2 : v1;
}

void return_free_heap_memory()
{
    malloc_trim(0);
}

void return_large_blocks_when_freed()
{
    // setting the threshold also stops its growth
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

// the main arena and one for every other thread
static const int HELD_HEAP_ARENAS = 2;

// what a 64-bit C library maps for the heap of an arena other than the main
// one (twice the largest threshold it sets for mapping a block on its own)
static const uint64_t ARENA_HEAP_BYTES = 64ull << 20;

void keep_heap_arenas_few_under_address_limit()
{
    if (address_space_limited())
        mallopt(M_ARENA_MAX, HELD_HEAP_ARENAS);
}

// The arenas the C library has made, as malloc_info lists them.
static int heap_arenas_made()
{
    char* text = 0;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (!out)
        return 0;
    malloc_info(0, out);
    fclose(out);
    int arenas = 0;
    for (const char* at = text; at && (at = strstr(at, "<heap nr=")); at++)
        arenas++;
    free(text);
    return arenas;
}

uint64_t heap_arena_address_space_to_come()
{
    if (!address_space_limited())
        return 0;
    const int made = heap_arenas_made();
    return made < HELD_HEAP_ARENAS ? (uint64_t)(HELD_HEAP_ARENAS - std::max(made, 1)) * ARENA_HEAP_BYTES : 0;
}

ThreadStack default_thread_stack()
{
    ThreadStack stack = {0, 0};
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0)
        return stack;
    size_t size = 0, guard = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    stack.stack = size;
    stack.guard = round_up_to_pages(guard);
    return stack;
}

// A size as the OpenMP runtime reads it from its environment: digits, then
// B, K, M or G (K when none), spaces around either; false when it is not.
static bool parse_openmp_stack_size(const char* text, uint64_t* bytes)
{
    while (isspace((unsigned char)*text))
        text++;
    if (!isdigit((unsigned char)*text))
        return false;
    errno = 0;
    char* end = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0)
        return false;
    while (isspace((unsigned char)*end))
        end++;
    int shift = 10;
    if (*end != '\0')
    {
        const char* units = "bkmg";
        const char* unit = strchr(units, tolower((unsigned char)*end));
        if (!unit)
            return false;
        shift = 10 * (int)(unit - units);
        end++;
        while (isspace((unsigned char)*end))
            end++;
        if (*end != '\0')
            return false;
    }
    if (((value << shift) >> shift) != value)
        return false;
    *bytes = value << shift;
    return true;
}

uint64_t openmp_thread_stack_bytes()
{
    const uint64_t default_stack = default_thread_stack().stack;
    uint64_t size = 0;
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"})
    {
        const char* value = getenv(name);
        if (value && parse_openmp_stack_size(value, &size))
            break;
        size = 0;
    }
    // the runtime keeps the default where the system refuses the size
    return size >= (uint64_t)PTHREAD_STACK_MIN ? round_up_to_pages(size) : default_stack;
}

bool address_space_limited()
{
    struct rlimit limit;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA})
    {
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            return true;
    }
    return false;
}
