#pragma once
// Values for tests: hex known answers, filled and random keys, and the error a call throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "bytes.hpp"
#include "crypto.hpp"
#include "error.hpp"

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

inline Key key_of(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

inline Key random_key() {
  Key k{};
  crypto::random_bytes(k.data(), k.size());
  return k;
}

// The error a call throws, or a failure of the test when it throws none.
template <class F>
Error error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error was thrown";
  return Error::Other("no error");
}

}  // namespace porvane::testing
