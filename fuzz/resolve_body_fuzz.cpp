// client::read_resolve_body on any body: the key and certificates, which written again are the
// body itself, or one of the two reader errors. The 16-bit count readers never fail.
#include "client.hpp"
#include "common.hpp"

using namespace porvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView body(data, size);

  const std::uint16_t count = client::read_count_body(body);
  fuzz::check(size >= 2 || count == 0, "read_count_body: a number from a short body");

  try {
    const client::Resolved r = client::read_resolve_body(body);
    Bytes again(r.key.begin(), r.key.end());
    put_u8(again, static_cast<std::uint8_t>(r.certs.size()));
    for (const auto& c : r.certs) append(again, c.to_bytes());
    fuzz::check(again == Bytes(body.begin(), body.end()), "read_resolve_body: not the body written again");
    // The trust rule checks what arrives; checking must not fail on anything.
    for (std::size_t i = 0; i < r.certs.size() && i < 2; ++i) (void)r.certs[i].verify("alice");
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Other ||
        (e.display() != "truncated response from server" && e.display() != "trailing bytes in response"))
      fuzz::unexpected(e, "read_resolve_body");
  }
  return 0;
}
