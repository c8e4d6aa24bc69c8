/*
 * Tests os_error_text and its UTF-16 shaping helper. Fixed UTF-16 messages check trimming,
 * surrogate handling and the unknown-code fallback on every platform. Codes the running system
 * knows check only the form of the text. A few codes check the exact texts of this system.
 */
#include "veltro/base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "veltro/base/bytes.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace veltro {
namespace {

// The Windows message shaping, tested on every platform.
TEST(OsErrorText, WindowsMessagesLoseTheirLineBreak) {
  struct Case {
    std::u16string message;
    int code;
    std::string text;
  };
  // Interior line breaks survive, only the trailing run of CR, LF, space and tab is cut, and a
  // negative code prints with its sign.
  const Case cases[] = {
      {u"Access is denied.\r\n", 5, "Access is denied. (os error 5)"},
      {u"Trailing blanks too. \t\r\n\r\n", 7, "Trailing blanks too. (os error 7)"},
      {u"First line.\r\nSecond line.\r\n", 8, "First line.\r\nSecond line. (os error 8)"},
      {u"Acc\u00e8s refus\u00e9.\r\n", 5, "Acc\xc3\xa8s refus\xc3\xa9. (os error 5)"},
      {u"Astral \U0001F512 lock.\r\n", 9, "Astral \xf0\x9f\x94\x92 lock. (os error 9)"},
      {std::u16string(u"lone ") + char16_t(0xD800) + u" unit\r\n", 10,
       "lone \xef\xbf\xbd unit (os error 10)"},
      {u"Wrapped HRESULT.\r\n", -2147024891, "Wrapped HRESULT. (os error -2147024891)"},
      {u"", 1234, "Unknown error 1234 (os error 1234)"},
      {u"\r\n", 1235, "Unknown error 1235 (os error 1235)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::os_error_text_from_utf16(c.message, c.code), c.text);
  }
}

// What the running system says: the exact words differ between systems (and between Windows and
// Wine), the form does not.
TEST(OsErrorText, SystemMessagesHaveOneLineAndTheCode) {
#ifdef _WIN32
  const int codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, WSAECONNRESET,
                       ERROR_INVALID_PARAMETER};
#else
  const int codes[] = {ENOENT, EACCES, ECONNRESET, EINVAL};
#endif
  for (int code : codes) {
    SCOPED_TRACE(code);
    const std::string text = os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    // Strictly greater, so the message before the suffix is non-empty and back() below is valid.
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    const std::string message = text.substr(0, text.size() - suffix.size());
    // The trimming must leave no line break at all in these one-line system messages.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(message.back(), ' ');
    // rfind at position 0 tests for a prefix; a match would mean the system fell back to the
    // unknown-error text.
    EXPECT_NE(message.rfind("Unknown error", 0), 0u) << "the system knows this code";
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

TEST(OsErrorText, KnownTextsOfThisSystem) {
  struct Case {
    int code;
    const char* text;
  };
#ifdef _WIN32
  // A code outside every message table.
  const Case cases[] = {{987654, "Unknown error 987654 (os error 987654)"}};
#else
  // These exact words and numbers, such as 111 for ECONNREFUSED, hold for the C library the test
  // runs on; the last case expects the unknown-error form.
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {ECONNREFUSED, "Connection refused (os error 111)"},
      {987654, "Unknown error 987654 (os error 987654)"},
  };
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(os_error_text(c.code), c.text);
  }
}

}  // namespace
}  // namespace veltro
