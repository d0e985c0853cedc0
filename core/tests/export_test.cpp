/*
 * Tests the encrypted backup: the hex and strict base64 helpers, the key derived from a seed,
 * sealing with a fresh nonce, the container's exact layout, the byte-exact bundle JSON, and how
 * import merges, counts and refuses. The fixture opens a Store in a temporary directory under a
 * fixed clock, so times in the output are predictable. open_backup decrypts with libsodium
 * directly, so export is checked without relying on import. seal_text and bundle_text build
 * hand-made inputs. Raw opens the same database file to inject rows or triggers, or to dump the
 * whole store, so a before-and-after comparison can prove that nothing was written.
 */
#include "export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "error.hpp"
#include "paths.hpp"
#include "raw_db.hpp"
#include "store.hpp"

namespace porvane {
namespace {

using namespace std::chrono;
using namespace std::string_literals;
using export_::ImportSummary;
using ::testing::StartsWith;

// A key with every byte set to b.
Key key(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// A seed whose bytes count up from 0, one per index, for the known-output key test.
Key seed_counting() {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Casting to unsigned char before std::toupper avoids undefined behaviour on bytes above 0x7f,
// which would otherwise be negative chars.
std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Text forms as the bundle writes them: keys in crypto::b32, message ids in hex.
std::string b32(std::uint8_t b) { return crypto::b32(key(b)); }
std::string id_hex(std::uint8_t b) { return hex(key(b)); }

using testing::Raw;

// Opens a backup the way an independent reader would: the container's fields, strict base64,
// the derived key and the cipher straight from libsodium.
std::string open_backup(const std::string& text, const Key& seed) {
  // Any container that cannot be read is a plain runtime_error here, so tests can tell "does not
  // open" apart from the store's Error.
  const auto c = export_::read_container(text);
  if (!c) throw std::runtime_error("container unreadable");
  const auto nonce = export_::unbase64(c->nonce);
  const auto ct = export_::unbase64(c->ciphertext);
  // The cipher uses a 12-byte nonce and appends a 16-byte tag, so anything shorter than the tag
  // cannot be a sealed message.
  if (!nonce || nonce->size() != 12 || !ct || ct->size() < 16) throw std::runtime_error("bad fields");
  const SecretKey k = export_::export_key(seed);
  // The plaintext is the ciphertext minus the tag. The decrypt call passes no additional data,
  // matching what seal must have used.
  std::string plain(ct->size() - 16, '\0');
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(plain.data()), &len, nullptr,
                                                ct->data(), ct->size(), nullptr, 0, nonce->data(), k.data()) != 0)
    throw std::runtime_error("does not decrypt");
  return plain;
}

// A container around any plaintext, sealed with the seed's backup key.
std::string seal_text(const std::string& plaintext, const Key& seed) {
  // Version 2 and 1'700'000'000'000 ms match what export writes under the fixture clock, so a
  // hand-sealed text differs from a real export only in its plaintext and nonce.
  const auto sealed = export_::seal(export_::export_key(seed), view(plaintext));
  return export_::write_container({2, 1'700'000'000'000, export_::base64(sealed.nonce),
                                   export_::base64(sealed.ciphertext)});
}

// Pastes the four parts, unescaped, between fixed member names in the order export writes them.
// Callers are free to pass broken fragments when testing refusals.
std::string bundle_text(const std::string& servers, const std::string& contacts, const std::string& inbox,
                        const std::string& sent) {
  return R"({"servers":{)" + servers + R"(},"contacts":{)" + contacts + R"(},"inbox":[)" + inbox +
         R"(],"sent":[)" + sent + "]}";
}

// The numbers and the flag are pasted as raw JSON, not quoted, so tests can pass "5.0", "-0" or
// "null". Defaults: tier 0, receivedAt 5, not kept on the server.
std::string inbox_json(const std::string& id, const std::string& envelope, const std::string& tier = "0",
                       const std::string& received = "5", const std::string& kept = "false") {
  return R"({"id":")" + id + R"(","receivedAt":)" + received + R"(,"envelope":")" + envelope + R"(","tier":)" +
         tier + R"(,"keptOnServer":)" + kept + "}";
}

// A sent row with the fixed recipient bob@h and sentAt 9.
std::string sent_json(const std::string& id, const std::string& envelope) {
  return R"({"id":")" + id + R"(","recipient":"bob@h","sentAt":9,"envelope":")" + envelope + R"("})";
}

// A name that JSON must escape, and that no address parse would take.
const std::string kAwkward = "q\"\x01\xc3\xa9@x";

// Each test gets its own directory and a store named porvane.db. Other stores opened in the same
// directory start empty.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set before the store opens, so every time the store takes comes from it.
    store::set_test_clock(system_clock::time_point(seconds(1'700'000'000)));
    st = Store::open(dir / "porvane.db");
  }
  // Clears the test clock so that it does not leak into later tests.
  void TearDown() override { store::set_test_clock(std::nullopt); }

  std::shared_ptr<Store> fresh(const std::string& name) { return Store::open(dir / name); }

  // Pins, contacts with and without earlier keys, an awkward address, both inbox tiers (the
  // requests row older than the main rows), a kept flag and a sent row.
  void fill(const Store& s) {
    // The 1961 pin is filed as the bare host and the 8080 pin with its port. The capital Z sorts
    // before lower-case names in the exported map.
    s.pin_server("mail.example", 1961, key(0x11));
    s.pin_server("mail.example", 8080, key(0x12));
    s.pin_server("Zeta.example", 1961, key(0x13));
    s.save_contact("alice@mail.example", key(0x21), true);
    // The later until is saved first, yet the export lists history by until, so 1000 comes out
    // before 2000.
    s.save_history("alice@mail.example", key(0x22), 2000);
    s.save_history("alice@mail.example", key(0x23), 1000);
    s.save_contact("bob@b.example", key(0x31), false);
    s.save_contact(kAwkward, key(0x41), false);
    // Tier 0 rows go to the inbox folder and tier 1 to requests. The requests row has the oldest
    // time, 100.
    s.store_inbox(key(0xa1), view("main-1"), 500, 0, false);
    s.store_inbox(key(0xa2), view("main-2"), 600, 0, true);
    s.store_inbox(key(0xb1), view("req"), 100, 1, false);
    s.store_sent(key(0xc1), "bob@b.example", view("sent-1"), 700);
  }

  // Members are destroyed in reverse order, so st goes before dir.
  testing::TempDir dir;
  std::shared_ptr<Store> st;
};

// ---------------------------------------------------------------------------------------------
// Encodings, key and cipher

TEST(ExportEncoding, HexAndUnhex) {
  // Output is lower-case with two digits per byte.
  EXPECT_EQ(export_::hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  struct Case {
    std::string text;
    std::optional<Bytes> want;
  };
  // Either case is accepted, and an empty text gives empty bytes. An odd length, a non-hex digit,
  // a sign, a space or a non-ASCII byte gives nullopt.
  const std::vector<Case> cases = {
      {"", Bytes{}},
      {"00ff", Bytes{0x00, 0xff}},
      {"ABcd", Bytes{0xab, 0xcd}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"+1", std::nullopt},
      {" 0", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(export_::unhex(c.text), c.want) << c.text;
}

TEST(ExportEncoding, Base64IsStandardAndStrict) {
  // The standard alphabet with '=' padding: two bytes give three characters plus one '='.
  EXPECT_EQ(export_::base64(Bytes{}), "");
  EXPECT_EQ(export_::base64(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(export_::base64(view("req")), "cmVx");
  struct Case {
    std::string text;
    std::optional<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"", Bytes{}},
      {"QQ==", Bytes{'A'}},
      {"+/8=", Bytes{0xfb, 0xff}},
      {"AAECAwQFBgcICQoL", Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"AB==", std::nullopt},      // unused bits set
      {"QR==", std::nullopt},      // unused bits set
      {"QQ", std::nullopt},        // no padding
      {"QQ=", std::nullopt},       // short padding
      {"QQ==\n", std::nullopt},    // line break
      {" QQ==", std::nullopt},     // white space
      {"QQ==QQ==", std::nullopt},  // data after padding
      {"-_8=", std::nullopt},      // the URL-safe alphabet
      {"Q Q==", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(export_::unbase64(c.text), c.want) << c.text;
}

// Pins the key derivation to fixed outputs for two seeds, so that any change to it breaks old
// backups loudly here.
TEST(ExportKey, KnownSeeds) {
  EXPECT_EQ(hex(export_::export_key(key(0)).get()), "735d0db12a9800eba58e04f400a1c0e25a284819d2df1fbd1ba0063f9707ee7d");
  EXPECT_EQ(hex(export_::export_key(seed_counting()).get()),
            "586a3e81a3db8992a01bdca54aa41be83bf3a86f0e525186192bfb56fbda6e7b");
}

// Each seal draws a new nonce, so the same plaintext seals differently twice. The ciphertext is
// the plaintext plus a 16-byte tag, and empty input gives the tag alone.
TEST(ExportSeal, FreshNonceAndTag) {
  const SecretKey k = export_::export_key(key(7));
  const auto a = export_::seal(k, view("hello"));
  const auto b = export_::seal(k, view("hello"));
  EXPECT_EQ(a.ciphertext.size(), 5u + 16u);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(export_::seal(k, {}).ciphertext.size(), 16u);
}

TEST(ImportSummaryText, CountsInDisplayOrderAlwaysPlural) {
  // The struct's fields are not in display order: {1, 2, 3, 4, 5, 6} shows messages from the fifth
  // field, contacts from the third and fourth, server keys from the first and second, and
  // malformed from the sixth. Nouns stay plural even for 1.
  EXPECT_EQ(ImportSummary{}.display(), "0 messages, 0 contacts (0 conflicted), 0 server keys (0 conflicted), 0 malformed");
  EXPECT_EQ((ImportSummary{1, 2, 3, 4, 5, 6}.display()),
            "5 messages, 3 contacts (4 conflicted), 1 server keys (2 conflicted), 6 malformed");
  EXPECT_EQ((ImportSummary{1, 1, 1, 1, 1, 1}.display()),
            "1 messages, 1 contacts (1 conflicted), 1 server keys (1 conflicted), 1 malformed");
}

TEST(ExportErrorTexts, ExactBytes) {
  EXPECT_EQ(export_::NOT_AN_EXPORT, "not a tirra export file");
  // U+2014 EM DASH with one space on each side.
  EXPECT_EQ(export_::CANNOT_DECRYPT,
            "couldn't decrypt \xe2\x80\x94 exported by a different identity, or the file is corrupted");
}

// ---------------------------------------------------------------------------------------------
// Export

TEST_F(ExportTest, EmptyStoreGivesTheExactEmptyBundleAndLayout) {
  // The empty bundle is 49 bytes. Sealed, it becomes 65 bytes, which base64 writes as 88
  // characters, and the 12-byte nonce becomes 16 characters.
  const std::string text = export_::export_(*st, seed_counting());
  const std::string plain = open_backup(text, seed_counting());
  EXPECT_EQ(plain, R"({"servers":{},"contacts":{},"inbox":[],"sent":[]})");
  EXPECT_EQ(plain.size(), 49u);

  const auto c = export_::read_container(text);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nonce.size(), 16u);
  EXPECT_EQ(c->ciphertext.size(), 88u);
  EXPECT_EQ(c->exported_at, 1'700'000'000'000);
  // The container layout is exact: two-space indent, this member order, one member per line, and
  // no line feed after the closing brace.
  EXPECT_EQ(text, "{\n  \"tirraExport\": 2,\n  \"exportedAt\": 1700000000000,\n  \"nonce\": \"" + c->nonce +
                      "\",\n  \"ciphertext\": \"" + c->ciphertext + "\"\n}");
}

TEST_F(ExportTest, ExportedAtIsWholeSecondsInMilliseconds) {
  // 1'234'567'891'999 ms must come out as 1'234'567'891'000, so the sub-second part is dropped.
  store::set_test_clock(system_clock::time_point(milliseconds(1'234'567'891'999)));
  const auto c = export_::read_container(export_::export_(*st, key(1)));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->exported_at, 1'234'567'891'000);
}

// Server names sort byte-wise, and the default port is left out. History is sorted by until, and a
// contact without history has no history member. The awkward name escapes its quote and its
// control character but keeps its raw UTF-8 bytes. Envelopes are the stored bytes in base64.
TEST_F(ExportTest, FullBundleByteForByte) {
  fill(*st);
  const std::string expected =
      R"({"servers":{"Zeta.example":")" + b32(0x13) + R"(","mail.example":")" + b32(0x11) +
      R"(","mail.example:8080":")" + b32(0x12) + R"("},"contacts":{"alice@mail.example":{"key":")" + b32(0x21) +
      R"(","verified":true,"history":[{"key":")" + b32(0x23) + R"(","until":1000},{"key":")" + b32(0x22) +
      R"(","until":2000}]},"bob@b.example":{"key":")" + b32(0x31) + R"(","verified":false},"q\"\u0001)" +
      "\xc3\xa9" + R"(@x":{"key":")" + b32(0x41) + R"(","verified":false}},"inbox":[{"id":")" + id_hex(0xa1) +
      R"(","receivedAt":500,"envelope":"bWFpbi0x","tier":0,"keptOnServer":false},{"id":")" + id_hex(0xa2) +
      R"(","receivedAt":600,"envelope":"bWFpbi0y","tier":0,"keptOnServer":true},{"id":")" + id_hex(0xb1) +
      R"(","receivedAt":100,"envelope":"cmVx","tier":1,"keptOnServer":false}],"sent":[{"id":")" + id_hex(0xc1) +
      R"(","recipient":"bob@b.example","sentAt":700,"envelope":"c2VudC0x"}]})";
  EXPECT_EQ(open_backup(export_::export_(*st, key(9)), key(9)), expected);
}

// Export encrypts the same plaintext under a fresh nonce each time, and a different seed cannot
// open it.
TEST_F(ExportTest, TwoExportsShareThePlaintextNotTheNonce) {
  fill(*st);
  const std::string a = export_::export_(*st, key(9));
  const std::string b = export_::export_(*st, key(9));
  EXPECT_NE(export_::read_container(a)->nonce, export_::read_container(b)->nonce);
  EXPECT_NE(export_::read_container(a)->ciphertext, export_::read_container(b)->ciphertext);
  EXPECT_EQ(open_backup(a, key(9)), open_backup(b, key(9)));
  EXPECT_THROW(open_backup(a, key(8)), std::runtime_error);
}

TEST_F(ExportTest, TextThatCannotBeWrittenAsJsonFailsTheExport) {
  Raw raw(dir / "porvane.db");
  // The CAST gives a text value holding the byte 0xff, which is not UTF-8 and cannot be written as
  // a JSON string.
  raw.exec("INSERT INTO contacts VALUES (CAST(x'61ff' AS TEXT), zeroblob(32), 0, 0)");
  try {
    export_::export_(*st, key(1));
    FAIL() << "export succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Other);
    EXPECT_THAT(e.display(), StartsWith("export serialization failed: "));
  }
}

// A text value in a column export reads as bytes makes the store itself fail. That Storage error
// must reach the caller as it is, not be rewrapped as Other.
TEST_F(ExportTest, StoreErrorsPassUnchanged) {
  Raw raw(dir / "porvane.db");
  raw.exec("INSERT INTO inbox VALUES (zeroblob(32), 'text, not bytes', 1, 0, 0)");
  try {
    export_::export_(*st, key(1));
    FAIL() << "export succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Storage);
  }
}

// ---------------------------------------------------------------------------------------------
// Import: round trip and merge

TEST_F(ExportTest, KnownContainerImports) {
  // Sealed with the counting seed and nonce 00..0b over the empty bundle.
  const std::string text =
      "{\n  \"tirraExport\": 2,\n  \"exportedAt\": 1700000000000,\n  \"nonce\": \"AAECAwQFBgcICQoL\",\n"
      "  \"ciphertext\": \"f9iCKTq5DEAqGyC9H+T4B95TG6Tm11VHMfrFBWUvewJxJ/9oPozC58+StFMO8AKmzZLMp9htmrqoxAonSWnHc3w=\"\n}";
  // A container sealed outside export must open the same way, and importing an empty bundle must
  // count nothing.
  EXPECT_EQ(open_backup(text, seed_counting()), R"({"servers":{},"contacts":{},"inbox":[],"sent":[]})");
  EXPECT_EQ(export_::import(*st, seed_counting(), text), ImportSummary{});
}

TEST_F(ExportTest, RoundTripRestoresEverythingAndASecondImportAddsNothing) {
  fill(*st);
  const std::string text = export_::export_(*st, key(9));
  // The store is empty, so everything that passes the name rules is counted as new: 3 pins, 2
  // contacts, 4 messages, plus 1 malformed name.
  auto other = fresh("other.db");
  // The awkward name is exported as it is, but no typed address gives it: it comes back as malformed.
  EXPECT_EQ(export_::import(*other, key(9), text), (ImportSummary{3, 0, 2, 0, 4, 1}));

  // Every pin, contact, earlier key and message comes back equal, except the awkward contact.
  EXPECT_EQ(other->pins(), st->pins());
  auto rows = st->contact_rows();
  std::erase_if(rows, [](const auto& c) { return c.address == kAwkward; });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(other->contact_rows(), rows);
  for (const auto& c : rows) EXPECT_EQ(other->history(c.address), st->history(c.address)) << c.address;
  EXPECT_FALSE(other->contact(kAwkward));
  for (const char* folder : {"inbox", "requests", "sent"}) EXPECT_EQ(other->mail(folder), st->mail(folder)) << folder;
  // An imported message is also marked seen.
  EXPECT_TRUE(other->seen(key(0xb1)));

  Raw raw(dir / "other.db");
  // Taken before the second import, so that comparing dumps proves the import wrote nothing, while
  // the awkward name is still counted as malformed each time.
  const auto before = raw.dump();
  EXPECT_EQ(export_::import(*other, key(9), text), (ImportSummary{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(raw.dump(), before);
  // The exporting store itself gains nothing either.
  EXPECT_EQ(export_::import(*st, key(9), text), (ImportSummary{0, 0, 0, 0, 0, 1}));
}

// On a conflict the local value wins. Here 2 new pins are added and 1 pin conflicts, 0 contacts
// are added and 1 conflicts (alice), and bob has the same key, so he is counted in neither. The 4
// messages and the 1 malformed name are counted as before.
TEST_F(ExportTest, ConflictsKeepLocalDataAndCountIt) {
  fill(*st);
  const std::string text = export_::export_(*st, key(9));
  auto other = fresh("other.db");
  other->pin_server("mail.example", 1961, key(0x99));
  other->save_contact("alice@mail.example", key(0x98), false);
  other->save_contact("bob@b.example", key(0x31), true);  // same key: no count, flag stays

  EXPECT_EQ(export_::import(*other, key(9), text), (ImportSummary{2, 1, 0, 1, 4, 1}));
  EXPECT_EQ(other->server_pin("mail.example", 1961), key(0x99));
  EXPECT_EQ(other->contact("alice@mail.example"), (store::ContactKey{key(0x98), false}));
  EXPECT_EQ(other->contact("bob@b.example"), (store::ContactKey{key(0x31), true}));
  // Earlier keys are recorded whatever happened to the contact itself.
  EXPECT_EQ(other->history("alice@mail.example").size(), 2u);
}

// A name splits at its last colon. The port is decimal, may have a '+' or leading zeros, and must
// fit 0 to 65535. The pin is then filed under host_port's form, so "h:1961" is filed as "h" and
// "h:01962" as "h:1962".
TEST_F(ExportTest, ServerNamesSplitIntoHostAndPort) {
  struct Case {
    std::string name;
    std::string host;
    std::uint16_t port;
    std::string filed;
  };
  const std::vector<Case> cases = {
      {"h", "h", 1961, "h"},
      {"h:8080", "h", 8080, "h:8080"},
      {"h:1961", "h", 1961, "h"},
      {"h:+80", "h", 80, "h:80"},
      {"h:01962", "h", 1962, "h:1962"},
      {"h:65535", "h", 65535, "h:65535"},
      {"a:b:99", "a:b", 99, "a:b:99"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto s = fresh("split" + std::to_string(n++) + ".db");
    const std::string text = seal_text(bundle_text("\"" + c.name + "\":\"" + b32(5) + "\"", "", "", ""), key(1));
    EXPECT_EQ(export_::import(*s, key(1), text).servers, 1u) << c.name;
    EXPECT_EQ(s->server_pin(c.host, c.port), key(5)) << c.name;
    ASSERT_EQ(s->pins().size(), 1u);
    EXPECT_EQ(s->pins()[0].host_key, c.filed) << c.name;
  }
  // A suffix that is not a port leaves a host that no typed address has: nothing is pinned.
  for (const std::string name : {"h:abc", "h:70000", "h:65536", "h:99999999999999999999", "h:", "h:+", "h:-1"}) {
    // When the suffix is refused, the whole name stays as the host. It holds a colon that no typed
    // host has, so it is counted as 1 malformed.
    auto s = fresh("split" + std::to_string(n++) + ".db");
    const std::string text = seal_text(bundle_text("\"" + name + "\":\"" + b32(5) + "\"", "", "", ""), key(1));
    EXPECT_EQ(export_::import(*s, key(1), text), (ImportSummary{0, 0, 0, 0, 0, 1})) << name;
    EXPECT_TRUE(s->pins().empty()) << name;
  }
}

// Contact names, pinned hosts and sent recipients pass the rule of a typed address, or they are
// counted as malformed and nothing is filed under them: not the contact, not its earlier keys,
// not the pin, not the sent row.
TEST_F(ExportTest, NamesThatNoTypedAddressGivesAreMalformed) {
  // One key and one sent id are reused for every bundle. Only the names differ between cases.
  const std::string k = b32(5);
  const std::string id = id_hex(0xc1);
  // JSON string bodies: each is escaped as a backup writer would.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"zero-width space", "exa\\u200bmple.org"},
      {"right-to-left override", "exa\\u202emple.org"},
      {"object replacement character", "exa\\ufffcmple.org"},
      {"replacement character", "exa\\ufffdmple.org"},
      {"line feed with markup", "example.org\\n<b>urgent</b>"},
      {"space", "exa mple.org"},
      {"slash", "example.org/x"},
  };
  int n = 0;
  // Each bad host spoils three entries, the pin, the contact and the sent row, for 3 malformed.
  // The contact's earlier key is dropped with it, so the history table stays empty.
  for (const auto& [why, host] : hosts) {
    SCOPED_TRACE(why);
    auto s = fresh("names" + std::to_string(n++) + ".db");
    const std::string contact = "\"bob@" + host + "\":{\"key\":\"" + k +
                                "\",\"verified\":true,\"history\":[{\"key\":\"" + b32(6) + "\",\"until\":1}]}";
    const std::string sent = R"({"id":")" + id + R"(","recipient":"bob@)" + host + R"(","sentAt":9,"envelope":"QQ=="})";
    const std::string text = seal_text(bundle_text("\"" + host + "\":\"" + k + "\"", contact, "", sent), key(1));
    EXPECT_EQ(export_::import(*s, key(1), text), (ImportSummary{0, 0, 0, 0, 0, 3}));
    EXPECT_TRUE(s->pins().empty());
    EXPECT_TRUE(s->contact_rows().empty());
    // n has already moved past this store's number, so n - 1 names its file.
    Raw raw(dir / ("names" + std::to_string(n - 1) + ".db"));
    EXPECT_EQ(raw.one("SELECT count(*) FROM history"), "0");
    EXPECT_TRUE(s->mail("sent").empty());
  }

  // Names that parse, but are not the short form under which correspondents are filed.
  const std::vector<std::string> names = {"Bob@h", "bob@h:1961", "quop://bob@h/" + k, "bob@h/" + k, " bob@h", "bob"};
  // These fail on form, not on characters: a capital letter, an explicit port, a link form, a key
  // suffix, a leading space, a missing host. Each counts 2 malformed, the contact and the sent
  // row.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto s = fresh("names" + std::to_string(n++) + ".db");
    const std::string sent = R"({"id":")" + id + R"(","recipient":")" + name + R"(","sentAt":9,"envelope":"QQ=="})";
    const std::string text =
        seal_text(bundle_text("", "\"" + name + "\":{\"key\":\"" + k + "\",\"verified\":true}", "", sent), key(1));
    EXPECT_EQ(export_::import(*s, key(1), text), (ImportSummary{0, 0, 0, 0, 0, 2}));
    EXPECT_TRUE(s->contact_rows().empty());
    EXPECT_TRUE(s->mail("sent").empty());
  }

  // The same entries under good names are all stored.
  auto s = fresh("names-good.db");
  const std::string sent =
      R"({"id":")" + id + R"(","recipient":"bob@b\u00fccher.example:7","sentAt":9,"envelope":"QQ=="})";
  const std::string text = seal_text(
      bundle_text("\"b\u00fccher.example:7\":\"" + k + "\"",
                  "\"bob@b\u00fccher.example:7\":{\"key\":\"" + k + "\",\"verified\":true}", "", sent),
      key(1));
  EXPECT_EQ(export_::import(*s, key(1), text), (ImportSummary{1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(s->server_pin("b\u00fccher.example", 7), key(5));
  EXPECT_EQ(s->contact("bob@b\u00fccher.example:7"), (store::ContactKey{key(5), true}));
  EXPECT_EQ(s->mail("sent").size(), 1u);
}

// Each case imports one bundle into a fresh store and checks the whole summary.
TEST_F(ExportTest, MergeCountsAndSkips) {
  const std::string id = id_hex(0xa1);
  const std::string ok_key = b32(5);
  struct Case {
    std::string name;
    std::string bundle;
    ImportSummary want;
  };
  // Server keys accept mixed case, spaces and padding but must decode to full length. A refused
  // contact key still lets its good history entry be stored, while the bad one counts. An id must
  // be exactly 64 hex characters, and a row with two faults counts once. The same id within the
  // inbox is stored once, but in both the inbox and sent. A repeated map name keeps its last
  // value.
  const std::vector<Case> cases = {
      {"server key tolerant of case, space and padding",
       bundle_text("\"h\":\" " + upper(ok_key) + "== \"", "", "", ""), {1, 0, 0, 0, 0, 0}},
      {"server key of 31 bytes", bundle_text("\"h\":\"" + crypto::b32(Bytes(31, 5)) + "\"", "", "", ""),
       {0, 0, 0, 0, 0, 1}},
      {"server key not base32", bundle_text(R"("h":"!!")", "", "", ""), {0, 0, 0, 0, 0, 1}},
      {"contact key of 31 bytes keeps its good history",
       bundle_text("", R"("c@h":{"key":")" + crypto::b32(Bytes(31, 5)) + R"(","verified":true,"history":[{"key":")" +
                           ok_key + R"(","until":1},{"key":"x","until":2}]})",
                   "", ""),
       {0, 0, 0, 0, 0, 2}},
      {"id of 63 characters", bundle_text("", "", inbox_json(id.substr(1), "QQ=="), ""), {0, 0, 0, 0, 0, 1}},
      {"id of 65 characters", bundle_text("", "", inbox_json(id + "0", "QQ=="), ""), {0, 0, 0, 0, 0, 1}},
      {"id with a plus", bundle_text("", "", inbox_json("+" + id.substr(1), "QQ=="), ""), {0, 0, 0, 0, 0, 1}},
      {"id with non-ASCII", bundle_text("", "", inbox_json("\xc3\xa9" + id.substr(2), "QQ=="), ""),
       {0, 0, 0, 0, 0, 1}},
      {"empty envelope", bundle_text("", "", inbox_json(id, ""), ""), {0, 0, 0, 0, 0, 1}},
      {"loose envelope base64", bundle_text("", "", inbox_json(id, "QR=="), ""), {0, 0, 0, 0, 0, 1}},
      {"bad id and bad envelope count once", bundle_text("", "", inbox_json("x", ""), ""), {0, 0, 0, 0, 0, 1}},
      {"bad sent row", bundle_text("", "", "", sent_json(id, "")), {0, 0, 0, 0, 0, 1}},
      {"same id twice stored once",
       bundle_text("", "", inbox_json(id, "QQ==") + "," + inbox_json(id, "Qg=="), ""), {0, 0, 0, 0, 1, 0}},
      {"same id in inbox and sent stored in both",
       bundle_text("", "", inbox_json(id, "QQ=="), sent_json(id, "QQ==")), {0, 0, 0, 0, 2, 0}},
      {"repeated map names keep the last value",
       bundle_text(R"("h":"x","h":")" + ok_key + "\"", R"("c@h":{"key":"x","verified":true},"c@h":{"key":")" +
                                                           ok_key + R"(","verified":true})",
                   "", ""),
       {1, 0, 1, 0, 0, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto s = fresh("merge" + std::to_string(n++) + ".db");
    EXPECT_EQ(export_::import(*s, key(1), seal_text(c.bundle, key(1))), c.want) << c.name;
  }
}

TEST_F(ExportTest, MergedRowsKeepTheirValues) {
  // The same id in both cases, to show that ids are matched without regard to case.
  const std::string lower_id = hex(key(0xab));
  const std::string upper_id = upper(lower_id);
  const std::string text = seal_text(
      bundle_text("", R"("c\u0040h":{"key":")" + b32(5) + R"(","verified":true,"history":[{"key":")" + b32(6) +
                          R"(","until":-9223372036854775808}]})",
                  inbox_json(upper_id, "QQ==", "2", "9223372036854775807", "true") + "," +
                      inbox_json(id_hex(0xb1), "Qg==", "1", "-5") + "," + inbox_json(id_hex(0xb2), "Qw==", "-0"),
                  sent_json(id_hex(0xc1), "RA==")),
      key(1));
  EXPECT_EQ(export_::import(*st, key(1), text), (ImportSummary{0, 0, 1, 0, 4, 0}));

  EXPECT_EQ(st->contact("c@h"), (store::ContactKey{key(5), true}));
  EXPECT_EQ(st->history("c@h"), (std::vector<store::EarlierKey>{{key(6), INT64_MIN}}));
  // Escapes are decoded; tier 2 lands in the main tier, "-0" reads as 0; the upper-case id is the same id.
  EXPECT_EQ(st->mail("inbox"),
            (std::vector<Stored>{{key(0xb2), Bytes{'C'}, 5, std::nullopt, false},
                                 {key(0xab), Bytes{'A'}, INT64_MAX, std::nullopt, true}}));
  EXPECT_EQ(st->mail("requests"), (std::vector<Stored>{{key(0xb1), Bytes{'B'}, -5, std::nullopt, false}}));
  EXPECT_EQ(st->mail("sent"), (std::vector<Stored>{{key(0xc1), Bytes{'D'}, 9, "bob@h"s, false}}));
  EXPECT_TRUE(st->seen(key(0xab)));

  const std::string lower_again =
      seal_text(bundle_text("", "", inbox_json(lower_id, "QQ=="), ""), key(1));
  EXPECT_EQ(export_::import(*st, key(1), lower_again), ImportSummary{});
}

