/*
 * Turns each error kind into its message. NotFound quotes the id through caller_text, and the
 * others append their text as is.
 */
#include "pq/directory/key_directory_error.hpp"

#include "common/caller_text.hpp"

namespace ostrel::pq {

std::string KeyDirectoryError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return "public key not found for id '" + common::caller_text(text) + "'";
    case Kind::BackendUnavailable:
      return "public key directory unavailable: " + text;
    case Kind::RootSignatureInvalid:
      return "public key directory: root signature invalid";
    case Kind::Corrupt:
      return "public key directory corrupt: " + text;
    // Other leaves the switch and takes the generic prefix below.
    case Kind::Other:
      break;
  }
  return "public key directory: " + text;
}

}  // namespace ostrel::pq
