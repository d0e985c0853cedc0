#include "ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "account.hpp"
#include "client_ops.hpp"
#include "crypto.hpp"
#include "export.hpp"

namespace porvane::ops {
namespace {

// The derived-account step: the rotation index from the store, then the account of the seed.
Account derive(const Store& store, const Key& seed) { return Account::new_(seed, store.rotations()); }

// Runs f, turning a core error into its text. Fatal errors pass: they end the task.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error& e) {
    return Failure{explain(e)};
  }
}

// Creates or replaces the file with mode 0600, even when it existed with another mode. Returns 0
// or the errno of the step that failed.
int write_private(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int err = 0;
  if (::fchmod(fd, 0600) != 0) err = errno;
  while (err == 0 && !data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// Whether the history of the contact at `address` records `key` as one of its earlier keys.
bool in_history(const Store& store, std::string_view address, const Key& key) {
  const std::vector<store::EarlierKey> history = store.history(address);
  return std::any_of(history.begin(), history.end(), [&](const store::EarlierKey& e) { return e.key == key; });
}

// Whether `earlier` is one of the keys that the contact at `address` held before `current`, its
// present key.
bool earlier_key_of(const Store& store, std::string_view address, const Key& earlier, const Key& current) {
  const std::optional<store::ContactKey> contact = store.contact(address);
  if (!contact || contact->key != current) return false;
  return in_history(store, address, earlier);
}

// The port of a host key: digits with an optional leading '+', at most 65535; else 1961.
std::uint16_t port_of(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return DEFAULT_PORT;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return DEFAULT_PORT;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return DEFAULT_PORT;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::uint64_t clamp_timeout(std::uint64_t seconds) { return std::clamp(seconds, MIN_TIMEOUT, MAX_TIMEOUT); }

std::string key_change_hint(std::string_view uri) {
  return "To take the offered key on purpose, import " + std::string(uri) + " under contacts.";
}

std::string retired_key_note(std::string_view who) {
  return "The offered key is an earlier key of " + std::string(who) +
         ": a verified rotation retired it. Do not import it.";
}

std::string earlier_key_refusal(std::string_view who, const Key& current) {
  return std::string(who) + ": this key is an earlier key of the contact and is not imported; its current key is " +
         crypto::fingerprint(current);
}

Outcome<std::string> send(const Store& store, const Key& seed, std::string_view to,
                          const std::optional<std::string>& subject, std::string_view body,
                          const std::optional<std::string>& in_reply_to, const HeaderList& headers,
                          std::uint64_t timeout) {
  return guarded([&]() -> Outcome<std::string> {
    const Address recipient = Address::parse(to);
    if (subject) {
      if (auto checked = check_subject(*subject); !checked) return Failure{checked.failure()};
    }
    if (no_identity(seed)) return Failure{std::string(NO_IDENTITY)};
    const Account account = derive(store, seed);
    client::Outgoing out;
    out.body = std::string(body);
    out.to = recipient;
    out.headers = headers;
    out.subject = subject;
    out.in_reply_to = in_reply_to;
    client::Delivered d;
    try {
      d = client::send(store, account, out, clamp_timeout(timeout));
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::KeyChanged) throw;
      // A retired key is never offered: taking it would roll the contact back to a key that may
      // be exposed.
      if (e.retired || in_history(store, e.who, e.offered)) {
        return Failure{explain(e) + "\n" + retired_key_note(e.who)};
      }
      // Only an import takes a key that no chain links to the contact: say how.
      return Failure{explain(e) + "\n" + key_change_hint(recipient.uri(e.offered))};
    }

    std::string line = "sent to " + recipient.short_() + " (" + std::to_string(d.size) + " bytes)";
    if (d.token_attached) line += ", accept token attached";
    switch (d.trust) {
      case client::Trust::FirstUse: line += "; new contact learned (trust on first use)"; break;
      case client::Trust::Unpinned: line += "; new contact learned from an unpinned server (unverified)"; break;
      case client::Trust::Rotated: line += "; contact rotated to a new key (chain verified)"; break;
      case client::Trust::Known: break;
    }
    if (d.warning) line += "; " + *d.warning;
    return line;
  });
}

Outcome<std::string> fetch(const Store& store, const Key& seed, std::shared_ptr<std::atomic<bool>> stop,
                           std::uint64_t timeout) {
  return guarded([&]() -> Outcome<std::string> {
    if (no_identity(seed)) return Failure{std::string(NO_IDENTITY)};
    const Account account = derive(store, seed);
    client::FetchOptions options;
    options.timeout = clamp_timeout(timeout);
    options.cancel = std::move(stop);
    const client::Fetched f = client::fetch_with(store, account, options);
    std::string line = std::to_string(f.fetched) + " fetched, " + std::to_string(f.stored) + " stored";
    if (!f.rejected.empty()) line += ", " + std::to_string(f.rejected.size()) + " rejected";
    if (f.cancelled) line += " (cancelled)";
    return line;
  });
}

Outcome<> delete_(const Store& store, const Key& seed, std::string_view id, Folder folder, bool remote,
                  std::uint64_t timeout) {
  const auto key = hex32(id);
  if (!key) return Failure{key.failure()};
  // Drafts live in their own file; the store would take any other folder text for the inbox.
  if (folder == Folder::Drafts) return Failure{"drafts are not kept in the mailbox"};
  // Refused before anything changes, so the local copy is not lost to a delete that cannot finish.
  if (remote && no_identity(seed)) return Failure{std::string(NO_IDENTITY)};
  return guarded([&]() -> Outcome<> {
    store.delete_local(store_name(folder), key.value());
    if (!remote) return {};
    const Account account = derive(store, seed);
    const Key ids[] = {key.value()};
    client::delete_(store, account, ids, std::nullopt, clamp_timeout(timeout));
    return {};
  });
}

Outcome<> accept_contact(const Store& store, const Key& seed, std::string_view address, const Key& key,
                         std::uint64_t timeout) {
  if (no_identity(seed)) return Failure{std::string(NO_IDENTITY)};
  return guarded([&]() -> Outcome<> {
    // The token handed to this address is derived from the key frozen at its first acceptance.
    // Accepting it with another key changes nothing and says so; only a blocked address whose
    // frozen key the contact held before its current one, this key, is unblocked as before.
    if (const auto stored = store.acceptance(address); stored && stored->first != key) {
      const auto& [frozen, active] = *stored;
      if (active || !earlier_key_of(store, address, frozen, key)) {
        return Failure{std::string(address) + " was accepted earlier with another key\n  accepted: " +
                       crypto::fingerprint(frozen) + "\n  this one: " + crypto::fingerprint(key)};
      }
    }
    store.accept(address, key);
    const Account account = derive(store, seed);
    client::push_tokens(store, account, std::nullopt, clamp_timeout(timeout));
    return {};
  });
}

Outcome<bool> block_contact(const Store& store, const Key& seed, std::string_view address,
                            std::uint64_t timeout) {
  if (no_identity(seed)) return Failure{std::string(NO_IDENTITY)};
  return guarded([&]() -> Outcome<bool> {
    const bool blocked = store.block(address);
    const Account account = derive(store, seed);
    client::push_tokens(store, account, std::nullopt, clamp_timeout(timeout));
    return blocked;
  });
}

Outcome<std::pair<std::string, std::string>> import_contact(const Store& store, std::string_view text) {
  return guarded([&]() -> Outcome<std::pair<std::string, std::string>> {
    const Address address = Address::parse(text);
    if (!address.identity) return Failure{"import needs a self-certifying quop:// address carrying a key"};
    const std::string short_form = address.short_();
    const Key& key = *address.identity;
    // Going back to a key the correspondent's own signature retired would seal the next letters to
    // it. Nothing else is refused, and the key replaced is not recorded: a key taken by hand proves
    // nothing about the one before it, and taking that one again undoes a mistake.
    if (const std::optional<store::ContactKey> contact = store.contact(short_form);
        contact && contact->key != key && in_history(store, short_form, key)) {
      return Failure{earlier_key_refusal(short_form, contact->key)};
    }
    store.save_contact(short_form, key, true);
    return std::pair{short_form, crypto::b32(key)};
  });
}

Outcome<std::pair<std::uint32_t, std::string>> rotate(const Store& store, const Key& seed, std::uint64_t timeout) {
  if (no_identity(seed)) return Failure{std::string(NO_IDENTITY)};
  return guarded([&]() -> Outcome<std::pair<std::uint32_t, std::string>> {
    const Account account = derive(store, seed);
    const client::Rotation rotation = client::rotate(store, account, std::nullopt, clamp_timeout(timeout));
    return std::pair{store.rotations(), crypto::b32(rotation.key)};
  });
}

Outcome<> register_(const Store& store, const Key& seed, const Address& address,
                    const std::optional<std::string>& invite, std::uint64_t timeout) {
  if (no_identity(seed)) return Failure{std::string(NO_IDENTITY)};
  return guarded([&]() -> Outcome<> {
    const Account account = derive(store, seed);
    client::register_(store, address, account, invite, clamp_timeout(timeout));
    return {};
  });
}

Outcome<std::optional<Key>> learn_key(const Store& store, const Address& server, std::uint64_t timeout) {
  return guarded([&]() -> Outcome<std::optional<Key>> {
    if (store.server_pin(server.host, server.port)) return std::optional<Key>{};
    client::Session session = client::connect(store, server, false, clamp_timeout(timeout));
    const std::optional<Key> key = session.server_key;
    session.close();
    return key;
  });
}

Outcome<> unpin(const Store& store, std::string_view host_key) {
  std::string_view host = host_key;
  std::uint16_t port = DEFAULT_PORT;
  if (const auto colon = host_key.rfind(':'); colon != std::string_view::npos) {
    host = host_key.substr(0, colon);
    port = port_of(host_key.substr(colon + 1));
  }
  return guarded([&]() -> Outcome<> {
    store.unpin_server(host, port);
    return {};
  });
}

Outcome<std::pair<std::filesystem::path, std::string>> export_backup(const Store& store, const Key& seed,
                                                                     const std::filesystem::path& dir) {
  if (no_identity(seed)) return Failure{std::string(NO_IDENTITY)};
  return guarded([&]() -> Outcome<std::pair<std::filesystem::path, std::string>> {
    std::string text = export_::export_(store, seed);
    const std::filesystem::path path = dir / ("porvane-backup-" + std::to_string(store::now()) + ".tirra");
    if (const int err = write_private(path, text); err != 0) {
      return Failure{path.string() + ": " + std::generic_category().message(err)};
    }
    return std::pair{path, std::move(text)};
  });
}

Outcome<std::string> import_backup(const Store& store, const Key& seed, std::string_view text) {
  return guarded([&]() -> Outcome<std::string> { return export_::import(store, seed, text).display(); });
}

Outcome<std::pair<std::string, Key>> reply_sender(const OpenedMsg& message, std::string_view action) {
  if (!message.reply_to) return Failure{"this sender left no address to " + std::string(action)};
  Address address;
  try {
    address = Address::parse(*message.reply_to);
  } catch (const Error&) {
    return Failure{"the sender's reply address does not parse"};
  }
  const std::optional<Key> sender = crypto::unb32_key(message.key);
  if (!sender) return Failure{"the sender's key does not parse"};
  if (address.identity != sender) {
    return Failure{"the sender's reply address does not carry the key that signed the message"};
  }
  return std::pair{address.short_(), *address.identity};
}

}  // namespace porvane::ops
