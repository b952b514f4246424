// Base of the orvex tests that run the program: a scratch directory with the
// nearest-neighbour x2 model at models/nn-x2, removed after the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures.h"
#include "run_process.h"

class OrvexScratchTest : public testing::Test
{
protected:
    void SetUp() override
    {
        dir = make_temp_dir("orvex");
        ASSERT_FALSE(dir.empty());
        mkdir((dir + "/models").c_str(), 0755);
        write_nearest_model(dir + "/models", "nn-x2", 2);
    }

    void TearDown() override
    {
        remove_tree(dir);
    }

    // Runs orvex with the model options, then args, in the scratch directory
    // on lavapipe. A time-out or a death by signal fails the test.
    RunResult run_orvex(const std::vector<std::string>& args, RunOptions options = RunOptions())
    {
        std::vector<std::string> argv = {ORVEX_PATH, "-m", "models", "-n", "nn-x2", "-s", "2"};
        argv.insert(argv.end(), args.begin(), args.end());
        options.cwd = dir;
        options.env.push_back(LAVAPIPE_ENV);
        RunResult r = run_process(argv, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        return r;
    }

    std::string dir;
};
