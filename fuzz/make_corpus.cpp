// Writes the seed corpus of every fuzz target into <dir>/<target>/, from inputs made by our own
// code: envelopes sealed to the fixed account, header blocks and draft files as the application
// writes them, server bodies and frames as the server client expects them, a backup exported
// from a filled store, and a handshake reply of the test server's responder.
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "account.hpp"
#include "address.hpp"
#include "client.hpp"
#include "common.hpp"
#include "crypto.hpp"
#include "export.hpp"
#include "files.hpp"
#include "message.hpp"
#include "noise.hpp"
#include "noise_responder.hpp"
#include "store.hpp"

using namespace porvane;
namespace fs = std::filesystem;

namespace {

// Output directory, set once by main before any seed function writes.
fs::path root;

// Picks the first unused name seed-000, seed-001 and so on, so each call adds a file and earlier
// seeds of the target are kept.
void put(const std::string& target, ByteView bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::size_t n = 0;
  fs::path file;
  do {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%03zu", n++);
    file = dir / name;
  } while (fs::exists(file));
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fuzz::fail("make_corpus: cannot write", file.string());
}
void put(const std::string& target, std::string_view text) { put(target, view(text)); }
// One tag byte before the rest, for targets whose first input byte selects the mode.
Bytes tagged(std::uint8_t tag, ByteView rest) {
  Bytes b{tag};
  append(b, rest);
  return b;
}

Key key_of(std::string_view label) { return crypto::sha256({view(label)}); }

// at() throws past the three identities of the fixed account.
const Identity& id(std::size_t i) { return fuzz::account().identities.at(i); }

std::string uri_of(const std::string& text, const Key& key) { return Address::parse(text).uri(key); }

// ---- texts -------------------------------------------------------------------------------------

void unb32_seeds() {
  // Encodings of byte strings of lengths 0 to 33, each filled with a pattern that depends on its
  // length.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 8, 20, 31, 32, 33}) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + n);
    put("unb32_fuzz", crypto::b32(b));
  }
  // The same encoding in upper case with leading white space, trailing padding and a line feed,
  // then one wrapped in non-ASCII spaces.
  std::string upper = crypto::b32(id(0).key());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put("unb32_fuzz", " \t" + upper + "====\n");
  put("unb32_fuzz", "\u00a0" + crypto::b32(fuzz::stranger().key()) + "\u2003");
}

void address_seeds() {
  const Key k = id(2).key();
  // Plain addresses with and without ports, a bracketed host, an extra colon and surrounding white
  // space.
  for (const char* t : {"alice@example.org", "bob.smith@mail.example.org:1962", "a-b_c@host:0",
                        "carol@[::1]:1961", "x@h:12:345", "  dave@example.net\n"})
    put("address_fuzz", t);
  // URIs carrying a key, then malformed forms such as a key appended to a plain address.
  put("address_fuzz", uri_of("alice@example.org", k));
  put("address_fuzz", uri_of("alice@example.org:8080", fuzz::stranger().key()));
  put("address_fuzz", "quop+rns://alice@0123456789abcdef0123456789abcdef/" + crypto::b32(k));
  put("address_fuzz", "alice@0123456789abcdef0123456789abcdef");
  put("address_fuzz", "eve@example.org/" + crypto::b32(k));
}

void frontmatter_seeds() {
  const std::string token = crypto::b32(fuzz::account().token_for(fuzz::stranger().key()));
  const std::string reply = uri_of("alice@example.org", id(2).key());
  // Blocks as the application writes them, with an Accept token for the stranger and a Reply-To
  // URI.
  put("frontmatter_fuzz", message::build_frontmatter({{"Subject", "Hello"}, {"Accept", token}}, "Hi Bob,\nsee you.\n"));
  put("frontmatter_fuzz", message::build_frontmatter({{"Subject", "Re: Hello"},
                                                      {"In-Reply-To", std::string(64, 'a')},
                                                      {"X-Mood", "  calm  "},
                                                      {"Reply-To", reply},
                                                      {"Accept", token}},
                                                     "> quoted\n\nanswer"));
  // Empty header lists: the first body imitates a block of its own, the second has no dashes at
  // all.
  put("frontmatter_fuzz", message::build_frontmatter({}, "---\nnot a block\n---\nbody"));
  put("frontmatter_fuzz", message::build_frontmatter({}, "plain text, no block"));
  HeaderList many;
  // 64 headers of 50-byte values, at the header limit the frontmatter target checks.
  for (int i = 0; i < 64; ++i) many.emplace_back("K" + std::to_string(i), std::string(50, 'v'));
  put("frontmatter_fuzz", message::build_frontmatter(many, "body"));
  // The smallest empty block, with no line feed after it.
  put("frontmatter_fuzz", "---\n---");
}

