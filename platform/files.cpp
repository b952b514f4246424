#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "unicode.h"

FILE* wfopen(const std::wstring& path, const char* mode)
{
    FILE* fp = fopen(bytes_from_wide(path).c_str(), mode);

    // glibc opens a directory for reading; _wfopen does not, and callers
    // that test whether a file opens rely on that
    struct stat st;
    if (fp && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode))
    {
        fclose(fp);
        errno = EISDIR;
        return NULL;
    }
    return fp;
}

static int attributes_of(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return FILE_ATTR_EXISTS | FILE_ATTR_DIRECTORY;
    if (S_ISREG(st.st_mode))
        return FILE_ATTR_EXISTS;
    return FILE_ATTR_EXISTS | FILE_ATTR_DEVICE; // fifos, sockets, devices
}

int get_file_attributes(const std::wstring& path)
{
    struct stat st;
    if (path.empty() || stat(bytes_from_wide(path).c_str(), &st) != 0)
        return FILE_ATTR_NONE;
    return attributes_of(st);
}

bool get_file_identity(const std::wstring& path, FileIdentity* identity)
{
    struct stat st;
    if (path.empty() || stat(bytes_from_wide(path).c_str(), &st) != 0)
        return false;
    identity->device = (unsigned long long)st.st_dev;
    identity->inode = (unsigned long long)st.st_ino;
    return true;
}

// Splits a path at its last '/': the directory part ("." when there is none)
// and the last component.
static void split_last_component(const std::string& path, std::string& dir, std::string& name)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        dir = ".";
        name = path;
        return;
    }
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

static bool names_an_entry(const std::string& name)
{
    return !name.empty() && name != "." && name != "..";
}

