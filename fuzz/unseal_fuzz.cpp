// message::unseal for the fixed account. The first input byte picks what the rest is:
//   even: a whole envelope as it arrives from a server;
//   odd:  eight bytes of "now" (big-endian) and a payload plaintext, which is encrypted to
//         identity (byte >> 1) % 3 first, so that the checks behind the decryption are reached.
// Every failure is Error::Other with one of the opening texts; an opened payload gives back
// exactly its body, sender and time.
#include <algorithm>
#include <array>
#include <cstdint>

#include "common.hpp"
#include "message.hpp"

using namespace porvane;

namespace {

bool envelope_error(const std::string& t) {
  static constexpr std::array<std::string_view, 5> exact = {
      "envelope too short", "not a Vovi Viza envelope", "rejected all-zero key agreement output",
      "decryption failed: wrong key or corrupt envelope", "unsupported payload version"};
  for (auto x : exact)
    if (t == x) return true;
  return t.starts_with("unsupported envelope version ") ||
         (t.starts_with("addressed to ") && t.ends_with("\u2026, not one of our keys"));
}

bool payload_error(const std::string& t) {
  return t == "unsupported payload version" || t == "payload body length exceeds the payload" ||
         t == "signature does not verify" || t == "payload is dated in the future";
}

std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

void opened_envelope(ByteView env) {
  Opened o;
  try {
    o = message::unseal(fuzz::account().identities, env, fuzz::NOW);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Other || !(envelope_error(e.display()) || payload_error(e.display())))
      fuzz::unexpected(e, "unseal");
    return;
  }
  fuzz::check(o.at <= fuzz::NOW + 86400, "unseal: opened an envelope dated in the future");
  (void)message::message_id(env);

  // What opened seals again (from someone else, to our current key) and opens the same.
  const Identity& me = fuzz::account().me();
  const Bytes again = message::seal(fuzz::stranger(), me.key(), o.body, o.at, true);
  const Opened o2 = message::unseal(fuzz::account().identities, again, fuzz::NOW);
  fuzz::check(o2.body == o.body && o2.at == o.at && o2.sender == fuzz::stranger().key(),
              "seal then unseal: a different message");
}

void opened_payload(const Identity& to, std::int64_t now, ByteView payload) {
  const Bytes env = fuzz::envelope_around(to, payload);
  Opened o;
  try {
    o = message::unseal(fuzz::account().identities, env, now);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Other || !payload_error(e.display())) fuzz::unexpected(e, "unseal (payload)");
    return;
  }
  fuzz::check(payload.size() >= 109 && payload[0] == 1, "unseal: opened a payload too short or of version != 1");
  const std::uint64_t len = be(payload.data() + 41, 4);
  fuzz::check(109 + len <= payload.size(), "unseal: opened a payload shorter than its body");
  fuzz::check(std::equal(o.body.begin(), o.body.end(), payload.begin() + 45, payload.begin() + 45 + len),
              "unseal: not the payload's body");
  fuzz::check(std::equal(o.sender.begin(), o.sender.end(), payload.begin() + 1), "unseal: not the payload's sender");
  fuzz::check(o.at == static_cast<std::int64_t>(be(payload.data() + 33, 8)), "unseal: not the payload's time");
  fuzz::check(now > INT64_MAX - 86400 || o.at <= now + 86400, "unseal: opened a payload dated in the future");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  if ((mode & 1) == 0) {
    opened_envelope(ByteView(data + 1, size - 1));
    return 0;
  }
  if (size < 9) return 0;
  const auto now = static_cast<std::int64_t>(be(data + 1, 8));
  const Identity& to = fuzz::account().identities[(mode >> 1) % fuzz::account().identities.size()];
  opened_payload(to, now, ByteView(data + 9, size - 9));
  return 0;
}
