// The files the emulator writes where its user tells it to (the request log,
// the CA certificate): always new files of its own. The folder may be shared
// (/tmp), so a file or link another user planted there is never opened,
// followed or reused.
#pragma once

#include <cstdio>
#include <string>

namespace emulator {

/// Creates `path` exclusively (never an existing file, never through a
/// link), readable and writable by its owner only, and returns it open for
/// writing. Throws std::runtime_error naming `what` and the path when that
/// cannot be done.
std::FILE* create_private_file(const std::string& path, const std::string& what);

}  // namespace emulator
