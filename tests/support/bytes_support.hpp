#pragma once
// Byte values for tests: hex known answers, filled and random keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "bytes.hpp"
#include "crypto.hpp"

namespace porvane::testing {

inline Bytes unhex_or_die(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(unhex(h, b)) << h;
  return b;
}

inline Key key_hex(std::string_view h) {
  const Bytes b = unhex_or_die(h);
  Key k{};
  EXPECT_EQ(b.size(), 32u) << h;
  std::memcpy(k.data(), b.data(), std::min<std::size_t>(32, b.size()));
  return k;
}

inline Key filled(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

inline Key random_key() {
  Key k{};
  crypto::random_bytes(k.data(), k.size());
  return k;
}

}  // namespace porvane::testing
