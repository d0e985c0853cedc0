/*
 * Implements the out-of-line parts of the byte helpers: hex encoding and decoding, zeroing of
 * secrets, and the checked big-endian reads of Reader. Every Reader read first checks has(n) and,
 * when too few bytes remain, throws through fail() with the text given at construction.
 */
#include "bytes.hpp"

#include <sodium.h>

#include <cstring>

#include "error.hpp"

namespace porvane {

std::string hex(ByteView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    // The high nibble comes first, so 0xA5 becomes "a5".
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unhex(std::string_view text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  Bytes r;
  r.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    r.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // out is assigned only on success, so a failed decode leaves it unchanged.
  out = std::move(r);
  return true;
}

void secure_zero(void* p, std::size_t n) {
  // Zero-length requests skip libsodium, which covers empty vectors whose data() may be null.
  if (n != 0) sodium_memzero(p, n);
}

void Reader::fail() const { throw Error::Other(short_); }

std::uint8_t Reader::u8() {
  if (!has(1)) fail();
  return data_[pos_++];
}
std::uint16_t Reader::u16() {
  if (!has(2)) fail();
  // Big-endian order, so the bytes 01 02 read as 0x0102.
  std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}
std::uint32_t Reader::u32() {
  if (!has(4)) fail();
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 4;
  return v;
}
std::uint64_t Reader::u64() {
  if (!has(8)) fail();
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 8;
  return v;
}
ByteView Reader::take(std::size_t n) {
  if (!has(n)) fail();
  // The result is a view into the reader's data, not a copy, and it is valid only while that
  // buffer lives.
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}
Key Reader::key() {
  Key k;
  auto v = take(32);
  std::memcpy(k.data(), v.data(), 32);
  return k;
}
Sig Reader::sig() {
  Sig s;
  auto v = take(64);
  std::memcpy(s.data(), v.data(), 64);
  return s;
}

}  // namespace porvane
