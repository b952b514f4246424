// The rows of a control table, in file order, as the stream reader takes
// them by index.
//
// A table may hold hundreds of millions of rows, so each is 8 bytes and they
// live in fixed chunks: the table grows without copying what it holds, and
// memory that runs out is a status, never an exception.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ControlRow
{
    int pair_index; // -1 or more
    float timestep; // 0 to 1
};

class ControlRows
{
public:
    // max_bytes bounds the memory the rows may take, so that running out
    // can be shown without taking the machine's memory.
    explicit ControlRows(size_t max_bytes = SIZE_MAX);
    ~ControlRows();

    // Returns 0, or -1 when the row does not fit in memory (nothing changed).
    int append(const ControlRow& row);

    size_t size() const
    {
        return count;
    }

    const ControlRow& operator[](size_t i) const
    {
        return chunks[i / CHUNK_ROWS][i % CHUNK_ROWS];
    }

    // 32 KB: small tables stay small, large ones need few chunk pointers
    enum { CHUNK_ROWS = 4096 };

private:
    ControlRows(const ControlRows&);
    ControlRows& operator=(const ControlRows&);

    ControlRow** chunks;
    size_t chunk_count;
    size_t chunk_capacity;
    size_t count;
    size_t bytes;
    size_t max_bytes;
};
