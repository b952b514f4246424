// The embedded modules: each is SPIR-V 1.0 with one GLSL compute entry point
// "main" of local size 1x1x1, the bindings of its program, a 13-integer push
// constant block, specialisation constant 0, and exactly the storage
// capabilities of its variant; the selection follows the storage options.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvex_modules.h"

namespace {

// What a module declares, read from its instructions.
struct ModuleFacts
{
    // The defaults are values that the test rejects, so a module that cannot be read fails the
    // checks. The execution model starts at 99 because 0 is a real one, Vertex.
    uint32_t version = 0;
    std::string entry_name;
    uint32_t execution_model = 99;
    std::vector<uint32_t> local_size;
    std::set<uint32_t> capabilities;
    std::set<uint32_t> bindings;
    std::set<uint32_t> spec_ids;
    // A vector, not a set, so that order and repeats count in the comparison.
    std::vector<uint32_t> push_constant_offsets;
};

// Numbers from the SPIR-V specification. Opcodes, decorations, execution modes, storage classes
// and capabilities are numbered separately, so a value may occur twice: 17 is both OP_CAPABILITY
// and EXECUTION_MODE_LOCAL_SIZE.
enum
{
    OP_ENTRY_POINT = 15,
    OP_EXECUTION_MODE = 16,
    OP_CAPABILITY = 17,
    OP_TYPE_POINTER = 32,
    OP_VARIABLE = 59,
    OP_DECORATE = 71,
    OP_MEMBER_DECORATE = 72,
    DECORATION_SPEC_ID = 1,
    DECORATION_BINDING = 33,
    DECORATION_OFFSET = 35,
    EXECUTION_MODE_LOCAL_SIZE = 17,
    STORAGE_PUSH_CONSTANT = 9,
    CAPABILITY_16BIT_STORAGE = 4433,
    CAPABILITY_8BIT_STORAGE = 4448,
    CAPABILITY_8BIT_UNIFORM_AND_STORAGE = 4449,
};

// Walks the instruction stream once and gathers facts, then finds the push constant block by
// joining ids. On a bad header it returns the defaults, and on a malformed instruction what was
// read so far.
ModuleFacts read_module(const SpirvModule& module)
{
    ModuleFacts facts;
    const uint32_t* words = module.words;
    const size_t count = module.size / 4;
    // The header is five words, starting with the magic number and the version; instructions
    // follow from word 5.
    if (count < 5 || words[0] != 0x07230203)
        return facts;
    facts.version = words[1];

    // Decorations come before types and variables in a module, so it is not yet known which struct
    // is the push constant block; offsets of all structs are kept until the end.
    std::vector<std::pair<uint32_t, uint32_t>> member_offsets; // struct id, offset
    std::set<uint32_t> push_constant_pointers;
    std::vector<std::pair<uint32_t, uint32_t>> pointer_types; // pointer id, pointee
    for (size_t i = 5; i < count;)
    {
        // The high half of the first word is the instruction's length in words, itself included,
        // and the low half the opcode: 0x00020011 is a capability (17) of two words.
        const uint32_t length = words[i] >> 16;
        const uint32_t opcode = words[i] & 0xffff;
        const uint32_t* op = words + i + 1;
        // A zero length would loop forever, and one past the end would read outside the module.
        if (length == 0 || i + length > count)
            break;

        if (opcode == OP_ENTRY_POINT)
        {
            facts.execution_model = op[0];
            // op[1] is the function id; the name after it is a zero-terminated string packed into
            // words.
            facts.entry_name = (const char*)&op[2];
        }
        if (opcode == OP_EXECUTION_MODE && op[1] == EXECUTION_MODE_LOCAL_SIZE)
            facts.local_size.assign(op + 2, op + 5);
        if (opcode == OP_CAPABILITY)
            facts.capabilities.insert(op[0]);
        if (opcode == OP_DECORATE && op[1] == DECORATION_BINDING)
            facts.bindings.insert(op[2]);
        if (opcode == OP_DECORATE && op[1] == DECORATION_SPEC_ID)
            facts.spec_ids.insert(op[2]);
        if (opcode == OP_MEMBER_DECORATE && op[2] == DECORATION_OFFSET)
            member_offsets.push_back({op[0], op[3]});
        if (opcode == OP_TYPE_POINTER && op[1] == STORAGE_PUSH_CONSTANT)
            pointer_types.push_back({op[0], op[2]});
        // The operands are type, id and storage class, so op[0] is the id of the pointer type,
        // which the join below looks up.
        if (opcode == OP_VARIABLE && op[2] == STORAGE_PUSH_CONSTANT)
            push_constant_pointers.insert(op[0]);
        i += length;
    }

    for (const auto& pointer : pointer_types)
    {
        // Goes from variable to pointer type to struct; a pointer type that no push constant
        // variable uses adds nothing.
        if (!push_constant_pointers.count(pointer.first))
            continue;
        for (const auto& member : member_offsets)
            if (member.first == pointer.second)
                facts.push_constant_offsets.push_back(member.second);
    }
    return facts;
}

struct SelectionCase
{
    bool tta;
    bool fp16_storage;
    bool int8_storage;
    bool expect_16bit;
    bool expect_8bit;
};

void PrintTo(const SelectionCase& sc, std::ostream* os)
{
    *os << (sc.tta ? "tta" : "plain") << " fp16_storage " << sc.fp16_storage << " int8_storage " << sc.int8_storage;
}

class OrvexModules : public ::testing::TestWithParam<SelectionCase>
{
};

TEST_P(OrvexModules, HaveTheProgramInterface)
{
    const SelectionCase& sc = GetParam();
    SpirvModule modules[2];
    select_orvex_modules(sc.tta, sc.fp16_storage, sc.int8_storage, modules[0], modules[1]);

    for (const SpirvModule& module : modules)
    {
        const ModuleFacts facts = read_module(module);
        // The major version is in the third byte and the minor in the second, so this is 1.0.
        EXPECT_EQ(facts.version, 0x00010000u);
        EXPECT_EQ(facts.entry_name, "main");
        EXPECT_EQ(facts.execution_model, 5u); // GLCompute
        EXPECT_EQ(facts.local_size, std::vector<uint32_t>({1, 1, 1}));
        EXPECT_EQ(facts.spec_ids, std::set<uint32_t>({0}));

        std::vector<uint32_t> offsets;
        // Thirteen 4-byte integers sit at 0, 4, up to 48, with no gaps.
        for (uint32_t i = 0; i < 13; i++)
            offsets.push_back(i * 4);
        EXPECT_EQ(facts.push_constant_offsets, offsets);

        std::set<uint32_t> bindings;
        // Bindings must be exactly 0 to 9 with tta and 0 to 2 without; a missing or extra one
        // fails.
        for (uint32_t i = 0; i < (sc.tta ? 10u : 3u); i++)
            bindings.insert(i);
        EXPECT_EQ(facts.bindings, bindings);

        EXPECT_EQ(facts.capabilities.count(CAPABILITY_16BIT_STORAGE) == 1, sc.expect_16bit);
        // Either capability gives 8-bit access to storage buffers, so one is enough.
        const bool has_8bit = facts.capabilities.count(CAPABILITY_8BIT_STORAGE) || facts.capabilities.count(CAPABILITY_8BIT_UNIFORM_AND_STORAGE);
        EXPECT_EQ(has_8bit, sc.expect_8bit);
    }
    // The two outputs must not be the same module, which the checks above would not notice.
    EXPECT_NE(modules[0].words, modules[1].words);
}

// All eight combinations of the three flags; 8-bit is expected only where both storage options are
// set.
const SelectionCase selection_cases[] = {
    {false, false, false, false, false},
    {false, false, true, false, false}, // int8s needs fp16 storage as well
    {false, true, false, true, false},
    {false, true, true, true, true},
    {true, false, false, false, false},
    {true, false, true, false, false},
    {true, true, false, true, false},
    {true, true, true, true, true},
};

std::string selection_case_name(const ::testing::TestParamInfo<SelectionCase>& info)
{
    const SelectionCase& sc = info.param;
    return std::string(sc.tta ? "tta" : "plain") + (sc.fp16_storage ? "_fp16" : "") + (sc.int8_storage ? "_int8" : "");
}

INSTANTIATE_TEST_SUITE_P(Engine, OrvexModules, ::testing::ValuesIn(selection_cases), selection_case_name);

} // namespace
