// Writing a file so that a failure never leaves a partial file behind.
#pragma once

#include <stdio.h>

#include <string>

// Runs write on a new temporary file in the directory of path (a hidden
// sibling with a unique name) and renames it over path once write returned
// true and every byte reached the file; on any failure the temporary file is
// removed and path is left as it was. Returns 1 on success, 0 on failure.
int replace_file(const std::wstring& path, bool (*write)(FILE* fp, const void* context), const void* context);