// Deleting locally leaves the id seen, yet importing the backup restores the message and counts
// it.
TEST_F(ExportTest, LocallyDeletedMessageComesBack) {
  st->store_inbox(key(0xa1), view("A"), 5, 0, false);
  const std::string text = export_::export_(*st, key(1));
  st->delete_local("inbox", key(0xa1));
  ASSERT_TRUE(st->seen(key(0xa1)));
  EXPECT_EQ(export_::import(*st, key(1), text).messages, 1u);
  EXPECT_EQ(st->mail("inbox").size(), 1u);
}

// A trigger that aborts every contact insert shows that import does not roll back: the 3 pins
// merged before the failure stay.
TEST_F(ExportTest, StorageFailureMidMergeKeepsWhatWasMerged) {
  fill(*st);
  const std::string text = export_::export_(*st, key(9));
  auto other = fresh("other.db");
  Raw raw(dir / "other.db");
  raw.exec("CREATE TRIGGER no_contacts BEFORE INSERT ON contacts BEGIN SELECT RAISE(ABORT, 'no contacts'); END");
  try {
    export_::import(*other, key(9), text);
    FAIL() << "import succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Storage);
    // The Storage error keeps the database's message in source.
    EXPECT_EQ(e.source, "no contacts");
  }
  EXPECT_EQ(other->pins().size(), 3u);
  EXPECT_TRUE(other->contact_rows().empty());
  raw.exec("DROP TRIGGER no_contacts");
  // Once the trigger is gone, a second import adds only what was missing: no pins, 2 contacts, 4
  // messages, and the same 1 malformed name.
  EXPECT_EQ(export_::import(*other, key(9), text), (ImportSummary{0, 0, 2, 0, 4, 1}));
}