// The directory part of a path opened from at: the kernel's own lookup, so
// links and ".." behave as they will for the open or rename to come.
static int open_directory_at(int at, const std::string& dir)
{
    return openat(at, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

static bool identity_of_open_file(int fd, FileIdentity* identity)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    identity->device = (unsigned long long)st.st_dev;
    identity->inode = (unsigned long long)st.st_ino;
    return true;
}

static bool read_link_at(int dirfd, const std::string& name, std::string& target)
{
    // a link's size is not always known up front: grow until it fits
    for (size_t size = 256; size <= 1 << 20; size *= 2)
    {
        target.resize(size);
        const ssize_t n = readlinkat(dirfd, name.c_str(), &target[0], size);
        if (n < 0)
            return false;
        if ((size_t)n < size)
        {
            target.resize(n);
            return true;
        }
    }
    return false;
}

bool get_entry_identity(const std::wstring& path, EntryIdentity* entry)
{
    std::string dir, name;
    split_last_component(bytes_from_wide(path), dir, name);
    if (!names_an_entry(name))
        return false;
    const int fd = open_directory_at(AT_FDCWD, dir);
    if (fd < 0)
        return false;
    const bool ok = identity_of_open_file(fd, &entry->directory);
    close(fd);
    entry->name = wide_from_bytes(name);
    return ok;
}

// A lookup taken one component at a time, as the kernel takes it, so that
// every link it follows is seen: the directory it stands in and the links
// followed so far.
struct Lookup
{
    int at;
    int links;
};

// the kernel's own limit on links in one lookup
static const int max_links = 40;

static bool move_to(Lookup& lookup, int fd)
{
    if (fd < 0)
        return false;
    close(lookup.at);
    lookup.at = fd;
    return true;
}

// A path that starts with '/' starts from the root.
static bool start_from(Lookup& lookup, const std::string& path)
{
    return path.empty() || path[0] != '/' || move_to(lookup, open_directory_at(AT_FDCWD, "/"));
}

// Appends the entry name of the directory the lookup stands in.
static bool add_entry(const Lookup& lookup, const std::string& name, std::vector<EntryIdentity>& chain)
{
    EntryIdentity entry;
    if (!identity_of_open_file(lookup.at, &entry.directory))
        return false;
    entry.name = wide_from_bytes(name);
    chain.push_back(entry);
    return true;
}

// The link name joins the chain, and its target takes its place in front of
// rest; a relative target starts from the link's own directory. A link the
// lookup gives up at joins too: a file in its place would end the lookup.
static bool follow_link(Lookup& lookup, const std::string& name, std::string& rest, std::vector<EntryIdentity>& chain)
{
    if (!add_entry(lookup, name, chain))
        return false;
    std::string target;
    if (++lookup.links > max_links || !read_link_at(lookup.at, name, target) || target.empty())
        return false;
    if (!start_from(lookup, target))
        return false;
    rest.insert(0, target);
    return true;
}

// Looks path up from where lookup stands. With to_entry its last component
// names an entry, which ends the chain, whether or not it exists; without,
// every component is a directory, and lookup ends standing in the last.
// When it fails, chain keeps the links met on the way.
static bool look_up(Lookup& lookup, const std::string& path, bool to_entry, std::vector<EntryIdentity>& chain)
{
    if (!start_from(lookup, path))
        return false;
    std::string rest = path;
    for (;;)
    {
        const size_t start = rest.find_first_not_of('/');
        if (start == std::string::npos)
            return !to_entry; // "dir/" names no entry
        const size_t end = std::min(rest.find('/', start), rest.size());
        const std::string name = rest.substr(start, end - start);
        rest.erase(0, end);
        const bool last = to_entry && rest.empty();
        if (last && !names_an_entry(name))
            return false;
        if (name == ".")
            continue;
        if (name == "..")
        {
            // taken from where the links led, not from the text
            if (!move_to(lookup, open_directory_at(lookup.at, "..")))
                return false;
            continue;
        }

        struct stat st;
        if (fstatat(lookup.at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            // where a file created under this name would appear
            return last && errno == ENOENT && add_entry(lookup, name, chain);
        }
        if (S_ISLNK(st.st_mode))
        {
            if (!follow_link(lookup, name, rest, chain))
                return false;
            continue;
        }
        if (last)
            return add_entry(lookup, name, chain);
        if (!move_to(lookup, openat(lookup.at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))
            return false;
    }
}

// A lookup standing in the current directory.
static bool start_lookup(Lookup& lookup)
{
    lookup.at = open_directory_at(AT_FDCWD, ".");
    lookup.links = 0;
    return lookup.at >= 0;
}

bool get_entry_chain(const std::wstring& path, std::vector<EntryIdentity>& chain)
{
    Lookup lookup;
    if (!start_lookup(lookup))
        return false;
    const bool ok = look_up(lookup, bytes_from_wide(path), true, chain);
    close(lookup.at);
    return ok;
}

bool get_final_entry(const std::wstring& path, EntryIdentity* entry)
{
    std::vector<EntryIdentity> chain;
    if (!get_entry_chain(path, chain))
        return false;
    *entry = chain.back();
    return true;
}

void get_entry_chains_in(const std::wstring& dir, const std::vector<std::wstring>& names,
                         std::vector<EntryIdentity>& dir_links,
                         std::vector<std::pair<EntryIdentity, size_t> >& entries)
{
    Lookup in_dir;
    if (!start_lookup(in_dir))
        return;
    // the '/' that joins dir and a name: an empty dir is the root
    if (look_up(in_dir, bytes_from_wide(dir) + "/", false, dir_links))
    {
        std::vector<EntryIdentity> chain;
        for (size_t i = 0; i < names.size(); i++)
        {
            Lookup lookup = {fcntl(in_dir.at, F_DUPFD_CLOEXEC, 0), in_dir.links};
            if (lookup.at < 0)
                continue;
            chain.clear();
            look_up(lookup, bytes_from_wide(names[i]), true, chain);
            close(lookup.at);
            for (EntryIdentity& entry : chain)
                entries.push_back(std::make_pair(std::move(entry), i));
        }
    }
    close(in_dir.at);
}

std::wstring get_executable_path()
{
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", &buf[0], buf.size());
    if (n <= 0 || (size_t)n >= buf.size())
        return std::wstring();
    buf.resize(n);
    return wide_from_bytes(buf);
}

bool get_full_path(const std::wstring& path, std::wstring& full)
{
    if (path.empty())
        return false;

    std::wstring joined = path;
    if (path[0] != L'/')
    {
        char* cwd = getcwd(NULL, 0);
        if (!cwd)
            return false;
        joined = wide_from_bytes(cwd) + L"/" + path;
        free(cwd);
    }

    // fold the components lexically, as the Windows call does
    std::vector<std::wstring> parts;
    size_t i = 0;
    while (i <= joined.size())
    {
        size_t j = joined.find(L'/', i);
        if (j == std::wstring::npos)
            j = joined.size();
        std::wstring part = joined.substr(i, j - i);
        if (part == L"..")
        {
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!part.empty() && part != L".")
        {
            parts.push_back(part);
        }
        i = j + 1;
    }

    full.clear();
    for (const std::wstring& part : parts)
        full += L"/" + part;
    if (full.empty() || (path.back() == L'/' && full.size() > 1))
        full += L"/";
    return true;
}

bool enumerate_directory_files(const std::wstring& dirpath, std::vector<std::wstring>& names)
{
    DIR* dir = opendir(bytes_from_wide(dirpath).c_str());
    if (!dir)
        return false;

    const int dfd = dirfd(dir);
    for (;;)
    {
        errno = 0;
        struct dirent* ent = readdir(dir);
        if (!ent)
            break;

        struct stat st;
        if (fstatat(dfd, ent->d_name, &st, 0) == 0)
        {
            if (attributes_of(st) != FILE_ATTR_EXISTS)
                continue; // directories, ".", "..", devices, fifos
        }
        else if (ent->d_type == DT_DIR)
        {
            continue;
        }
        // an entry that cannot be examined (a dangling link) is listed, so
        // that its failure is reported by name when it is read
        names.push_back(wide_from_bytes(ent->d_name));
    }
    closedir(dir);
    return true;
}

bool enumerate_directory_entries(const std::wstring& dirpath, std::vector<std::wstring>& names)
{
    DIR* dir = opendir(bytes_from_wide(dirpath).c_str());
    if (!dir)
        return false;
    while (struct dirent* ent = readdir(dir))
    {
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0)
            names.push_back(wide_from_bytes(ent->d_name));
    }
    closedir(dir);
    return true;
}

int create_directories(const std::wstring& path)
{
    std::string p = bytes_from_wide(path);
    if (p.empty())
        return -1;

    for (size_t i = 1; i <= p.size(); i++)
    {
        if (i < p.size() && p[i] != '/')
            continue;
        std::string prefix = p.substr(0, i);
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            return -1;
    }

    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}
