// What the program says of the release description at the update endpoint. Unlike the signed
// manifest, the description is anyone's who answers there: its values decide nothing alone, and
// none of them is ever part of a text that reaches a user. A failure says what was wrong and in
// which field; the value itself goes to the log alone, through a RefusedValueLog.
#pragma once

#include <functional>
#include <string_view>

namespace veltro {

// Told each value of the release description that a failure's text leaves out: a value that was
// refused (the text says which field and why), or the package address whose download failed. It
// gets the field the value came from ("version", "url", ...) and the value as it was served (a
// value that is not a text as compact JSON). Whoever logs it makes it printable first
// (printable_excerpt).
using RefusedValueLog = std::function<void(std::string_view field, std::string_view value)>;

// The release description's version does not parse as a version.
inline constexpr std::string_view kDescriptionVersionInvalid =
    "the release description's version is not a version";
// The release description offers another version than the one the signed manifest decided on;
// "({the manifest's version})" follows.
inline constexpr std::string_view kDescriptionOtherVersion =
    "the release description names another version than the verified manifest";

}  // namespace veltro
