/*
 * Runs a program under a rising limit and checks that each run either matches an unlimited one or
 * is refused before it writes anything. A first run with limit 0 supplies the expected output and
 * files. The output directory is emptied before each run and read back after it, so that files do
 * not carry over into the next comparison. The streak of whole runs decides when the sweep stops,
 * and distinct refusal messages are collected for the caller to query.
 */
#include "thread_limit_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "read_file.h"

typedef std::map<std::string, std::string> Files; // name: bytes

static Files files_in(const std::string& dir)
{
    // Keyed by name, so two listings compare equal whatever order the directory gives its entries
    // in.
    Files files;
    std::error_code error;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir, error))
        files[entry.path().filename().string()] = read_file(entry.path().string());
    return files;
}

static void empty_directory(const std::string& dir)
{
    std::error_code error;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir, error))
        std::filesystem::remove_all(entry.path(), error);
}

static bool ends_with(const std::string& text, const std::string& tail)
{
    // The size check comes first because the unsigned subtraction would wrap for a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The message of a refused run, or empty when its messages are not those of
// a refusal.
static std::string refusal_message(const std::vector<std::string>& lines)
{
    if (lines.size() == 1 && lines[0].compare(0, 6, "start ") == 0
        && ends_with(lines[0], " failed: Resource temporarily unavailable"))
        return lines[0];
    // The second line is returned since the first has a varying end, which would make one kind of
    // refusal count as several.
    if (lines.size() == 2 && lines[0].compare(0, 22, "vkCreateDevice failed ") == 0
        && lines[1] == "invalid gpu device")
        return lines[1];
    return "";
}

SweepResult sweep_thread_limit(const LimitedRun& run, const std::string& output_dir, int max_limit)
{
    SweepResult sweep;

    empty_directory(output_dir);
    const RunResult reference = run(0);
    EXPECT_EQ(reference.status, 0) << reference.err;
    const Files expected = files_in(output_dir);
    EXPECT_FALSE(expected.empty() && reference.out.empty()) << "the run without a limit wrote nothing";
    if (reference.status != 0)
        return sweep;

    int whole_in_a_row = 0;
    for (int limit = 1; limit <= max_limit && whole_in_a_row < 3; limit++)
    {
        empty_directory(output_dir);
        const RunResult r = run(limit);
        const Files written = files_in(output_dir);
        SCOPED_TRACE("limit " + std::to_string(limit) + ": status " + std::to_string(r.status) + ", "
                     + std::to_string(written.size()) + " files, " + r.err);

        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        if (r.status == 0)
        {
            EXPECT_TRUE(written == expected);
            EXPECT_TRUE(r.out == reference.out);
            whole_in_a_row++;
            if (whole_in_a_row == 1)
                sweep.first_whole = limit;
            continue;
        }
        // A refusal after a whole run voids the streak: with 5 whole, 6 refused and 7 to 9 whole,
        // first_whole goes 5, 0, 7 and the loop ends after 9.
        whole_in_a_row = 0;
        sweep.first_whole = 0;
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(written.empty());
        EXPECT_EQ(r.out.size(), 0u);
        const std::string message = refusal_message(messages(r.err));
        EXPECT_NE(message, "");
        if (!message.empty() && !refused_with(sweep, message))
            sweep.refusals.push_back(message);
    }
    EXPECT_EQ(whole_in_a_row, 3) << "not whole three times in a row by limit " << max_limit;
    return sweep;
}

bool refused_with(const SweepResult& sweep, const std::string& message)
{
    return std::find(sweep.refusals.begin(), sweep.refusals.end(), message) != sweep.refusals.end();
}
