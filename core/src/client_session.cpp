// Sessions under the pin rules, key trust, and the three operations that bind identities to an
// address: registration, recall and rotation.
#include <algorithm>

#include "client.hpp"
#include "client_ops.hpp"
#include "client_ops_detail.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "tcp.hpp"

namespace porvane::client {

// A session whose transport is empty does nothing here. Otherwise the transport's own close
// performs the orderly shutdown.
void Session::close() {
  if (transport) transport->close();
}

// The checks run in a fixed order. The scheme is refused first. A missing pin under require_pin
// throws before any socket is opened. The presented key is compared only after the transport is
// bound.
Session connect(const Store& store, const Address& server, bool require_pin, std::uint64_t timeout,
                std::shared_ptr<const std::atomic<bool>> cancel) {
  if (server.scheme == Scheme::Rns) {
    throw Error::Other("addresses of the \"quop+rns://\" scheme are not supported by this build");
  }
  // The pin is keyed by the logical host and port. The dial override changes only where the socket
  // goes, so a dialled address still needs the logical host's pin.
  const std::optional<Key> pin = store.server_pin(server.host, server.port);
  if (require_pin && !pin) throw Error::NoPinnedKey(server.host, server.port);
  std::unique_ptr<Transport> transport =
      TcpTransport::connect(server.dial.value_or(server.host), server.port, pin, timeout, std::move(cancel));
  const Key presented = transport->bind().server_static;
  // On a mismatch the transport is still a local unique_ptr, so unwinding destroys it without
  // close() being called.
  if (pin && *pin != presented) throw Error::PinMismatch(server.host, server.port, *pin, presented);
  Session session{std::move(transport), std::nullopt};
  // The presented key is kept only when nothing was pinned, so a caller can show it and pin it. A
  // pinned session leaves server_key empty.
  if (!pin) session.server_key = presented;
  return session;
}

namespace detail {

std::uint16_t authenticate_with_store(Transport& transport, std::string_view user, const Account& account,
                                      const Store& store) {
  // The store computes the replace flag and the tokens before AUTH is sent, and both go to the
  // server together.
  const store::TokenSet set = store.token_set(account);
  return authenticate(transport, user, account, set.replace, set.tokens);
}

Address dialled(const Address& address, const std::optional<std::string>& dial) {
  return dial ? address.with_dial(*dial) : address;
}

// Either call throws for an unusable key. Nothing is returned: the probe's shared secret is only a
// test and is zeroed right away.
void check_sealable(const Key& key) {
  // The conversion refuses non-points; the agreement refuses keys of small order, whose shared
  // secret is the same for everyone. Either would make every later send to the key fail.
  const Key x = crypto::ed25519_to_x25519(key);
  SecretKey probe;
  crypto::random_bytes(probe.data(), probe.size());
  Key shared = crypto::agree(probe, x);
  secure_zero(shared);
}

}  // namespace detail

using detail::authenticate_with_store;
using detail::check_sealable;
using detail::dialled;

std::optional<std::uint16_t> push_tokens(const Store& store, const Account& account,
                                         const std::optional<std::string>& dial, std::uint64_t timeout) {
  const std::optional<Address> own = store.account();
  // Without a stored account no connection is made. The nullopt is distinct from any count the
  // server could answer.
  if (!own) return std::nullopt;
  const Address server = dialled(*own, dial);
  Session session = connect(store, server, true, timeout);
  const std::uint16_t number = authenticate_with_store(*session.transport, server.user, account, store);
  session.close();
  return number;
}

Trusted trust_key(const Store& store, Transport& transport, const Address& correspondent) {
  const Resolved resolved = resolve(transport, correspondent.user);
  const std::string who = correspondent.short_();
  const std::optional<store::ContactKey> contact = store.contact(who);
  // The key is checked before it is saved, so an unsealable key never becomes a contact. FirstUse
  // versus Unpinned reflects whether this transport was pinned.
  if (!contact) {
    check_sealable(resolved.key);
    store.save_contact(who, resolved.key, false);
    return {resolved.key, transport.pinned() ? Trust::FirstUse : Trust::Unpinned};
  }
  if (contact->key == resolved.key) return {resolved.key, Trust::Known};
  if (!walk_chain(correspondent.user, contact->key, resolved.key, resolved.certs)) {
    throw Error::KeyChanged(who, contact->key, resolved.key);
  }
  // The old key goes to history before the contact is overwritten. The contact's verified flag
  // carries over unchanged.
  store.save_history(who, contact->key, store::now() * 1000);
  store.save_contact(who, resolved.key, contact->verified);
  return {resolved.key, Trust::Rotated};
}

std::optional<std::vector<Key>> chain_keys(std::string_view user, const Key& known,
                                           std::span<const RotationCert> certs) {
  // The chain starts at the first certificate whose old key is known, and certificates before it
  // go unchecked. For example, with certs A→B, B→C and known B, the result is [B, C]. With certs
  // A→B, C→D and known A, the result is nothing, because D's certificate does not continue from B.
  if (certs.empty() || certs.size() > CHAIN_LIMIT) return std::nullopt;
  const auto first = std::find_if(certs.begin(), certs.end(), [&](const RotationCert& c) { return c.old_key == known; });
  if (first == certs.end()) return std::nullopt;
  std::vector<Key> keys{known};
  for (auto it = first; it != certs.end(); ++it) {
    if (it->old_key != keys.back() || !it->verify(user)) return std::nullopt;
    keys.push_back(it->new_key);
  }
  return keys;
}

// Equal keys pass without any certificates. Otherwise the offered key must be the chain's last
// key. With a chain A→B→C, offering B fails.
bool walk_chain(std::string_view user, const Key& known, const Key& offered, std::span<const RotationCert> certs) {
  if (known == offered) return true;
  const std::optional<std::vector<Key>> keys = chain_keys(user, known, certs);
  return keys && keys->back() == offered;
}

void register_(const Store& store, const Address& address, const Account& account,
               const std::optional<std::string>& invite, std::uint64_t timeout) {
  Session session = connect(store, address, true, timeout);
  const std::optional<std::string_view> code =
      invite ? std::optional<std::string_view>(*invite) : std::nullopt;
  // The server's static key from the bind goes into the signed payload. A registration carries no
  // rotation certificate.
  const Bytes payload =
      register_payload(address.user, account.me(), session.transport->bind().server_static, code, std::nullopt);
  const Response response = session.transport->request(command::REGISTER, payload);
  error::expect_ok(response.status, op::registering(address.short_()));
  session.close();
  // The account is stored only after the server answered OK.
  store.set_account(address);
}

std::uint32_t restore(const Store& store, const Key& root_seed, const Address& address, std::uint64_t timeout) {
  Session session = connect(store, address, false, timeout);
  const Resolved resolved = resolve(*session.transport, address.user);
  session.close();
  // The server's current key must derive from the seed within the rotation limit. Otherwise
  // nothing is written to the store.
  const std::optional<std::uint32_t> index = account::find_rotation_index(root_seed, resolved.key);
  if (!index) {
    throw Error::Other("the key bound to " + address.short_() + " is not derived from this master within " +
                       std::to_string(CHAIN_LIMIT) + " rotations");
  }
  store.set_account(address);
  store.set_cursor(0, Key{});
  store.set_rotations(*index);
  store.set_sync_ok(false);
  return *index;
}

Rotation rotate(const Store& store, const Account& account, const std::optional<std::string>& dial,
                std::uint64_t timeout) {
  const std::optional<Address> own = store.account();
  if (!own) throw Error::NotRegistered();
  const Address server = dialled(*own, dial);
  // The limit is checked before any key is derived. With rotations equal to CHAIN_LIMIT, the error
  // reports CHAIN_LIMIT + 1.
  if (account.rotations >= CHAIN_LIMIT) throw Error::ChainLimit(account.rotations + 1);

  Key next_seed = account::identity_seed(account.seed.get(), account.rotations + 1);
  const Identity next = Identity::from_seed(next_seed);
  // The derived seed is zeroed once the identity has been built from it.
  secure_zero(next_seed);
  const std::int64_t now = store::now();
  RotationCert cert = RotationCert::build(account.me(), next, server.user, static_cast<std::uint64_t>(now));

  Session session = connect(store, server, true, timeout);
  const Bytes payload =
      register_payload(server.user, next, session.transport->bind().server_static, std::nullopt, cert);
  const Response response = session.transport->request(command::REGISTER, payload);
  error::expect_ok(response.status, op::ROTATE);
  session.close();
  // The local index advances only after the server accepted the certificate, so a refused rotation
  // leaves the account on its current identity.
  store.set_rotations(account.rotations + 1);
  return {next.key(), cert};
}

}  // namespace porvane::client
