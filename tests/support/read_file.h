// Whole files as bytes, for the tests' checks of what a program wrote.
#pragma once

#include <string>

// The file's bytes; empty when it does not open.
std::string read_file(const std::string& path);