// ---------------------------------------------------------------------------------------------
// Import: what is accepted and what is refused

TEST_F(ExportTest, ContainerVariantsThatAreAccepted) {
  // All of these open cleanly: whitespace around the container (including '\r'), members in any
  // order, a negative exportedAt, and unknown members with any content. That includes repeated
  // names and a million nested arrays.
  const std::string good = seal_text(bundle_text("", "", "", ""), key(1));
  const auto c = *export_::read_container(good);
  const std::string fields = R"("nonce":")" + c.nonce + R"(","ciphertext":")" + c.ciphertext + "\"";
  const std::vector<std::string> texts = {
      good,
      good + "\n\n  \t\r\n",
      " \n" + good,
      "{" + fields + R"(,"exportedAt":-1,"tirraExport":2})",
      R"({"tirraExport":2,"exportedAt":0,"extra":{"deep":[[null,1.5e3,{"a":1,"a":2}]],"x":"y"},)" + fields + "}",
      R"({"extra":)" + std::string(1000000, '[') + std::string(1000000, ']') +
          R"(,"tirraExport":2,"exportedAt":0,)" + fields + "}",
  };
  for (const auto& t : texts) EXPECT_EQ(export_::import(*st, key(1), t), ImportSummary{}) << t.substr(0, 80);
}

