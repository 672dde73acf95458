#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quill::base {
namespace {

struct WidthRun {
  char32_t first;
  char32_t last;
  std::uint8_t width;
};

struct CaseMapping {
  char32_t from;
  char32_t to;
};

#include "base/unicode_tables.inc"

}  // namespace

int display_width(char32_t cp) {
  auto run = std::upper_bound(std::begin(kWidthRuns), std::end(kWidthRuns), cp,
                              [](char32_t c, const WidthRun& r) { return c < r.first; });
  if (run == std::begin(kWidthRuns)) return 1;
  --run;
  return cp <= run->last ? run->width : 1;
}

char32_t simple_lowercase(char32_t cp) {
  auto mapping = std::lower_bound(std::begin(kLowercase), std::end(kLowercase), cp,
                                  [](const CaseMapping& m, char32_t c) { return m.from < c; });
  return mapping != std::end(kLowercase) && mapping->from == cp ? mapping->to : cp;
}

std::string_view unicode_version() {
  return kUnicodeVersion;
}

}  // namespace quill::base
