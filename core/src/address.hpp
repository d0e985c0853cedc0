#pragma once
// Addresses: user@host[:port][/key], optionally with the quop:// or quop+rns:// prefix.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace porvane {

constexpr std::uint16_t DEFAULT_PORT = 1961;

enum class Scheme : std::uint8_t { Tcp = 0, Rns = 1 };

struct Address {
  std::string user;
  std::string host;
  std::uint16_t port = DEFAULT_PORT;
  Scheme scheme = Scheme::Tcp;
  std::optional<Key> identity;
  std::optional<std::string> dial;

  // Throws Error::Other with the texts of the address grammar.
  static Address parse(std::string_view text);
  std::string short_() const;  // `short` is a C++ keyword
  std::string uri(const Key& key) const;
  Address with_dial(std::string host) const;
  bool operator==(const Address&) const = default;
};

namespace address {
bool is_destination_hash(std::string_view text);
// Double-quoted, escaped form in which every parse error shows the text.
std::string quoted(std::string_view text);
}  // namespace address

}  // namespace porvane