void drafts_seeds() {
  std::vector<Draft> drafts;
  // Fields with a backslash, a carriage return and a control character, empty header lines,
  // non-ASCII text and negative and zero last values.
  drafts.push_back({"0123456789abcdef", "bob@example.org", "Hello", "line one\nline two\\ and \r a \x1f unit",
                    {"X-A: 1", "X-B: two\x1fthree", ""}, std::nullopt, 1'700'000'000});
  drafts.push_back({"fedcba9876543210", "quop://carol@example.net/" + crypto::b32(id(1).key()), "", "",
                    {}, std::string(64, 'e'), -5});
  drafts.push_back({"00000000000000aa", "", "\u00e9t\u00e9", "\u2028", {""}, std::nullopt, 0});
  const fs::path file = fuzz::temp_dir() / "drafts.txt";
  // Saves the first one, two and three drafts in turn, each file becoming a seed.
  for (std::size_t n = 1; n <= drafts.size(); ++n) {
    ops::save_drafts(file, std::vector<Draft>(drafts.begin(), drafts.begin() + static_cast<std::ptrdiff_t>(n)));
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    put("drafts_fuzz", text);
    if (n == drafts.size()) {
      std::string crlf;
      // The full file with every line feed turned into CR LF.
      for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      put("drafts_fuzz", crlf);
      // The older four-line record after the current ones.
      put("drafts_fuzz", text + "draft 1111222233334444 1600000000 -\nbob@example.org\nOld\nold body\n");
    }
  }
}

// ---- envelopes and server bodies ---------------------------------------------------------------

Bytes sealed(const Identity& from, const Identity& to, std::string_view body, std::int64_t at, bool pad) {
  // Seals with the fixed ephemeral secret, so fuzz::payload_inside can reopen the envelope.
  return message::seal_with_ephemeral(from, to.key(), view(body), at, pad, fuzz::ephemeral());
}

void unseal_seeds() {
  const std::string text = message::build_frontmatter({{"Subject", "Hi"}}, "Hello there.");
  struct Case {
    std::size_t to;
    std::string_view body;
    std::int64_t at;
    bool pad;
  };
  // Recipients 0, 2, 1 and 2; times now, a minute back, negative and a day ahead; padding on and
  // off.
  for (const Case& c : {Case{0, "", fuzz::NOW, true}, Case{2, text, fuzz::NOW - 60, true},
                        Case{1, "short", -1, false}, Case{2, "future", fuzz::NOW + 86400, false}}) {
    const Bytes env = sealed(fuzz::stranger(), id(c.to), c.body, c.at, c.pad);
    // Tag 0 carries the whole envelope.
    put("unseal_fuzz", tagged(0, env));
    // Odd tag byte with the recipient index above bit 0: recipient 2 gives 1|2<<1 = 5, followed by
    // NOW as 8 big-endian bytes and the plaintext payload.
    Bytes p{static_cast<std::uint8_t>(1 | c.to << 1)};
    for (auto b : be64(static_cast<std::uint64_t>(fuzz::NOW))) p.push_back(b);
    append(p, fuzz::payload_inside(id(c.to), env));
    put("unseal_fuzz", p);
  }
  // One to a key we don't hold.
  put("unseal_fuzz", tagged(0, message::seal(id(2), fuzz::stranger().key(), view("x"), fuzz::NOW, true)));
}

// Count 2, then for each entry its id, u64 time, tier 0 then 1, u32 envelope length and the
// envelope; the same layout fetch_body_fuzz writes back.
Bytes fetch_body(bool with_trailing_zero_count) {
  Bytes b;
  put_u16(b, 2);
  const Bytes e1 = sealed(fuzz::stranger(), id(2), "first", fuzz::NOW - 10, true);
  const Bytes e2 = sealed(fuzz::stranger(), id(0), "second", fuzz::NOW - 5, false);
  std::uint8_t tier = 0;
  for (const Bytes* e : {&e1, &e2}) {
    append(b, message::message_id(*e));
    put_u64(b, static_cast<std::uint64_t>(fuzz::NOW));
    put_u8(b, tier++);
    put_u32(b, static_cast<std::uint32_t>(e->size()));
    append(b, *e);
  }
  if (with_trailing_zero_count) put_u16(b, 0);
  return b;
}

void body_seeds() {
  Bytes empty;
  put_u16(empty, 0);
  // A count of 0 alone, the empty body.
  put("fetch_body_fuzz", empty);
  put("fetch_body_fuzz", fetch_body(false));

  // Identity 0's key with a zero byte, then identity 2's key with the byte 2 and two rotation
  // certificates chaining identities 0 to 1 and 1 to 2.
  Bytes resolved(id(0).key().begin(), id(0).key().end());
  put_u8(resolved, 0);
  put("resolve_body_fuzz", resolved);
  Bytes rotated(id(2).key().begin(), id(2).key().end());
  put_u8(rotated, 2);
  append(rotated, RotationCert::build(id(0), id(1), "alice", 1'600'000'000).to_bytes());
  append(rotated, RotationCert::build(id(1), id(2), "alice", 1'650'000'000).to_bytes());
  put("resolve_body_fuzz", rotated);
}

// Pieces of the response target: length and plaintext.
void piece(Bytes& out, ByteView plain, bool corrupt = false) {
  // Length in the low 15 bits, the high bit flags the piece as corrupt: 3 bytes flagged give
  // 0x8003.
  put_u16(out, static_cast<std::uint16_t>(plain.size() | (corrupt ? 0x8000 : 0)));
  append(out, plain);
}

Bytes frame(std::uint8_t status, ByteView body) {
  Bytes f;
  // The length counts the two leading bytes and the body: an empty body gives length 2 and a
  // six-byte frame.
  put_u32(f, static_cast<std::uint32_t>(body.size() + 2));
  put_u8(f, 0);
  put_u8(f, status);
  append(f, body);
  return f;
}

void response_seeds() {
  const Bytes body = fetch_body(false);
  const Bytes f = frame(0, body);
  Bytes one;
  piece(one, f);
  put("response_fuzz", one);

  Bytes split;  // the length field itself split, then the rest in two
  // The first piece is only 3 bytes, shorter than the 4-byte length field.
  piece(split, ByteView(f).subspan(0, 3));
  piece(split, ByteView(f).subspan(3, 100));
  piece(split, ByteView(f).subspan(103));
  put("response_fuzz", split);

  Bytes two;  // two frames and the start of a third in one message, the rest in the next
  // An empty frame of 6 bytes, a status-3 frame of 13 bytes and 7 bytes of the third frame, whose
  // remainder comes in the next piece.
  Bytes joined = frame(0, {});
  append(joined, frame(3, view("ignored")));
  const Bytes third = frame(0, body);
  append(joined, ByteView(third).subspan(0, 7));
  piece(two, joined);
  piece(two, ByteView(third).subspan(7));
  put("response_fuzz", two);

  Bytes bad_length;
  Bytes tiny;
  // Declares a length of 1, fewer than the two bytes every frame carries before its body.
  put_u32(tiny, 1);
  put_u16(tiny, 0);
  piece(bad_length, tiny);
  put("response_fuzz", bad_length);

  Bytes bad_tag;
  piece(bad_tag, frame(0, {}));
  // The same empty frame twice, the second piece flagged corrupt.
  piece(bad_tag, frame(0, {}), true);
  put("response_fuzz", bad_tag);

  Bytes short_message;  // a message shorter than its tag after a whole frame
  piece(short_message, frame(0, view("ok")));
  // An empty piece flagged corrupt after a whole frame.
  piece(short_message, {}, true);
  put("response_fuzz", short_message);

  Bytes empty_pieces;  // messages with no plaintext between the parts of a frame
  // Empty pieces before and between the two halves of the frame.
  piece(empty_pieces, {});
  piece(empty_pieces, ByteView(f).subspan(0, 5));
  piece(empty_pieces, {});
  piece(empty_pieces, ByteView(f).subspan(5));
  put("response_fuzz", empty_pieces);
}

void handshake_seeds() {
  // Replies with an empty and a non-empty payload; the initiator uses fuzz::ephemeral as
  // handshake_fuzz does, and the responder uses server_static and a fixed ephemeral key, so each
  // reply is one that target can read.
  for (std::string_view payload : {std::string_view{}, std::string_view("welcome")}) {
    noise::Initiator initiator(view(noise::PROLOGUE), fuzz::ephemeral());
    testing::NxResponder responder(view(noise::PROLOGUE), fuzz::server_static(), SecretKey(key_of("responder e")));
    responder.read_message_1(initiator.write_message_1());
    put("handshake_fuzz", responder.write_message_2(view(payload)));
  }
}

// ---- the backup ----------------------------------------------------------------------------------

std::string bundle_text_of(const std::string& container_text) {
  // Reverses container_around on an exported backup: base64-decodes nonce and ciphertext and
  // decrypts them with the root seed's export key and no associated data.
  const auto c = export_::read_container(container_text);
  const auto nonce = export_::unbase64(c->nonce);
  const auto ct = export_::unbase64(c->ciphertext);
  const SecretKey key = export_::export_key(fuzz::root_seed());
  // Room for the ciphertext minus its 16-byte tag, resized afterwards to the length the decryption
  // reports.
  std::string plain(ct->size() - crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(plain.data()), &len, nullptr,
                                                ct->data(), ct->size(), nullptr, 0, nonce->data(), key.data()) != 0)
    fuzz::fail("make_corpus: our own backup does not decrypt");
  plain.resize(len);
  return plain;
}

void import_seeds() {
  const auto store = Store::open(":memory:");
  // The first seed is the backup of an empty store.
  put("import_fuzz", tagged(0, view(export_::export_(*store, fuzz::root_seed()))));

  // Then two pins, two contacts, two history entries for one contact, two inbox messages and one
  // sent copy, so the backup holds servers, contacts, key history, inbox and sent mail.
  store->pin_server("mail.example.org", 1961, key_of("server 1"));
  store->pin_server("127.0.0.1", 8080, key_of("server 2"));
  store->save_contact("bob@example.org", fuzz::stranger().key(), true);
  store->save_contact("carol@example.net:1962", id(1).key(), false);
  store->save_history("bob@example.org", id(0).key(), 1'600'000'000'000);
  store->save_history("bob@example.org", id(1).key(), 1'650'000'000'000);
  const Bytes in1 = sealed(fuzz::stranger(), id(2), "hello", fuzz::NOW - 100, true);
  const Bytes in2 = sealed(fuzz::stranger(), id(2), "a request", fuzz::NOW - 50, true);
  const Bytes out = sealed(id(2), id(2), "sent copy", fuzz::NOW - 10, true);
  store->store_inbox(message::message_id(in1), in1, fuzz::NOW - 90, 0, true);
  store->store_inbox(message::message_id(in2), in2, fuzz::NOW - 40, 1, false);
  store->store_sent(message::message_id(out), "bob@example.org", out, fuzz::NOW - 10);
  const std::string full = export_::export_(*store, fuzz::root_seed());
  // Tag 0 is the backup text and tag 1 the bundle inside it, matching import_fuzz's even and odd
  // first byte.
  put("import_fuzz", tagged(0, view(full)));
  put("import_fuzz", tagged(1, view(bundle_text_of(full))));
}

}  // namespace

// Exits with 2 on a wrong argument count; the seed functions then write into root in turn, and any
// failing write aborts through fuzz::fail.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus <directory>\n");
    return 2;
  }
  root = argv[1];
  unb32_seeds();
  address_seeds();
  frontmatter_seeds();
  drafts_seeds();
  unseal_seeds();
  body_seeds();
  response_seeds();
  handshake_seeds();
  import_seeds();
  return 0;
}
