/*
 * Checks the platform's file functions on real files, mostly inside a scratch directory made for
 * each test. The first tests cover full paths, attributes, opening by wide path and creating
 * directories, also from several threads at once. The rest is about directory entries, which are
 * identified by the device and inode of their directory together with their name. One fixture
 * builds a tree of links, and each path of a table goes through three lookups in it: the final
 * entry, the chain of links leading there, and the entry a rename would replace. The last test
 * compares looking up many names of one directory with looking up each joined path.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "scratch_dir.h"
#include "unicode.h"

static std::string current_directory()
{
    // With a null buffer getcwd allocates one of the size needed, which the caller has to free;
    // free accepts the null of a failure as well.
    char* cwd = getcwd(NULL, 0);
    std::string dir = cwd ? cwd : "";
    free(cwd);
    return dir;
}

struct FullPathCase
{
    const wchar_t* path;
    const wchar_t* full; // null: relative, expected as cwd + "/" + full_relative
    const wchar_t* full_relative;
};

static void PrintTo(const FullPathCase& c, std::ostream* os)
{
    *os << bytes_from_wide(c.path);
}

class FullPath : public testing::TestWithParam<FullPathCase>
{
};

TEST_P(FullPath, FoldsDotsAndSeparators)
{
    const FullPathCase& c = GetParam();
    std::wstring expected = c.full ? std::wstring(c.full) : wide_from_bytes(current_directory()) + L"/" + c.full_relative;
    std::wstring full;
    ASSERT_TRUE(get_full_path(c.path, full));
    EXPECT_EQ(full, expected) << bytes_from_wide(c.path);
}

// In "/a/./b//c/../d" the dot and the doubled slash vanish and ".." takes c away, which leaves
// /a/b/d. A slash at the end is kept, but only one, and ".." at the root stays at the root. The
// relative cases are joined to the current directory.
INSTANTIATE_TEST_SUITE_P(Platform, FullPath, testing::Values(
    FullPathCase{L"/a/b", L"/a/b", nullptr},
    FullPathCase{L"/a/./b//c/../d", L"/a/b/d", nullptr},
    FullPathCase{L"/a/b/", L"/a/b/", nullptr},
    FullPathCase{L"/a/b//", L"/a/b/", nullptr},
    FullPathCase{L"/..", L"/", nullptr},
    FullPathCase{L"/", L"/", nullptr},
    FullPathCase{L"/a/..", L"/", nullptr},
    FullPathCase{L"x", nullptr, L"x"},
    FullPathCase{L"./x/y/../z", nullptr, L"x/z"},
    FullPathCase{L"x/", nullptr, L"x/"}));

TEST(FullPath, EmptyPathFails)
{
    std::wstring full;
    EXPECT_FALSE(get_full_path(L"", full));
}

TEST(FileAttributes, TellFilesDirectoriesAndDevicesApart)
{
    ScratchDir scratch;
    scratch.write("file", {1});
    scratch.mkdir("dir");
    // A fifo gives a device-like entry that needs no privileges to create; only its attributes are
    // asked for, since opening one to read would block until a writer came.
    ASSERT_EQ(mkfifo(scratch.path("fifo").c_str(), 0666), 0);

    EXPECT_EQ(get_file_attributes(scratch.wide("file")), FILE_ATTR_EXISTS);
    EXPECT_EQ(get_file_attributes(scratch.wide("dir")), FILE_ATTR_EXISTS | FILE_ATTR_DIRECTORY);
    EXPECT_EQ(get_file_attributes(scratch.wide("fifo")), FILE_ATTR_EXISTS | FILE_ATTR_DEVICE);
    EXPECT_EQ(get_file_attributes(L"/dev/null"), FILE_ATTR_EXISTS | FILE_ATTR_DEVICE);
    EXPECT_EQ(get_file_attributes(scratch.wide("missing")), FILE_ATTR_NONE);
    EXPECT_EQ(get_file_attributes(L""), FILE_ATTR_NONE);
}

TEST(OpenByWidePath, OpensFilesWithAnyNameButNotDirectories)
{
    ScratchDir scratch;
    // The bytes \xff\xfe are not valid UTF-8, so the file is found again only if the conversion to
    // wide characters and back loses nothing.
    scratch.write("\xff\xfe caf\xc3\xa9", {'x'});
    scratch.mkdir("dir");

    FILE* fp = wfopen(scratch.wide("\xff\xfe caf\xc3\xa9"), "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fgetc(fp), 'x');
    fclose(fp);

    // On Linux a plain fopen of a directory for reading succeeds and only the reads fail, so
    // EISDIR here has to come from wfopen's own handling.
    errno = 0;
    EXPECT_EQ(wfopen(scratch.wide("dir"), "rb"), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(wfopen(scratch.wide("missing"), "rb"), nullptr);
}

TEST(ExecutablePath, IsThisTestProgram)
{
    const std::string exe = bytes_from_wide(get_executable_path());
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    // Inodes are compared instead of path texts, because one file can be reached by several
    // spellings; stat follows /proc/self/exe to the running program.
    struct stat a, b;
    ASSERT_EQ(stat(exe.c_str(), &a), 0);
    ASSERT_EQ(stat("/proc/self/exe", &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(CreateDirectories, CreatesEveryMissingLevel)
{
    ScratchDir scratch;
    EXPECT_EQ(create_directories(scratch.wide("a/b/c")), 0);
    EXPECT_TRUE(get_file_attributes(scratch.wide("a/b/c")) & FILE_ATTR_DIRECTORY);
    EXPECT_EQ(create_directories(scratch.wide("a/b/c")), 0) << "an existing directory is no failure";
    EXPECT_EQ(create_directories(scratch.wide("a/b/c/")), 0);
    EXPECT_EQ(create_directories(scratch.wide("caf\xc3\xa9/\xff")), 0);
    // The check goes by the byte path, so the directory must have been created with the lone \xff
    // byte itself and not with some replacement for it.
    EXPECT_TRUE(file_exists(scratch.path("caf\xc3\xa9/\xff")));
}

TEST(CreateDirectories, FailsThroughAFileOrOnAnEmptyPath)
{
    ScratchDir scratch;
    scratch.write("file", {1});
    // A path that exists is a success only when it is a directory: a plain file at the end fails
    // just as one in the middle does.
    EXPECT_EQ(create_directories(scratch.wide("file")), -1);
    EXPECT_EQ(create_directories(scratch.wide("file/sub")), -1);
    EXPECT_EQ(create_directories(L""), -1);
}

TEST(CreateDirectories, ThreadsCreatingTheSameTreeAllSucceed)
{
    const int threads = 8;
    // Threads can collide only while levels are still missing, so each round starts from a new
    // scratch directory. Twelve levels give them many chances to find that another thread has just
    // made the directory they were about to make, which must count as success.
    for (int round = 0; round < 20; round++)
    {
        ScratchDir scratch;
        std::wstring deep = scratch.wide("t");
        for (int level = 0; level < 12; level++)
            deep += L"/d" + std::to_wstring(level);

        std::atomic<int> ready(0);
        // Starts at 1, which is not the success value, so a result that was never stored fails the
        // check. Each thread writes only its own element, and the elements are read after the
        // joins, so no lock is needed.
        std::vector<int> results(threads, 1);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++)
        {
            workers.emplace_back([&, t]
            {
                ready++;
                // Holds every thread until all eight have arrived, so that the calls overlap;
                // without it the first thread could finish the whole tree before the last one
                // starts.
                while (ready.load() < threads)
                    std::this_thread::yield();
                results[t] = create_directories(deep);
            });
        }
        for (std::thread& w : workers)
            w.join();
        for (int t = 0; t < threads; t++)
            EXPECT_EQ(results[t], 0) << "round " << round << " thread " << t;
        EXPECT_TRUE(get_file_attributes(deep) & FILE_ATTR_DIRECTORY);
    }
}

TEST(EnumerateDirectory, ReportsAMissingDirectory)
{
    std::vector<std::wstring> names;
    EXPECT_FALSE(enumerate_directory_files(L"/nonexistent-dir-for-test", names));
    EXPECT_TRUE(names.empty());
}

TEST(FileIdentity, DeviceAndInodeBothCount)
{
    const FileIdentity a = {1, 7};
    const FileIdentity other_device = {2, 7};
    const FileIdentity other_inode = {1, 8};
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == other_device);
    EXPECT_FALSE(a == other_inode);
    // Exactly one of the two comparisons must hold. If neither did, an ordered container would
    // take the two identities for the same key.
    EXPECT_NE(a < other_device, other_device < a);
    EXPECT_NE(a < other_inode, other_inode < a);

    const EntryIdentity entry = {a, L"x.png"};
    EXPECT_FALSE(entry == (EntryIdentity{other_device, L"x.png"}));
    EXPECT_FALSE(entry == (EntryIdentity{a, L"y.png"}));
    EXPECT_TRUE(entry == (EntryIdentity{a, L"x.png"}));
    const EntryIdentity elsewhere = {other_device, L"x.png"};
    EXPECT_NE(entry < elsewhere, elsewhere < entry);
}

// The entry a path finally reaches and the entry a rename onto it replaces.
struct FinalEntryCase
{
    const char* name;
    const char* path;      // inside the scratch directory
    const char* directory; // where the final entry lies; null: no final entry
    const char* entry;     // its name
    // A link is named by where it lies, not by the path used to reach it: for "d/up" the list is
    // "d/up linked", as the target of the first passes through the second.
    std::string links = ""; // the links met on the way, in order, by their paths, separated by spaces
};

// The paths of the links d/hop<from> to d/hop<to>.
static std::string hops(int from, int to)
{
    std::string links;
    for (int i = from; i <= to; i++)
        links += (i == from ? "d/hop" : " d/hop") + std::to_string(i);
    return links;
}

static std::string repeated(const std::string& link, int times)
{
    std::string links = link;
    for (int i = 1; i < times; i++)
        links += " " + link;
    return links;
}

static void PrintTo(const FinalEntryCase& c, std::ostream* os)
{
    *os << c.name;
}

class FinalEntry : public testing::TestWithParam<FinalEntryCase>
{
protected:
    void SetUp() override
    {
        scratch.mkdir("d");
        scratch.mkdir("d/sub");
        scratch.write("d/file", {1});
        scratch.write("d/sub/inner", {1});
        // Both names share one inode, so the file's identity could not tell them apart; the
        // expected entry for d/hard differs from that of d/file only in its name.
        ASSERT_EQ(link(scratch.path("d/file").c_str(), scratch.path("d/hard").c_str()), 0);
        make_link("d/sub", "linked");
        make_link("file", "d/rel");
        make_link(scratch.path("d/file"), "d/abs");
        make_link("rel", "d/chain");
        make_link("../e/missing", "d/dangling");
        make_link("../linked/../file", "d/up"); // linked/.. is d, not the scratch directory
        // The link names itself, so following it never ends by itself and only the limit on links
        // stops the lookup.
        make_link("loop", "d/loop");
        make_link("sub/", "d/slash");
        make_link("\xff\xfe", "d/bytes");
        make_link("../linked/inner", "d/deep");
        // Unlike d/dangling, whose target is missing from a directory that exists, this one points
        // into a missing directory, so there is no directory to identify a final entry by.
        make_link("../nowhere/file", "d/gone");
        scratch.mkdir("e");
        // 40 links in a row end at the file, 41 are refused as a loop
        make_link("file", "d/hop40");
        // Each link points to the next number, so hop1 passes 40 links up to hop40 and then
        // reaches the file, while hop0 passes 41.
        for (int i = 39; i >= 0; i--)
            make_link("hop" + std::to_string(i + 1), "d/hop" + std::to_string(i));
    }

    // The target is stored in the link as given, so a relative one counts from the link's own
    // directory, whereas path counts from the scratch directory: "file" at "d/rel" leads to
    // d/file.
    void make_link(const std::string& target, const std::string& path)
    {
        ASSERT_EQ(symlink(target.c_str(), scratch.path(path).c_str()), 0) << path;
    }

    ScratchDir scratch;
};

TEST_P(FinalEntry, FollowsLinksToTheLastEntry)
{
    const FinalEntryCase& c = GetParam();
    EntryIdentity entry;
    const bool found = get_final_entry(scratch.wide(c.path), &entry);
    if (!c.directory)
    {
        EXPECT_FALSE(found);
        return;
    }
    ASSERT_TRUE(found);
    FileIdentity directory;
    // The expected directory is itself looked up by path and compared by identity, so it does not
    // matter through which links or dots the lookup arrived there.
    ASSERT_TRUE(get_file_identity(scratch.wide(c.directory), &directory));
    EXPECT_TRUE(entry.directory == directory);
    EXPECT_EQ(bytes_from_wide(entry.name), c.entry);
}

// Every link a lookup follows, in the order it meets them, then the final
// entry; a lookup that gives up keeps the links met, the last one included.
TEST_P(FinalEntry, ChainHoldsEveryLinkOnTheWay)
{
    const FinalEntryCase& c = GetParam();
    std::vector<EntryIdentity> chain;
    EXPECT_EQ(get_entry_chain(scratch.wide(c.path), chain), c.directory != nullptr);

    std::vector<std::string> expected;
    std::istringstream links(c.links);
    for (std::string link; links >> link;)
        expected.push_back(link);
    // Where the lookup succeeds, the final entry follows the links: "d/chain" gives d/chain, d/rel
    // and then d/file, three entries in all. Where it fails, the chain holds links only.
    if (c.directory)
        expected.push_back(std::string(c.directory) + "/" + c.entry);
    ASSERT_EQ(chain.size(), expected.size());
    for (size_t i = 0; i < chain.size(); i++)
    {
        const size_t slash = expected[i].rfind('/');
        const std::string dir = slash == std::string::npos ? "" : expected[i].substr(0, slash);
        FileIdentity directory;
        ASSERT_TRUE(get_file_identity(scratch.wide(dir), &directory)) << expected[i];
        EXPECT_TRUE(chain[i].directory == directory) << expected[i];
        // For a name without a slash, such as "linked", rfind returns npos and adding 1 wraps to
        // 0, so the whole text is the name and the empty dir stands for the scratch directory.
        EXPECT_EQ(bytes_from_wide(chain[i].name), expected[i].substr(slash + 1)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Platform, FinalEntry, testing::Values(
    FinalEntryCase{"PlainFile", "d/file", "d", "file"},
    FinalEntryCase{"HardLinkIsItsOwnEntry", "d/hard", "d", "hard"},
    FinalEntryCase{"RelativeLink", "d/rel", "d", "file", "d/rel"},
    FinalEntryCase{"AbsoluteLink", "d/abs", "d", "file", "d/abs"},
    FinalEntryCase{"ChainOfLinks", "d/chain", "d", "file", "d/chain d/rel"},
    FinalEntryCase{"ThroughALinkedDirectory", "linked/../file", "d", "file", "linked"},
    FinalEntryCase{"ParentAfterALinkedDirectory", "d/up", "d", "file", "d/up linked"},
    FinalEntryCase{"LinkedDirectoryOnTheWay", "linked/inner", "d/sub", "inner", "linked"},
    FinalEntryCase{"LinkThroughALinkedDirectory", "d/deep", "d/sub", "inner", "d/deep linked"},
    FinalEntryCase{"MissingFile", "d/none", "d", "none"},
    FinalEntryCase{"DanglingLinkEndsAtItsTarget", "d/dangling", "e", "missing", "d/dangling"},
    FinalEntryCase{"NameOfAnyBytes", "d/bytes", "d", "\xff\xfe", "d/bytes"},
    FinalEntryCase{"FortyLinks", "d/hop1", "d", "file", hops(1, 40)},
    FinalEntryCase{"FortyOneLinks", "d/hop0", nullptr, nullptr, hops(0, 40)},
    FinalEntryCase{"Loop", "d/loop", nullptr, nullptr, repeated("d/loop", 41)},
    FinalEntryCase{"TargetEndingInASlash", "d/slash", nullptr, nullptr, "d/slash"},
    FinalEntryCase{"LinkIntoAMissingDirectory", "d/gone", nullptr, nullptr, "d/gone"},
    FinalEntryCase{"MissingDirectory", "nowhere/file", nullptr, nullptr}),
    [](const testing::TestParamInfo<FinalEntryCase>& info) { return std::string(info.param.name); });

TEST_P(FinalEntry, RenameReplacesTheEntryItselfNotItsTarget)
{
    // the rename's view: the last component is never followed
    const FinalEntryCase& c = GetParam();
    EntryIdentity entry;
    // The one path of the table whose own directory is missing. The other cases without a final
    // entry, such as d/loop and d/gone, still have an entry a rename could replace, the link
    // itself.
    if (std::string(c.path) == "nowhere/file")
    {
        EXPECT_FALSE(get_entry_identity(scratch.wide(c.path), &entry));
        return;
    }
    ASSERT_TRUE(get_entry_identity(scratch.wide(c.path), &entry));
    const std::string path = c.path;
    // Each path of the table has a slash, so both parts exist. Links in the directory part are
    // followed: "linked/../file" has the directory "linked/..", which is d.
    const size_t slash = path.rfind('/');
    FileIdentity directory;
    ASSERT_TRUE(get_file_identity(scratch.wide(path.substr(0, slash)), &directory));
    EXPECT_TRUE(entry.directory == directory);
    EXPECT_EQ(bytes_from_wide(entry.name), path.substr(slash + 1));
}

TEST(EntryIdentity, NoEntryForADirectoryName)
{
    ScratchDir scratch;
    scratch.mkdir("d");
    EntryIdentity entry;
    // A rename replaces a name within a directory, and these paths end in none: after the last
    // slash comes nothing, a dot or two dots.
    for (const char* path : {"d/", "d/.", "d/.."})
        EXPECT_FALSE(get_entry_identity(scratch.wide(path), &entry)) << path;
    // A bare name lies in the current directory. The file need not exist, since only its directory
    // is looked up for the identity.
    ASSERT_TRUE(get_entry_identity(L"relative", &entry));
    FileIdentity cwd;
    ASSERT_TRUE(get_file_identity(L".", &cwd));
    EXPECT_TRUE(entry.directory == cwd);
    EXPECT_EQ(entry.name, L"relative");
}

// A directory's names looked up from it, as the joined paths are: the
// directory's links once, and the 40 links counted across both parts.
TEST(EntryChainsIn, AsTheJoinedPathsWithTheDirectoryLookedUpOnce)
{
    ScratchDir scratch;
    scratch.mkdir("d");
    scratch.write("d/file", {1});
    ASSERT_EQ(symlink("d", scratch.path("linked").c_str()), 0);
    ASSERT_EQ(symlink("d", scratch.path("twice").c_str()), 0);
    // hop1 reaches file in 39 links, 40 with linked; hop0 in one more
    ASSERT_EQ(symlink("file", scratch.path("d/hop39").c_str()), 0);
    for (int i = 38; i >= 0; i--)
        ASSERT_EQ(symlink(("hop" + std::to_string(i + 1)).c_str(), scratch.path("d/hop" + std::to_string(i)).c_str()), 0);
    // From d this leads through a second link to d/none, so the chain for "up" is d/up, twice and
    // then none in d. It shows that links met after the directory part are recorded with the name
    // they belong to.
    ASSERT_EQ(symlink("../twice/none", scratch.path("d/up").c_str()), 0);

    const std::vector<std::wstring> names = {L"file", L"hop1", L"hop0", L"up", L"none"};
    std::vector<EntryIdentity> dir_links;
    // The number beside each entry is the index in names of the lookup that met it, so the entries
    // of all names can share one vector.
    std::vector<std::pair<EntryIdentity, size_t> > entries;
    get_entry_chains_in(scratch.wide("linked"), names, dir_links, entries);

    ASSERT_EQ(dir_links.size(), 1u);
    FileIdentity root;
    ASSERT_TRUE(get_file_identity(scratch.wide(""), &root));
    EXPECT_TRUE(dir_links[0].directory == root);
    EXPECT_EQ(dir_links[0].name, L"linked");

    for (size_t i = 0; i < names.size(); i++)
    {
        std::vector<EntryIdentity> whole;
        get_entry_chain(scratch.wide("linked/") + names[i], whole);
        // The links of the directory are reported once for all names, so they are put in front of
        // each name's own entries to get the chain that a lookup of the joined path gives.
        std::vector<EntryIdentity> joined = dir_links;
        for (const std::pair<EntryIdentity, size_t>& entry : entries)
        {
            if (entry.second == i)
                joined.push_back(entry.first);
        }
        EXPECT_TRUE(joined == whole) << bytes_from_wide(names[i]) << ": " << joined.size() << " entries, " << whole.size()
                                     << " in one lookup";
    }
    // hop0 gives up at its 40th link, the 41st of the whole lookup
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::pair<EntryIdentity, size_t>& entry) { return entry.second == 2; }),
              40);

    // The vectors are emptied first so that the check shows the call itself adds nothing when the
    // directory is missing.
    dir_links.clear();
    entries.clear();
    get_entry_chains_in(scratch.wide("missing"), names, dir_links, entries);
    EXPECT_TRUE(dir_links.empty());
    EXPECT_TRUE(entries.empty());
}
