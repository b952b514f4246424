/*
 * Finds the model's generation by searching for known names anywhere in the given model path,
 * parent directories included. The first matching rule fixes the generation, and only the
 * lattix-v4 rule goes on to derive its own size multiple.
 */
#include "model_generation.h"

static bool contains(const std::wstring& text, const wchar_t* part)
{
    return text.find(part) != std::wstring::npos;
}

// lattix-v4 models: 32, unless a later test below matches; the last match wins
static int v4_size_multiple(const std::wstring& modeldir)
{
    int size_multiple = 32;
    if (contains(modeldir, L"lattix-v4.25"))
        size_multiple = 64;
    if (contains(modeldir, L"lattix-v4.25-lite"))
        size_multiple = 128;
    if (contains(modeldir, L"lattix-v4.26"))
        size_multiple = 64;
    return size_multiple;
}

ModelGeneration choose_model_generation(const std::wstring& modeldir)
{
    // Order matters because the names contain one another: "lattix-v3.9" also holds "lattix-v3"
    // and "lattix", so it gets generation 4 only because its row comes before theirs. A new name
    // must go above every shorter name it contains.
    static const struct
    {
        const wchar_t* name;
        int generation;
        bool own_size_multiple; // lattix-v4 variants pick theirs
    } rules[] = {
        {L"lattix-v2", 2, false},
        {L"lattix-v3.6", 4, false},
        {L"lattix-v3.9", 4, false},
        {L"lattix-v3", 2, false},
        {L"lattix-v4", 4, true},
        {L"lattix-v5", 4, false},
        {L"lattix", 1, false},
    };

    ModelGeneration g = {false, 0, 32};
    for (const auto& rule : rules)
    {
        if (!contains(modeldir, rule.name))
            continue;
        g.known = true;
        g.generation = rule.generation;
        if (rule.own_size_multiple)
            g.size_multiple = v4_size_multiple(modeldir);
        return g;
    }
    return g;
}
