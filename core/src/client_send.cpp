// Sending one message: the recipient's key, the header block, two sealings, the MAC, SEND and
// the sent copy.
#include <algorithm>

#include "client.hpp"
#include "client_ops.hpp"
#include "client_ops_detail.hpp"
#include "crypto.hpp"
#include "error.hpp"

namespace porvane::client {
namespace {

// A key carried by the address stands for itself, yet it never takes over a contact that holds
// another key. It is the same correspondent only when the verified chain of rotations on the
// recipient's server links it to the contact's key: it lies after that key (on the chain from the
// contact's key to the key the server now presents), or before it (the chain from the carried key
// passes the contact's key and reaches the key the server now presents). Either way the letter
// goes to the newest key, which the contact then holds, and the keys passed become earlier keys.
// Anything else is a stranger's key, and nothing is written. The contact's history proves
// nothing here: a reply carrying an earlier key follows the chain like any other key, so a row of
// unknown origin, or one whose key a hand-taken key has replaced since, leads no letter astray.
Trusted adopt_carried_key(const Store& store, const Address& to, const std::string& who, const Key& key,
                          std::uint64_t timeout) {
  detail::check_sealable(key);
  const std::optional<store::ContactKey> contact = store.contact(who);
  if (!contact || contact->key == key) {
    store.save_contact(who, key, true);
    return {key, Trust::Known};
  }
  Session lookup = connect(store, to, false, timeout);
  const Resolved resolved = resolve(*lookup.transport, to.user);
  lookup.close();
  const auto passes = [](const std::vector<Key>& chain, const Key& k) {
    return std::find(chain.begin() + 1, chain.end(), k) != chain.end();
  };
  const std::optional<std::vector<Key>> after = chain_keys(to.user, contact->key, resolved.certs);
  const bool later = after && passes(*after, key) && (after->back() == key || after->back() == resolved.key);
  const std::optional<std::vector<Key>> before = chain_keys(to.user, key, resolved.certs);
  const bool earlier = !later && before && passes(*before, contact->key) && before->back() == resolved.key;
  if (!later && !earlier) {
    Error e = Error::KeyChanged(who, contact->key, key);
    // Retired, and so never to be taken, is a key that a verified chain links to the contact's
    // current key: the chain from it passes that key, or the chain from that key passes it. A
    // key whose chain reaches only an earlier key of the contact is no proof: that key may have
    // been a stranger's, taken by hand and then "rotated" by a hostile server.
    const bool reaches_contact = before && passes(*before, contact->key);
    const bool after_contact = after && passes(*after, key) && after->back() != key;
    e.retired = reaches_contact || after_contact;
    throw e;
  }
  const std::vector<Key>& chain = later ? *after : *before;
  const Key newest = chain.back();
  if (newest != key) detail::check_sealable(newest);
  const std::int64_t until = store::now() * 1000;
  for (const Key& passed : chain) {
    if (passed != newest) store.save_history(who, passed, until);
  }
  // The contact already holds the newest key: only its earlier keys were learned.
  if (newest == contact->key) return {newest, Trust::Known};
  // The carried key vouches for itself; a later key only for what the contact already was.
  store.save_contact(who, newest, newest == key || contact->verified);
  return {newest, Trust::Rotated};
}

}  // namespace

Delivered send(const Store& store, const Account& account, const Outgoing& out, std::uint64_t timeout) {
  const std::string recipient = out.to.short_();
  const Identity& me = account.me();

  Key key{};
  Trust trust = Trust::Known;
  if (out.to.identity) {
    const Trusted adopted = adopt_carried_key(store, out.to, recipient, *out.to.identity, timeout);
    key = adopted.key;
    trust = adopted.trust;
  } else if (const std::optional<store::ContactKey> contact = store.contact(recipient)) {
    key = contact->key;
  } else {
    Session lookup = connect(store, out.to, false, timeout);
    const Trusted trusted = trust_key(store, *lookup.transport, out.to);
    lookup.close();
    key = trusted.key;
    trust = trusted.trust;
  }

  HeaderList headers;
  if (out.subject) headers.emplace_back("Subject", *out.subject);
  if (out.in_reply_to) headers.emplace_back("In-Reply-To", *out.in_reply_to);
  headers.insert(headers.end(), out.headers.begin(), out.headers.end());
  const std::optional<Address> own = store.account();
  if (own && !out.omit_reply_to) headers.emplace_back("Reply-To", own->uri(me.key()));
  if (const std::optional<Key> frozen = store.accepted_identity(recipient)) {
    headers.emplace_back("Accept", crypto::b32(account.token_for(*frozen)));
  }
  const std::string text = message::build_frontmatter(headers, out.body);

  const bool pad = !out.unpadded;
  const Bytes envelope = message::seal(me, key, view(text), store::now(), pad);
  const Key id = message::message_id(envelope);
  const Bytes copy = message::seal(me, me.key(), view(text), store::now(), pad);

  std::optional<Key> mac;
  if (const std::optional<Key> token = store.token_of(recipient)) mac = send_mac(*token, id);

  Session delivery = connect(store, out.to, false, timeout);
  const Response response = delivery.transport->request(command::SEND, send_payload(mac, envelope));
  error::expect_ok(response.status, op::sending_to(recipient));
  delivery.close();

  Delivered delivered;
  const bool same_id = response.body.empty() ||
                       (response.body.size() == id.size() && std::equal(id.begin(), id.end(), response.body.begin()));
  if (!same_id) delivered.warning = std::string(FOREIGN_ID_WARNING);

  store.store_sent(id, recipient, copy, store::now());

  delivered.id = id;
  delivered.size = envelope.size();
  delivered.token_attached = mac.has_value();
  delivered.trust = trust;
  return delivered;
}

}  // namespace porvane::client
