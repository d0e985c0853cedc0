#pragma once
// The parameters bound to the store's statements.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "bytes.hpp"

namespace porvane::store {

// One positional parameter (?1, ?2, ...). It only refers to the caller's value, which must
// outlive the call it is passed to.
class Param {
 public:
  enum class Type : std::uint8_t { Int, Text, Blob };
  template <class T>
    requires std::is_integral_v<T>
  Param(T v) : type_(Type::Int), int_(static_cast<std::int64_t>(v)) {}
  Param(std::string_view text) : type_(Type::Text), text_(text) {}
  Param(const char* text) : Param(std::string_view(text)) {}
  Param(const std::string& text) : Param(std::string_view(text)) {}
  Param(ByteView blob) : type_(Type::Blob), blob_(blob) {}
  Param(const Bytes& blob) : Param(ByteView(blob)) {}
  Param(const Key& blob) : Param(ByteView(blob)) {}

  Type type() const { return type_; }
  std::int64_t integer() const { return int_; }
  std::string_view text() const { return text_; }
  ByteView blob() const { return blob_; }

 private:
  Type type_;
  std::int64_t int_ = 0;
  std::string_view text_;
  ByteView blob_;
};
using Params = std::initializer_list<Param>;

}  // namespace porvane::store
