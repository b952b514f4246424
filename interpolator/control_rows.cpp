/*
 * Stores rows in chunks allocated on demand, so a stored row never moves: only the list of chunk
 * pointers is reallocated. Both allocations are checked against the byte budget first and counted
 * once made.
 */
#include "control_rows.h"

#include <stdlib.h>

ControlRows::ControlRows(size_t max_bytes)
    : chunks(0), chunk_count(0), chunk_capacity(0), count(0), bytes(0), max_bytes(max_bytes)
{
}

ControlRows::~ControlRows()
{
    for (size_t i = 0; i < chunk_count; i++)
        free(chunks[i]);
    free(chunks);
}

int ControlRows::append(const ControlRow& row)
{
    // Also true of an empty table, 0 == 0, so the first row allocates the first chunk.
    if (count == chunk_count * CHUNK_ROWS)
    {
        if (chunk_count == chunk_capacity)
        {
            // the chunk list is a few bytes per 4096 rows: doubling it costs little
            const size_t capacity = chunk_capacity == 0 ? 64 : chunk_capacity * 2;
            const size_t grown = (capacity - chunk_capacity) * sizeof(ControlRow*);
            // bytes never exceeds max_bytes, so this difference cannot wrap, as bytes + grown
            // could.
            if (grown > max_bytes - bytes)
                return -1;
            ControlRow** list = (ControlRow**)realloc(chunks, capacity * sizeof(ControlRow*));
            if (!list)
                return -1;
            chunks = list;
            chunk_capacity = capacity;
            // Stays counted if the chunk below fails: a later append finds the list already grown.
            bytes += grown;
        }

        const size_t chunk_bytes = CHUNK_ROWS * sizeof(ControlRow);
        if (chunk_bytes > max_bytes - bytes)
            return -1;
        ControlRow* chunk = (ControlRow*)malloc(chunk_bytes);
        if (!chunk)
            return -1;
        chunks[chunk_count++] = chunk;
        bytes += chunk_bytes;
    }

    // Row 5000 goes to chunk 1, slot 904.
    chunks[count / CHUNK_ROWS][count % CHUNK_ROWS] = row;
    count++;
    return 0;
}
