// crypto::unb32 on any text: it decodes or fails with its own text, and what it decodes
// encodes back to the cleaned input. The input read as bytes also survives b32 and back.
#include <algorithm>

#include "common.hpp"
#include "crypto.hpp"
#include "text.hpp"

using namespace porvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text_of(data, size);

  // What the decoder is meant to read: trimmed, ASCII capitals folded, trailing '=' dropped.
  std::string cleaned(text::trim(in));
  for (char& c : cleaned)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!cleaned.empty() && cleaned.back() == '=') cleaned.pop_back();

  try {
    const Bytes out = crypto::unb32(in);
    fuzz::check(crypto::b32(out) == cleaned, "unb32: decoded bytes do not encode back to the input");
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Other || !e.display().starts_with("undecodable base32: "))
      fuzz::unexpected(e, "unb32");
  }

  const ByteView bytes(data, size);
  const std::string encoded = crypto::b32(bytes);
  fuzz::check(encoded.size() == (size * 8 + 4) / 5, "b32: wrong length");
  const Bytes back = crypto::unb32(encoded);
  fuzz::check(std::equal(back.begin(), back.end(), bytes.begin(), bytes.end()), "b32 then unb32 changed the bytes");
  return 0;
}