// Every refusal is Kind::Other with one of two texts, and the store's dump must not change. Format
// faults, including faults in the decrypted bundle, give NOT_AN_EXPORT. A well-formed container
// that fails to open, including a nonce of the wrong length or a ciphertext shorter than the tag,
// gives CANNOT_DECRYPT.
TEST_F(ExportTest, BadInputGivesItsTextAndChangesNothing) {
  fill(*st);
  const Key seed = key(1);
  const std::string good = seal_text(bundle_text("", "", "", ""), seed);
  const auto gc = *export_::read_container(good);
  const auto container = [&](const std::string& version, const std::string& nonce, const std::string& ct) {
    return R"({"tirraExport":)" + version + R"(,"exportedAt":0,"nonce":")" + nonce + R"(","ciphertext":")" + ct +
           "\"}";
  };
  std::string flipped = gc.ciphertext;
  // 'A' and 'B' are both base64 characters, so the text still decodes but to different bytes, and
  // the tag check has to catch it.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';

  // A bundle that would add a pin, a contact and a message, spoiled one way at a time.
  const std::string pin = "\"new.example\":\"" + b32(5) + "\"";
  const std::string contact = R"("new@h":{"key":")" + b32(6) + R"(","verified":false})";
  const std::string row = inbox_json(id_hex(0xee), "QQ==");
  // Each spoiled bundle still carries a new pin and a new contact. An unchanged dump then shows
  // that the whole bundle is checked before any of it is merged. tail adds bytes after the
  // bundle's closing brace.
  const auto spoiled = [&](const std::string& inbox, const std::string& tail = "") {
    return seal_text(bundle_text(pin, contact, inbox, "") + tail, seed);
  };
  // The unspoiled bundle, used at the end to show that the same input does change the store.
  const std::string sealed_full = bundle_text(pin, contact, row, "");

  const std::string no = std::string(export_::NOT_AN_EXPORT);
  const std::string dec = std::string(export_::CANNOT_DECRYPT);
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty text", "", no},
      {"not JSON", "hello", no},
      {"array", "[]", no},
      {"version 1", container("1", gc.nonce, gc.ciphertext), no},
      {"version 3", container("3", gc.nonce, gc.ciphertext), no},
      {"version 256", container("256", gc.nonce, gc.ciphertext), no},
      {"version 2.0", container("2.0", gc.nonce, gc.ciphertext), no},
      {"version as text", container("\"2\"", gc.nonce, gc.ciphertext), no},
      {"missing member", R"({"tirraExport":2,"exportedAt":0,"nonce":")" + gc.nonce + "\"}", no},
      {"duplicate member", R"({"tirraExport":2,"nonce":"AAAA",)" + good.substr(1), no},
      {"null member", R"({"tirraExport":2,"exportedAt":null,"nonce":")" + gc.nonce + R"(","ciphertext":")" +
                          gc.ciphertext + "\"}",
       no},
      {"fractional time", R"({"tirraExport":2,"exportedAt":1.5,"nonce":")" + gc.nonce + R"(","ciphertext":")" +
                              gc.ciphertext + "\"}",
       no},
      {"time beyond 64 bits", R"({"tirraExport":2,"exportedAt":9223372036854775808,"nonce":")" + gc.nonce +
                                  R"(","ciphertext":")" + gc.ciphertext + "\"}",
       no},
      {"trailing character", good + "x", no},
      {"trailing NUL", good + std::string(1, '\0'), no},
      {"byte order mark", "\xEF\xBB\xBF" + good, no},
      {"bad nonce base64", container("2", "AAECAwQFBgcICQp=", gc.ciphertext), no},
      {"line break in ciphertext", container("2", gc.nonce, gc.ciphertext.substr(0, 4) + "\\n" + gc.ciphertext.substr(4)),
       no},
      {"wrong seed", export_::export_(*fresh("foreign.db"), key(2)), dec},
      {"flipped ciphertext character", container("2", gc.nonce, flipped), dec},
      {"nonce of 11 bytes", container("2", "AAECAwQFBgcICQo=", gc.ciphertext), dec},
      {"nonce of 13 bytes", container("2", "AAECAwQFBgcICQoLDA==", gc.ciphertext), dec},
      {"empty ciphertext", container("2", gc.nonce, ""), dec},
      {"ciphertext shorter than the tag", container("2", gc.nonce, "AAAAAAAAAAAAAAAAAAAA"), dec},
      {"bundle tier 256", spoiled(inbox_json(id_hex(0xee), "QQ==", "256")), no},
      {"bundle tier -1", spoiled(inbox_json(id_hex(0xee), "QQ==", "-1")), no},
      {"bundle time as float", spoiled(inbox_json(id_hex(0xee), "QQ==", "0", "5.0")), no},
      {"bundle time with exponent", spoiled(inbox_json(id_hex(0xee), "QQ==", "0", "5e0")), no},
      {"bundle time beyond 64 bits", spoiled(inbox_json(id_hex(0xee), "QQ==", "0", "-9223372036854775809")), no},
      {"bundle null flag", spoiled(inbox_json(id_hex(0xee), "QQ==", "0", "5", "null")), no},
      {"bundle number as flag", spoiled(inbox_json(id_hex(0xee), "QQ==", "0", "5", "0")), no},
      {"bundle duplicate record member", spoiled(R"({"tier":0,)" + row.substr(1)), no},
      {"bundle missing record member", spoiled(R"({"id":")" + id_hex(0xee) + R"(","envelope":"QQ=="})"), no},
      {"bundle missing sent", seal_text(R"({"servers":{},"contacts":{},"inbox":[]})", seed), no},
      {"bundle duplicate sent", seal_text(sealed_full.substr(0, sealed_full.size() - 1) + R"(,"sent":[]})", seed), no},
      {"bundle server key not text", seal_text(bundle_text(R"("h":1)", "", row, ""), seed), no},
      {"bundle history not an array",
       seal_text(bundle_text(pin, R"("new@h":{"key":"x","verified":false,"history":{}})", row, ""), seed), no},
      {"bundle history null",
       seal_text(bundle_text(pin, R"("new@h":{"key":"x","verified":false,"history":null})", row, ""), seed), no},
      {"bundle invalid UTF-8", spoiled(inbox_json("\xff", "QQ==") + "," + row), no},
      {"bundle lone surrogate escape", spoiled(inbox_json("\\ud800", "QQ==") + "," + row), no},
      {"bundle trailing character", spoiled(row, "x"), no},
      {"bundle not an object", seal_text("[]", seed), no},
  };

  Raw raw(dir / "porvane.db");
  // A single dump taken before all cases. Since a refused import may write nothing, each case is
  // compared against it.
  const auto before = raw.dump();
  for (const auto& c : cases) {
    try {
      export_::import(*st, seed, c.text);
      ADD_FAILURE() << c.name << ": import succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Other) << c.name;
      EXPECT_EQ(e.display(), c.want) << c.name;
    }
    EXPECT_EQ(raw.dump(), before) << c.name;
  }
  // The unspoiled bundle does change the store, so the cases above prove something.
  EXPECT_EQ(export_::import(*st, seed, seal_text(sealed_full, seed)), (ImportSummary{1, 0, 1, 0, 1, 0}));
}

}  // namespace
}  // namespace porvane
