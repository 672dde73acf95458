/*
 * Checks decode_base64 against two tables: texts with the exact bytes they must yield, and texts
 * it must refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace quill::base {
namespace {

TEST(DecodeBase64Test, DecodesPaddedUnpaddedAndFoldedText) {
  static const struct {
    std::string_view text;
    std::string_view bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"LS0tLS1CRUdJTg==", "-----BEGIN"},
      {"Zm9v\nYmFy\r\n", "foobar"},
      {" Zm9v YmE = ", "fooba"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64(c.text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(c.bytes, *decoded);
  }
}

TEST(DecodeBase64Test, RefusesWhatIsNotBase64) {
  // Zh== fails on its spare bits: Z is 25 and h is 33, so after the byte 'f' the four bits 0001
  // remain, and those must be zero.
  for (std::string_view text : {"Z", "Zm9vY", "Zg=", "Zg===", "Zm9v=", "=Zm9", "Zg==Zg==", "Zm-v",
                                "Zm_v", "Zm9v!", "Zh==", "Zm9=", "-----BEGIN"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_base64(text));
  }
}

}  // namespace
}  // namespace quill::base
