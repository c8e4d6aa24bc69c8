/*
 * Turns an UpdateError into one line of text prefixed by its kind; BadSignature alone gives a
 * fixed text and ignores error.text.
 */
#include "veltro/update/error.h"

namespace veltro {

std::string update_error_message(const UpdateError& error) {
  switch (error.kind) {
    case UpdateError::Kind::Version:
      return "version: " + error.text;
    case UpdateError::Kind::BadSignature:
      return "manifest signature verification failed";
    case UpdateError::Kind::Encode:
      return "encode: " + error.text;
    case UpdateError::Kind::Decode:
      return "decode: " + error.text;
    case UpdateError::Kind::Sign:
      return "sign: " + error.text;
  }
  // Reached only by a kind value outside the enumerators.
  return "decode: " + error.text;
}

}  // namespace veltro
