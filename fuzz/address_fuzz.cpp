// Address::parse on any text: an Address obeying the grammar's rules, or Error::Other. A parsed
// address written as a URI parses back to itself with that key, wherever the written form is
// unambiguous.
#include "address.hpp"
#include "common.hpp"
#include "crypto.hpp"

using namespace porvane;

namespace {

bool valid_user(std::string_view u) {
  if (u.empty() || u.size() > 63) return false;
  auto sep = [](char c) { return c == '.' || c == '_' || c == '-'; };
  if (sep(u.front()) || sep(u.back())) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (!sep(c) && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) return false;
    if (i > 0 && sep(c) && sep(u[i - 1])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text_of(data, size);
  (void)address::is_destination_hash(in);
  (void)address::quoted(in);

  Address a;
  try {
    a = Address::parse(in);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Other) fuzz::unexpected(e, "Address::parse");
    return 0;
  }

  fuzz::check(valid_user(a.user), "Address::parse: a user breaking the rules", a.user);
  fuzz::check(!a.host.empty(), "Address::parse: an empty host");
  fuzz::check(!a.dial, "Address::parse: dial set");
  if (a.scheme == Scheme::Rns) {
    fuzz::check(a.port == 0, "Address::parse: an rns address with a port");
    fuzz::check(address::is_destination_hash(a.host), "Address::parse: an rns host that is no hash", a.host);
  }
  const std::string short_text = a.short_();
  fuzz::check(short_text.starts_with(a.user + "@" + a.host), "Address::short_: not user@host", short_text);

  // Without a port suffix a host holding ':' or '/' reads differently (hosts are not normalised).
  const bool unambiguous = a.scheme == Scheme::Rns || a.port != DEFAULT_PORT ||
                           a.host.find_first_of(":/") == std::string::npos;
  if (unambiguous) {
    const Key key = a.identity.value_or(fuzz::stranger().key());
    const std::string uri = a.uri(key);
    try {
      Address b = Address::parse(uri);
      Address expected = a;
      expected.identity = key;
      fuzz::check(b == expected, "Address::uri then parse: a different address", uri);
    } catch (const Error& e) {
      fuzz::fail("Address::uri then parse: refused " + uri, e.display());
    }
  }
  return 0;
}
