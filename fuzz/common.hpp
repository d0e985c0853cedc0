#pragma once
// What the fuzz targets and the corpus generator share: one fixed account, fixed times, the
// wrapping of fuzzed plaintexts into valid ciphertexts, and the checks that end a run.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "account.hpp"
#include "bytes.hpp"
#include "error.hpp"

namespace porvane::fuzz {

// "Now" for every opening: 2023-11-14.
constexpr std::int64_t NOW = 1'700'000'000;

// The account every target opens with: a fixed root seed at rotation 2 (three identities).
const Key& root_seed();
const Account& account();
// A correspondent from another fixed root seed.
const Identity& stranger();

// The whole input as text or bytes.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The fixed ephemeral secret of envelope_around; message::seal_with_ephemeral with it gives
// envelopes whose payload payload_inside can read.
SecretKey ephemeral();
// An envelope to `to` around an arbitrary payload plaintext, encrypted exactly as sealing does,
// under a fixed ephemeral key; lets the fuzzer reach the payload checks behind the AEAD.
Bytes envelope_around(const Identity& to, ByteView payload);
// The payload inside an envelope to `to` (the generator's way back); throws when it won't open.
Bytes payload_inside(const Identity& to, ByteView envelope);

// A backup container around an arbitrary bundle text, sealed with the fixed root seed's key.
std::string container_around(std::string_view bundle_text);

// The fixed static secret of the loopback server in the response target.
SecretKey server_static();

// A failed check: prints what and why, then aborts so that libFuzzer keeps the input.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});
inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}
// An Error of an unexpected kind or text.
[[noreturn]] void unexpected(const Error& e, std::string_view where);

// A private temporary directory for this process, removed at exit.
const std::filesystem::path& temp_dir();

}  // namespace porvane::fuzz
