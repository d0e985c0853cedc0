/*
 * Writes and reads the encrypted export file. export_ collects server pins, contacts with their
 * earlier keys, and inbox, request and sent mail from a Store into a Bundle. It serialises the
 * Bundle as compact JSON, seals it with ChaCha20-Poly1305 under a key derived from the seed, and
 * wraps the base64 nonce and ciphertext in an indented JSON container. import runs the same steps
 * in reverse and then merges into the store, counting what it added, what conflicted and what was
 * malformed. Both reads go through a SAX-built Node tree, checked by Members and the as_ helpers,
 * which throw Bad to reject a record.
 */
#include "export.hpp"

#include <sodium.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "address.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "text.hpp"

namespace porvane::export_ {

// ---------------------------------------------------------------------------------------------
// Encodings

std::string hex(ByteView bytes) { return porvane::hex(bytes); }

// Returns nothing when porvane::unhex refuses the text.
std::optional<Bytes> unhex(std::string_view text) {
  Bytes out;
  if (!porvane::unhex(text, out)) return std::nullopt;
  return out;
}

// Standard base64 alphabet with padding. The encoded length includes a terminating NUL, so 32
// bytes give len 45 and a 44-character result. For empty input, none supplies a non-null pointer.
std::string base64(ByteView bytes) {
  crypto::ensure_sodium();
  const std::size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  static const std::uint8_t none = 0;
  sodium_bin2base64(out.data(), len, bytes.empty() ? &none : bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

std::optional<Bytes> unbase64(std::string_view text) {
  crypto::ensure_sodium();
  // Empty text decodes to no bytes without calling libsodium.
  if (text.empty()) return Bytes{};
  // Every four characters decode to at most three bytes, and three spare bytes are added. For
  // example, 16 characters give room for 15 bytes.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No characters to ignore and no end pointer: every character must be consumed, padding
  // included, and libsodium refuses non-zero unused bits.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // len is the number of bytes actually decoded, so the spare room is dropped here.
  out.resize(len);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Key and cipher

SecretKey export_key(const Key& seed) {
  // HKDF with an empty salt and this fixed info string. The same seed always yields the same key,
  // which is why import can open what export_ sealed.
  static constexpr std::string_view INFO = "tirra/1 export";
  Key derived = crypto::hkdf32(seed, {}, view(INFO));
  SecretKey key(derived);
  // The intermediate Key is wiped once key has been built from it.
  secure_zero(derived);
  return key;
}

Sealed seal(const SecretKey& key, ByteView plaintext) {
  crypto::ensure_sodium();
  Sealed s;
  // A fresh random nonce is drawn for every seal, because every export made from the same seed
  // uses the same derived key.
  crypto::random_bytes(s.nonce.data(), s.nonce.size());
  // The ciphertext is the plaintext followed by the 16-byte Poly1305 tag.
  s.ciphertext.resize(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  static const std::uint8_t none = 0;
  unsigned long long len = 0;
  // No additional data is passed. A failure, or an output length other than the expected size, is
  // treated as impossible.
  if (crypto_aead_chacha20poly1305_ietf_encrypt(s.ciphertext.data(), &len,
                                                plaintext.empty() ? &none : plaintext.data(), plaintext.size(),
                                                nullptr, 0, nullptr, s.nonce.data(), key.data()) != 0 ||
      len != s.ciphertext.size())
    throw Fatal("encryption failed");
  return s;
}

namespace {

std::optional<Bytes> open_sealed(const SecretKey& key, ByteView nonce, ByteView ciphertext) {
  // A nonce of the wrong size, or input too short to hold a tag, is refused before libsodium is
  // called.
  if (nonce.size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES) return std::nullopt;
  if (ciphertext.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return std::nullopt;
  // For a 16-byte ciphertext (tag only), the buffer holds one byte and len comes back as 0.
  Bytes plain(ciphertext.size() - crypto_aead_chacha20poly1305_ietf_ABYTES + 1);  // never a null pointer
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                nullptr, 0, nonce.data(), key.data()) != 0)
    return std::nullopt;
  // Trims the buffer to the length libsodium reports.
  plain.resize(static_cast<std::size_t>(len));
  return plain;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

using ojson = nlohmann::ordered_json;

// The strict handler throws on invalid UTF-8 in any string. That exception becomes Error::Other,
// so callers see the core error type. indent -1 writes compact text; 2 writes indented text.
std::string dump(const ojson& j, int indent) {
  try {
    return j.dump(indent, ' ', false, ojson::error_handler_t::strict);
  } catch (const ojson::exception& e) {
    throw Error::Other(std::string("export serialization failed: ") + e.what());
  }
}

}  // namespace

// servers and contacts become objects keyed by name, so two Bundle entries with the same name
// collapse into the later one. ordered_json keeps the insertion order. history is written only
// when it is non-empty, and contact_of treats a missing history as empty.
std::string write_bundle(const Bundle& bundle) {
  ojson servers = ojson::object();
  for (const auto& [host, key] : bundle.servers) servers[host] = key;
  ojson contacts = ojson::object();
  for (const auto& [address, c] : bundle.contacts) {
    ojson entry = ojson::object();
    entry["key"] = c.key;
    entry["verified"] = c.verified;
    if (!c.history.empty()) {
      ojson history = ojson::array();
      for (const auto& h : c.history) {
        ojson e = ojson::object();
        e["key"] = h.key;
        e["until"] = h.until;
        history.push_back(std::move(e));
      }
      entry["history"] = std::move(history);
    }
    contacts[address] = std::move(entry);
  }
  ojson inbox = ojson::array();
  for (const auto& r : bundle.inbox) {
    ojson e = ojson::object();
    e["id"] = r.id;
    e["receivedAt"] = r.received_at;
    e["envelope"] = r.envelope;
    e["tier"] = r.tier;
    e["keptOnServer"] = r.kept_on_server;
    inbox.push_back(std::move(e));
  }
  ojson sent = ojson::array();
  for (const auto& r : bundle.sent) {
    ojson e = ojson::object();
    e["id"] = r.id;
    e["recipient"] = r.recipient;
    e["sentAt"] = r.sent_at;
    e["envelope"] = r.envelope;
    sent.push_back(std::move(e));
  }
  ojson b = ojson::object();
  b["servers"] = std::move(servers);
  b["contacts"] = std::move(contacts);
  b["inbox"] = std::move(inbox);
  b["sent"] = std::move(sent);
  return dump(b, -1);
}

std::string write_container(const Container& c) {
  ojson j = ojson::object();
  j["tirraExport"] = c.tirra_export;
  j["exportedAt"] = c.exported_at;
  j["nonce"] = c.nonce;
  j["ciphertext"] = c.ciphertext;
  return dump(j, 2);
}

// The tier is chosen by the caller: 0 for the inbox folder, 1 for requests. merge maps 1 back to
// requests and any other value to the inbox.
InboxRow inbox_row(Stored stored, std::uint8_t tier) {
  InboxRow r;
  r.id = hex(stored.id);
  r.received_at = stored.at;
  r.envelope = base64(stored.envelope);
  r.tier = tier;
  r.kept_on_server = stored.kept;
  return r;
}

// The plaintext exists only between write_bundle and seal. The derived key lives inside the inner
// block. The container carries only base64 text.
std::string export_(const Store& store, const Key& seed) {
  Bundle bundle;
  for (const auto& pin : store.pins()) bundle.servers.emplace_back(pin.host_key, crypto::b32(pin.key));
  for (const auto& row : store.contact_rows()) {
    ContactExport c;
    c.key = crypto::b32(row.key);
    c.verified = row.verified;
    for (const auto& h : store.history(row.address)) c.history.push_back({crypto::b32(h.key), h.until});
    bundle.contacts.emplace_back(row.address, std::move(c));
  }
  for (auto& s : store.mail("inbox")) bundle.inbox.push_back(inbox_row(std::move(s), 0));
  for (auto& s : store.mail("requests")) bundle.inbox.push_back(inbox_row(std::move(s), 1));
  for (auto& s : store.mail("sent")) {
    SentRow r;
    r.id = hex(s.id);
    // A sent row with no stored recipient is written with an empty recipient. On import, merge
    // requires the recipient to round-trip as an address.
    r.recipient = s.recipient.value_or("");
    r.sent_at = s.at;
    r.envelope = base64(s.envelope);
    bundle.sent.push_back(std::move(r));
  }

  std::string plain = write_bundle(bundle);
  // Drops the bundle's strings before sealing.
  bundle = {};
  Sealed sealed;
  {
    // The key is scoped to this block, so it is destroyed as soon as sealing is done.
    const SecretKey key = export_key(seed);
    sealed = seal(key, view(plain));
  }
  // Releases the plaintext buffer once it has been sealed.
  plain.clear();
  plain.shrink_to_fit();

  Container c;
  c.tirra_export = FORMAT_VERSION;
  c.exported_at = store::now() * 1000;
  c.nonce = base64(sealed.nonce);
  c.ciphertext = base64(sealed.ciphertext);
  return write_container(c);
}

// ---------------------------------------------------------------------------------------------
// Strict reading. nlohmann's parser checks the JSON grammar, UTF-8 inside strings, escapes and
// trailing input; its events are collected into a small tree that keeps every member, so that
// duplicates and the exact kind of each number stay visible to the record readers.

namespace {

// One JSON value. Objects keep keys and items side by side, one key per item, so repeated names
// survive parsing. Float keeps no value because no record accepts one. Deep stands for a whole
// container beyond MAX_LEVEL.
struct Node {
  enum class T : std::uint8_t { Null, Bool, Int, Uint, Float, Str, Arr, Obj, Deep };
  T t = T::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string s;
  std::vector<std::string> keys;  // objects: one per item
  std::vector<Node> items;
};

// No record goes deeper than five levels of containers (bundle, contacts, contact, history,
// history entry); anything deeper is kept as an opaque node, so hostile nesting costs no stack.
constexpr std::size_t MAX_LEVEL = 5;

// stack_ holds pointers to the open containers. New items are appended only to the innermost one,
// and an ancestor's items vector is not touched while its last child is open. So no pointer on the
// stack is invalidated by a reallocation.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;

  bool null() override { return scalar(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.t = Node::T::Bool;
    n.b = v;
    return scalar(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.t = Node::T::Int;
    n.i = v;
    return scalar(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.t = Node::T::Uint;
    n.u = v;
    return scalar(std::move(n));
  }
  bool number_float(number_float_t, const string_t&) override {
    Node n;
    n.t = Node::T::Float;
    return scalar(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.t = Node::T::Str;
    n.s = std::move(v);
    return scalar(std::move(n));
  }
  // Returning false aborts the parse. Plain JSON text produces no binary events.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::T::Obj); }
  // The key waits in key_ until add files the member's value under it. Keys inside a skipped
  // container are discarded.
  bool key(string_t& k) override {
    if (skipping_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::T::Arr); }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse return false, which parse turns into no tree.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The first value becomes the root. Every later value is appended to the innermost open
  // container.
  Node* add(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* top = stack_.back();
    if (top->t == Node::T::Obj) top->keys.push_back(std::move(key_));
    top->items.push_back(std::move(n));
    return &top->items.back();
  }
  bool scalar(Node&& n) {
    if (skipping_ == 0) add(std::move(n));
    return true;
  }
  bool open(Node::T t) {
    // Five nested containers are kept: bundle, contacts, contact, history, entry. A sixth becomes
    // a single Deep node, and skipping_ counts further opens beneath it so that close knows when
    // to resume.
    if (skipping_ > 0 || stack_.size() >= MAX_LEVEL) {
      if (skipping_++ == 0) {
        Node n;
        n.t = Node::T::Deep;
        add(std::move(n));
      }
      return true;
    }
    Node n;
    n.t = t;
    stack_.push_back(add(std::move(n)));
    return true;
  }
  // Each close matches an open. While skipping, it only counts down, so the stack is popped only
  // for containers that were actually built.
  bool close() {
    if (skipping_ > 0)
      --skipping_;
    else
      stack_.pop_back();
    return true;
  }

  std::vector<Node*> stack_;
  std::size_t skipping_ = 0;
  std::string key_;
};

std::optional<Node> parse(std::string_view text) {
  // Only JSON white space may surround the value: nlohmann skips a byte order mark and stops
  // at a NUL byte, so both are refused here.
  static constexpr std::string_view BOM = "\xEF\xBB\xBF";
  // The text is checked as UTF-8 as a whole, not only inside strings.
  if (text.starts_with(BOM) || text.find('\0') != std::string_view::npos || !text::valid_utf8(text))
    return std::nullopt;
  TreeBuilder builder;
  try {
    // The final true makes the parse strict, so anything after the value fails it.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true))
      return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::move(builder.root);
}

// Thrown by the record readers and caught only in read, where it becomes an empty optional.
struct Bad {};  // the text is not the record being read

// The named members of one record: each at most once, unknown ones skipped.
template <std::size_t N>
class Members {
 public:
  // Each key is compared with every wanted name. A wanted name that appears twice throws Bad;
  // names not in the list are ignored.
  Members(const Node& n, const std::array<std::string_view, N>& names) {
    if (n.t != Node::T::Obj) throw Bad{};
    for (std::size_t k = 0; k < n.keys.size(); ++k)
      for (std::size_t f = 0; f < N; ++f)
        if (n.keys[k] == names[f]) {
          if (found_[f]) throw Bad{};
          found_[f] = &n.items[k];
        }
  }
  const Node& required(std::size_t f) const {
    if (!found_[f]) throw Bad{};
    return *found_[f];
  }
  // Returns null when the member is absent. A present member must still pass its own check.
  const Node* optional(std::size_t f) const { return found_[f]; }

 private:
  std::array<const Node*, N> found_{};
};

// nlohmann reports non-negative integers as Uint, so the Uint branch accepts values up to
// INT64_MAX. Floats such as 1.0 are refused.
std::int64_t as_i64(const Node& n) {
  if (n.t == Node::T::Int) return n.i;
  if (n.t == Node::T::Uint && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(n.u);
  throw Bad{};
}

std::uint8_t as_u8(const Node& n) {
  // "-0" arrives as a signed integer 0 and is accepted. Any other negative value, and anything
  // above 255, throws Bad.
  if (n.t == Node::T::Int && n.i == 0) return 0;  // "-0"
  if (n.t == Node::T::Uint && n.u <= 255) return static_cast<std::uint8_t>(n.u);
  throw Bad{};
}

bool as_bool(const Node& n) {
  if (n.t != Node::T::Bool) throw Bad{};
  return n.b;
}

const std::string& as_str(const Node& n) {
  if (n.t != Node::T::Str) throw Bad{};
  return n.s;
}

const Node& as(const Node& n, Node::T t) {
  if (n.t != t) throw Bad{};
  return n;
}

// Only the outer shape is checked here. import checks the version and decodes the base64 fields.
Container container_of(const Node& n) {
  const Members<4> m(n, {"tirraExport", "exportedAt", "nonce", "ciphertext"});
  Container c;
  c.tirra_export = as_u8(m.required(0));
  c.exported_at = as_i64(m.required(1));
  c.nonce = as_str(m.required(2));
  c.ciphertext = as_str(m.required(3));
  return c;
}

HistoryEntry history_entry_of(const Node& n) {
  const Members<2> m(n, {"key", "until"});
  return {as_str(m.required(0)), as_i64(m.required(1))};
}

ContactExport contact_of(const Node& n) {
  const Members<3> m(n, {"key", "verified", "history"});
  ContactExport c;
  c.key = as_str(m.required(0));
  c.verified = as_bool(m.required(1));
  if (const Node* h = m.optional(2))
    for (const auto& e : as(*h, Node::T::Arr).items) c.history.push_back(history_entry_of(e));
  return c;
}

InboxRow inbox_row_of(const Node& n) {
  const Members<5> m(n, {"id", "receivedAt", "envelope", "tier", "keptOnServer"});
  InboxRow r;
  r.id = as_str(m.required(0));
  r.received_at = as_i64(m.required(1));
  r.envelope = as_str(m.required(2));
  r.tier = as_u8(m.required(3));
  r.kept_on_server = as_bool(m.required(4));
  return r;
}

SentRow sent_row_of(const Node& n) {
  const Members<4> m(n, {"id", "recipient", "sentAt", "envelope"});
  SentRow r;
  r.id = as_str(m.required(0));
  r.recipient = as_str(m.required(1));
  r.sent_at = as_i64(m.required(2));
  r.envelope = as_str(m.required(3));
  return r;
}

// A map member: every value must read, a repeated name keeps its last value, and the result
// stands in ascending byte order of the names.
template <class V, class F>
std::vector<std::pair<std::string, V>> map_of(const Node& n, F read) {
  // Unlike Members, repeated names are allowed here: insert_or_assign keeps the last value. The
  // map sorts the names by byte order.
  as(n, Node::T::Obj);
  std::map<std::string, V> m;
  for (std::size_t k = 0; k < n.keys.size(); ++k) m.insert_or_assign(n.keys[k], read(n.items[k]));
  return {std::make_move_iterator(m.begin()), std::make_move_iterator(m.end())};
}

Bundle bundle_of(const Node& n) {
  const Members<4> m(n, {"servers", "contacts", "inbox", "sent"});
  Bundle b;
  b.servers = map_of<std::string>(m.required(0), [](const Node& v) { return as_str(v); });
  b.contacts = map_of<ContactExport>(m.required(1), contact_of);
  for (const auto& e : as(m.required(2), Node::T::Arr).items) b.inbox.push_back(inbox_row_of(e));
  for (const auto& e : as(m.required(3), Node::T::Arr).items) b.sent.push_back(sent_row_of(e));
  return b;
}

// Parse failures and Bad both give no value. Any other exception passes through to the caller.
template <class R, class F>
std::optional<R> read(std::string_view text, F record) {
  const auto tree = parse(text);
  if (!tree) return std::nullopt;
  try {
    return record(*tree);
  } catch (const Bad&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Container> read_container(std::string_view text) { return read<Container>(text, container_of); }
std::optional<Bundle> read_bundle(std::string_view text) { return read<Bundle>(text, bundle_of); }

// ---------------------------------------------------------------------------------------------
// Import and merge

std::string ImportSummary::display() const {
  // For example: "3 messages, 1 contacts (0 conflicted), 2 server keys (1 conflicted), 0
  // malformed".
  return std::to_string(messages) + " messages, " + std::to_string(contacts) + " contacts (" +
         std::to_string(contact_conflicts) + " conflicted), " + std::to_string(servers) + " server keys (" +
         std::to_string(server_conflicts) + " conflicted), " + std::to_string(malformed) + " malformed";
}

namespace {

// Only 64 hex digits, which decode to exactly 32 bytes, form an id.
std::optional<Key> id32(std::string_view text) {
  const auto b = unhex(text);
  if (!b || b->size() != 32) return std::nullopt;
  Key k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

// A host key is "host" or "host:port"; a suffix that is not a port leaves the whole name as host.
std::pair<std::string_view, std::uint16_t> split_host_key(std::string_view name) {
  constexpr std::uint16_t DEFAULT_PORT = 1961;
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return {name, DEFAULT_PORT};
  std::string_view digits = name.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return {name, DEFAULT_PORT};
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {name, DEFAULT_PORT};
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after every digit, so value cannot grow past 655359 before it returns.
    if (value > 65535) return {name, DEFAULT_PORT};
  }
  return {name.substr(0, colon), static_cast<std::uint16_t>(value)};
}

// A correspondent is filed under the short form of an address that parses as typed; a name that
// is anything else (an invisible or bidirectional character, a line break, a user name of
// capitals) would be shown as if it were a correspondent's, yet no address could ever name it.
bool typed_short_form(std::string_view name) {
  // Address::parse throws Error on text that is not an address. The parsed short form must equal
  // the name byte for byte.
  try {
    return Address::parse(name).short_() == name;
  } catch (const Error&) {
    return false;
  }
}

// A server is pinned under the host and port of an address that parses as typed.
bool typed_host(std::string_view host, std::uint16_t port) {
  // The user "u" is only there so that host and port go through the same parse round trip as a
  // full address.
  Address a;
  a.user = "u";
  a.host = std::string(host);
  a.port = port;
  return typed_short_form(a.short_());
}

// Existing pins and contacts are never overwritten: a different key only counts as a conflict.
// Messages whose id is already stored are skipped without being counted.
void merge(const Store& store, const Bundle& b, ImportSummary& sum) {
  for (const auto& [name, key_text] : b.servers) {
    const auto [host, port] = split_host_key(name);
    const auto key = crypto::unb32_key(key_text);
    if (!key || !typed_host(host, port)) {
      ++sum.malformed;
      continue;
    }
    if (const auto pinned = store.server_pin(host, port)) {
      if (*pinned != *key) ++sum.server_conflicts;
    } else {
      store.pin_server(host, port, *key);
      ++sum.servers;
    }
  }

  for (const auto& [address, c] : b.contacts) {
    // Nothing is filed under a name that is not an address, its earlier keys included.
    if (!typed_short_form(address)) {
      ++sum.malformed;
      continue;
    }
    if (const auto key = crypto::unb32_key(c.key)) {
      if (const auto local = store.contact(address)) {
        if (local->key != *key) ++sum.contact_conflicts;
      } else {
        store.save_contact(address, *key, c.verified);
        ++sum.contacts;
      }
    } else {
      ++sum.malformed;
    }
    // Earlier keys are saved even when the current key conflicts or is malformed, as long as the
    // address itself is valid.
    for (const auto& h : c.history) {
      if (const auto key = crypto::unb32_key(h.key))
        store.save_history(address, *key, h.until);
      else
        ++sum.malformed;
    }
  }

  for (const auto& r : b.inbox) {
    const auto id = id32(r.id);
    const auto envelope = unbase64(r.envelope);
    // An empty envelope counts as malformed, the same as an undecodable one.
    if (!id || !envelope || envelope->empty()) {
      ++sum.malformed;
      continue;
    }
    // Messages are deduplicated by id within the folder, so importing the same file twice adds
    // nothing the second time.
    if (store.stored("inbox", *id)) continue;
    // Only tier 1 goes to requests; any other tier value is stored as 0.
    store.store_inbox(*id, *envelope, r.received_at, r.tier == 1 ? 1 : 0, r.kept_on_server);
    ++sum.messages;
  }

  for (const auto& r : b.sent) {
    const auto id = id32(r.id);
    const auto envelope = unbase64(r.envelope);
    if (!id || !envelope || envelope->empty() || !typed_short_form(r.recipient)) {
      ++sum.malformed;
      continue;
    }
    if (store.stored("sent", *id)) continue;
    store.store_sent(*id, r.recipient, *envelope, r.sent_at);
    ++sum.messages;
  }
}

}  // namespace

// A failure before decryption, or an unreadable bundle, reports NOT_AN_EXPORT. A failure of
// open_sealed, such as a different seed or altered bytes, reports CANNOT_DECRYPT.
ImportSummary import(const Store& store, const Key& seed, std::string_view text) {
  const auto container = read_container(text);
  // The version must equal FORMAT_VERSION exactly; both older and newer values are refused.
  if (!container || container->tirra_export != FORMAT_VERSION) throw Error::Other(std::string(NOT_AN_EXPORT));
  const auto nonce = unbase64(container->nonce);
  if (!nonce) throw Error::Other(std::string(NOT_AN_EXPORT));
  const auto ciphertext = unbase64(container->ciphertext);
  if (!ciphertext) throw Error::Other(std::string(NOT_AN_EXPORT));

  std::optional<Bytes> plain;
  {
    const SecretKey key = export_key(seed);
    plain = open_sealed(key, *nonce, *ciphertext);
  }
  if (!plain) throw Error::Other(std::string(CANNOT_DECRYPT));

  // The decrypted bytes are read in place as text for the strict bundle parse.
  const auto bundle = read_bundle(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!bundle) throw Error::Other(std::string(NOT_AN_EXPORT));

  ImportSummary sum;
  merge(store, *bundle, sum);
  return sum;
}

}  // namespace porvane::export_
