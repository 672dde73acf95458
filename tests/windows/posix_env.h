// setenv and unsetenv for the unit tests built with MinGW-w64, whose C
// library has only _putenv_s. Included into every unit test source of the
// Windows build by the compiler (-include).
#pragma once

#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) {
  return _putenv_s(name, "");
}
