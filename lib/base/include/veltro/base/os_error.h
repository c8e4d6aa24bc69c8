// Texts for the error codes that the operating system reports (errno values on POSIX, system and
// Winsock error codes on Windows).
#pragma once

#include <string>
#include <string_view>

namespace veltro {

// "<the system's message for the code> (os error <code in decimal>)", for example
// "Connection refused (os error 111)". A code the system has no message for reads
// "Unknown error <code> (os error <code>)".
std::string os_error_text(int code);

namespace detail {

// The Windows half, apart from the FormatMessageW call so that every platform can test it: drops
// the line break (and any other white space) that ends a Windows message, turns the UTF-16 text
// into UTF-8 (a lone surrogate becomes U+FFFD) and appends the code.
std::string os_error_text_from_utf16(std::u16string_view system_message, int code);

// Appends " (os error <code>)" to a message, or to "Unknown error <code>" when it is empty.
std::string os_error_text_from_message(std::string_view message, int code);

}  // namespace detail
}  // namespace veltro
