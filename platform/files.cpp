#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool get_final_entry(const std::wstring& path, EntryIdentity* entry)
{
    // the kernel's own limit on links in one lookup
    const int max_links = 40;

    std::string dir, name;
    split_last_component(bytes_from_wide(path), dir, name);
    int at = AT_FDCWD;
    for (int links = 0;; links++)
    {
        const int fd = names_an_entry(name) ? open_directory_at(at, dir) : -1;
        if (at != AT_FDCWD)
            close(at);
        if (fd < 0)
            return false;
        at = fd;

        struct stat st;
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno == ENOENT)
                break; // where a file created under this name would appear
            close(at);
            return false;
        }
        if (!S_ISLNK(st.st_mode))
            break;

        std::string target;
        if (links == max_links || !read_link_at(at, name, target))
        {
            close(at);
            return false;
        }
        // a relative target starts from the link's own directory, at
        split_last_component(target, dir, name);
    }

    const bool ok = identity_of_open_file(at, &entry->directory);
    close(at);
    entry->name = wide_from_bytes(name);
    return ok;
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
