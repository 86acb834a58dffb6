#pragma once
#include <string>

namespace ostrel::pq {

// Every error is fatal for the lookup: callers refuse what they cannot resolve.
struct KeyDirectoryError {
  enum class Kind {
    NotFound,              // "public key not found for id '{}'"
    BackendUnavailable,    // "public key directory unavailable: {}"
    RootSignatureInvalid,  // "public key directory: root signature invalid"
    Corrupt,               // "public key directory corrupt: {}"
    Other,                 // "public key directory: {}", for backings elsewhere
  };
  Kind kind;
  std::string text;  // NotFound: the id asked for

  static KeyDirectoryError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
  static KeyDirectoryError backend_unavailable(std::string t) {
    return {Kind::BackendUnavailable, std::move(t)};
  }
  static KeyDirectoryError root_signature_invalid() { return {Kind::RootSignatureInvalid, {}}; }
  static KeyDirectoryError corrupt(std::string t) { return {Kind::Corrupt, std::move(t)}; }
  static KeyDirectoryError other(std::string t) { return {Kind::Other, std::move(t)}; }

  std::string display() const;
};

}  // namespace ostrel::pq
