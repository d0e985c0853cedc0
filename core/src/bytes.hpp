#pragma once
// Byte strings, fixed-size keys, big-endian encoding and a bounds-checked reader.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace porvane {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;  // keys, seeds, tokens, message ids
using Sig = std::array<std::uint8_t, 64>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(ByteView b) { return std::string(b.begin(), b.end()); }

inline void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
inline void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> a{};
  for (int i = 0; i < 8; ++i) a[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return a;
}
inline std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Lowercase hexadecimal, as message ids are shown.
std::string hex(ByteView b);
// Strict lowercase-or-uppercase hex decode; false on any odd length or non-hex character.
bool unhex(std::string_view text, Bytes& out);

// Overwrites memory so that secrets don't outlive their use.
void secure_zero(void* p, std::size_t n);
template <std::size_t N>
void secure_zero(std::array<std::uint8_t, N>& a) { secure_zero(a.data(), N); }
inline void secure_zero(Bytes& b) { secure_zero(b.data(), b.size()); }

// A fixed-size secret that is zeroed when it goes away.
template <std::size_t N>
class Secret {
 public:
  Secret() : v_{} {}
  explicit Secret(const std::array<std::uint8_t, N>& a) : v_(a) {}
  Secret(const Secret& o) : v_(o.v_) {}
  Secret& operator=(const Secret& o) { v_ = o.v_; return *this; }
  ~Secret() { secure_zero(v_); }
  std::uint8_t* data() { return v_.data(); }
  const std::uint8_t* data() const { return v_.data(); }
  static constexpr std::size_t size() { return N; }
  std::array<std::uint8_t, N>& get() { return v_; }
  const std::array<std::uint8_t, N>& get() const { return v_; }
  operator ByteView() const { return {v_.data(), N}; }

 private:
  std::array<std::uint8_t, N> v_;
};
using SecretKey = Secret<32>;

// Reads big-endian fields from a byte string; every read is checked against the end.
// A read past the end throws Error::Other with the text given at construction.
class Reader {
 public:
  Reader(ByteView data, std::string short_text) : data_(data), short_(std::move(short_text)) {}
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return pos_ == data_.size(); }
  bool has(std::size_t n) const { return n <= remaining(); }
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  ByteView take(std::size_t n);
  Bytes bytes(std::size_t n) { auto v = take(n); return Bytes(v.begin(), v.end()); }
  Key key();
  Sig sig();
  ByteView rest() { return take(remaining()); }

 private:
  [[noreturn]] void fail() const;
  ByteView data_;
  std::size_t pos_ = 0;
  std::string short_;
};

}  // namespace porvane
