// File-system calls by wide path: the Linux stand-ins for the Win32 calls the
// programs were designed around (_wfopen, GetFileAttributesW, FindFirstFileW,
// GetFullPathNameW, GetModuleFileNameW). Wide paths map to bytes through
// platform/unicode.h, so any file name round-trips exactly.
#pragma once

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

// fopen by wide path; mode as for fopen.
FILE* wfopen(const std::wstring& path, const char* mode);

enum FileAttributes
{
    FILE_ATTR_NONE = 0,      // the path does not exist or cannot be reached
    FILE_ATTR_EXISTS = 1,
    FILE_ATTR_DIRECTORY = 2, // set together with FILE_ATTR_EXISTS
    FILE_ATTR_DEVICE = 4,    // anything not a regular file or a directory
};

// Attributes of the file a path names (symbolic links followed).
int get_file_attributes(const std::wstring& path);

// What makes a file itself whatever path names it: two paths name the same
// file when their identities are equal.
struct FileIdentity
{
    unsigned long long device;
    unsigned long long inode;

    bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
    bool operator<(const FileIdentity& o) const
    {
        return device < o.device || (device == o.device && inode < o.inode);
    }
};

// The identity of the file a path names (symbolic links followed); false
// when it does not exist or cannot be reached.
bool get_file_identity(const std::wstring& path, FileIdentity* identity);

// A directory entry itself: the directory that holds it and its name there.
// A rename onto a path replaces an entry, not the file behind it, so two
// hard links to one file are two entries.
struct EntryIdentity
{
    FileIdentity directory;
    std::wstring name;

    bool operator==(const EntryIdentity& o) const { return directory == o.directory && name == o.name; }
    bool operator<(const EntryIdentity& o) const
    {
        return directory < o.directory || (directory == o.directory && name < o.name);
    }
};

// The entry a rename onto path replaces: the directory part resolved as the
// kernel resolves it (every link followed, ".." taken after them), the last
// component taken as it is, whether or not it exists. False when the
// directory cannot be reached or the last component is empty, "." or "..".
bool get_entry_identity(const std::wstring& path, EntryIdentity* entry);

// The entry through which opening path finally reaches a file: while the
// entry is a symbolic link, its target is taken from the link's directory.
// An entry that does not exist ends the walk too (a dangling link's target
// is where a new file would appear). False when a directory on the way
// cannot be reached, a target ends in no file name, or there are more than
// 40 links (a loop).
bool get_final_entry(const std::wstring& path, EntryIdentity* entry);

// Every entry through which opening path reaches a file, appended in the
// order the lookup meets them: each symbolic link it follows, in a
// directory component or the last, then the final entry. A rename onto any
// of them changes what path opens. False where get_final_entry fails; chain
// then holds the links met before the lookup gave up, the one it gave up at
// included (a file in place of any of them would let it through).
bool get_entry_chain(const std::wstring& path, std::vector<EntryIdentity>& chain);

// get_entry_chain for dir + "/" + name for each of names, with dir looked up
// once: dir_links receives the links met on the way to dir, with which every
// chain begins, and entries the rest of each name's chain, each entry paired
// with the index of its name. The 40 links count across both parts. When
// the lookup of dir fails, no name is looked up.
void get_entry_chains_in(const std::wstring& dir, const std::vector<std::wstring>& names,
                         std::vector<EntryIdentity>& dir_links,
                         std::vector<std::pair<EntryIdentity, size_t> >& entries);

// The running executable's full path.
std::wstring get_executable_path();

// Makes a path absolute against the current directory and folds ".", ".."
// and repeated separators, without touching the file system beyond getcwd.
// Returns false when the path is empty or the current directory is unknown.
bool get_full_path(const std::wstring& path, std::wstring& full);

// Appends to names each entry of a directory that is neither a directory nor
// a device ("." and ".." included in what is skipped), in the order the file
// system returns them. Returns false when the directory cannot be opened; an
// error in the middle of the walk just ends it.
bool enumerate_directory_files(const std::wstring& dirpath, std::vector<std::wstring>& names);

// Appends to names every entry of a directory but "." and "..", of any
// kind, in the order the file system returns them. Returns false when the
// directory cannot be opened.
bool enumerate_directory_entries(const std::wstring& dirpath, std::vector<std::wstring>& names);

// mkdir -p: creates a directory and every missing one above it. A directory
// that another thread or process creates at the same moment is no failure.
// Returns 0 on success, -1 otherwise.
int create_directories(const std::wstring& path);
