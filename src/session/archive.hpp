#pragma once
// Packing a directory's files into a tar stream, optionally gzip-compressed.
#include <string>

#include "core/error.hpp"

namespace agent {

// Writes every entry of directory that is not a directory (not recursive) to the open file
// descriptor fd as a tar stream, gzip-compressed at the default level when compress is set.
// Entries are regular files at the archive root in byte order of their names, with name and
// size and zero mode, owner and modification time. The tar and gzip streams are closed at the
// end, also after a failure; fd stays open. Errors: "unable to read dir '%v' %w", "unable to get
// dir '%v' entry '%v' info %w", "unable to write tar header for dir '%v' entry '%v' info %w",
// "unable to read '%v' entry '%v' info %w", "unable to pack '%v' entry '%v' info %w".
Error TarDirectoryContents(const std::string& directory, int fd, bool compress);

} // namespace agent
