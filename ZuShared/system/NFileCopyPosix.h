#pragma once

#include <string>

// Copies an item and everything below it, keeping what the file system
// records about each entry:
//   - regular files: data, permission bits, access and modification times,
//     extended attributes;
//   - directories: created, filled, then given their permissions, extended
//     attributes and times (after the contents, which would change them);
//   - symbolic links: copied as links with the same destination, whatever
//     its length;
//   - FIFOs: made anew with the same permissions;
//   - sockets and device nodes: skipped (logged);
//   - owners and groups: kept when the process runs as root.
// A destination that exists is replaced when it is no directory; a
// directory copied onto an existing directory is merged into it. A
// directory is never copied into itself or below itself, and a file never
// onto itself (EINVAL).
//
// Answers 0 or the errno of the first failure, which ends the copy.
// Extended attributes the destination cannot take (another file system, a
// namespace the process may not write) are logged and skipped.
int NFileCopyTree(const char* source, const char* destination);

// The destination of the symbolic link at `path`, whatever its length, or
// the errno of readlink.
int NFileReadLink(const char* path, std::string& out);
