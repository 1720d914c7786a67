#pragma once
// File and path helpers with the error texts operators see ("open <path>: no such file or
// directory") and lexical path cleaning, so that joined paths never carry "//", "." or "x/..".
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent {

// The system's error text for errno, in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Reads a whole file. Error: "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// Writes a whole file, creating it with mode and setting mode on a file that already exists
// (whatever the umask). Errors: "open|chmod|write|close <path>: <reason>".
Error WriteFileWithMode(const std::string& path, std::string_view data, unsigned mode);

// Lexically cleans a path: single separators, no "." elements, ".." resolved where possible,
// no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the elements with "/" and cleans the result; empty elements are ignored, so joining an
// empty value yields the directory itself, and "/x" under a directory stays under it.
std::string JoinPath(std::string_view dir, std::string_view elem);
// The path made absolute against the working directory, cleaned; empty on failure.
std::string AbsolutePath(std::string_view path);

} // namespace agent
