// The model generation, chosen from the model directory's name.
#pragma once

#include <string>

struct ModelGeneration
{
    bool known;        // false: no generation's name occurs in the directory name
    int generation;    // 1, 2 or 4
    int size_multiple; // frame-size multiple of the generation-4 paths
};

// The first of "lattix-v2", "lattix-v3.6", "lattix-v3.9", "lattix-v3",
// "lattix-v4", "lattix-v5", "lattix" found anywhere in modeldir decides.
ModelGeneration choose_model_generation(const std::wstring& modeldir);
