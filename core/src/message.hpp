#pragma once
// The sealed envelope, the message id and the header block in front of a message text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account.hpp"
#include "bytes.hpp"

namespace porvane {

struct Opened {
  Bytes body;
  Key sender{};
  std::int64_t at = 0;
};

using HeaderMap = std::map<std::string, std::string>;  // lower-case keys, byte order
using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace message {

Bytes seal(const Identity& sender, const Key& recipient, ByteView body, std::int64_t sent_at, bool pad);
// seal with a caller-chosen ephemeral secret instead of a random one; for known-answer tests.
Bytes seal_with_ephemeral(const Identity& sender, const Key& recipient, ByteView body,
                          std::int64_t sent_at, bool pad, const SecretKey& ephemeral);
Opened unseal(const std::vector<Identity>& identities, ByteView envelope, std::int64_t now);
// SHA-256 of "voviviza/1 id" and the whole envelope.
Key message_id(ByteView envelope);

std::string build_frontmatter(const HeaderList& headers, std::string_view body);
std::pair<HeaderMap, std::string> parse_frontmatter(std::string_view text);
std::optional<Key> accept_field(const HeaderMap& headers);

}  // namespace message
}  // namespace porvane
