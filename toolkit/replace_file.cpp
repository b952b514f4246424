/*
 * Fills a uniquely named sibling and renames it over the target, so the old content stays in place
 * until the new is complete. The sibling sits in the target's directory because rename cannot
 * cross filesystems.
 */
#include "replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "unicode.h"

// Opens a fresh hidden sibling of path; fills tmppath. Returns the descriptor
// or -1. Created with mode 0666 so the umask applies as it does to fopen.
static int create_sibling(const std::string& path, std::string& tmppath)
{
    // Atomic, so threads calling at once draw different numbers; the pid tells processes apart.
    static std::atomic<unsigned> counter(0);

    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.size() > 200)
        base.resize(200); // the whole name stays within NAME_MAX

    for (int attempt = 0; attempt < 100; attempt++)
    {
        char suffix[64];
        // For out/a.png, pid 1234 and counter 0, tmppath becomes out/.a.png.1234-0.tmp.
        snprintf(suffix, sizeof(suffix), ".%ld-%u.tmp", (long)getpid(), counter++);
        tmppath = dir + "." + base + suffix;
        int fd = open(tmppath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken earns another try, with the next counter value.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int replace_file(const std::wstring& path, bool (*write)(FILE* fp, const void* context), const void* context)
{
    const std::string target = bytes_from_wide(path);
    if (target.empty())
        return 0;

    std::string tmppath;
    int fd = create_sibling(target, tmppath);
    if (fd < 0)
        return 0;

    FILE* fp = fdopen(fd, "wb");
    if (!fp)
    {
        close(fd);
        unlink(tmppath.c_str());
        return 0;
    }

    bool ok = write(fp, context);
    ok = fflush(fp) == 0 && !ferror(fp) && ok;
    // ok stands last so that fclose runs even after a failed write; it also closes fd.
    ok = fclose(fp) == 0 && ok;
    if (ok && rename(tmppath.c_str(), target.c_str()) == 0)
        return 1;

    unlink(tmppath.c_str());
    return 0;
}
