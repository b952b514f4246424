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
