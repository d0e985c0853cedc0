// Sealing and opening a 1 KiB body (padded, as this system sends it), beside the primitives the
// two are made of, measured in the same run. The "Primitives" benchmarks are the floor: seal and
// unseal should stay within 1.3x of them. On a shared machine, compare them interleaved:
//   seal_bench --benchmark_filter='Seal|Unseal' --benchmark_repetitions=20
//              --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>

#include "account.hpp"
#include "crypto.hpp"
#include "message.hpp"

namespace porvane {
namespace {

constexpr std::size_t kBody = 1024;
// kNow is given to both seal and unseal, so each unseal checks against the same time the envelope
// was sealed at.
constexpr std::int64_t kNow = 1700000000;
// Payload of a padded 1 KiB body: 45 + 1024 + 64 rounded up to 1024.
constexpr std::size_t kPayload = 2048;

// Built once, so every benchmark measures against the same two accounts and the same sealed
// envelope.
struct Fixture {
  Account sender = Account::new_(seed(1), 0);
  Account recipient = Account::new_(seed(2), 0);
  Bytes body = Bytes(kBody, 'x');
  // Members are initialized in the order they are declared. recipient_x and envelope need
  // recipient, which is declared above them.
  Key recipient_x = crypto::ed25519_to_x25519(recipient.me().key());
  Bytes envelope = message::seal(sender.me(), recipient.me().key(), body, kNow, true);

  // Default member initializers can call seed even though it is declared below them, because they
  // are a complete-class context.
  static Key seed(std::uint8_t b) {
    Key k;
    k.fill(b);
    return k;
  }
};

// The function-local static is built on the first call. Each benchmark calls fx before its timed
// loop, so setup is not timed.
const Fixture& fx() {
  static const Fixture f;
  return f;
}

void BM_Seal(benchmark::State& state) {
  const auto& f = fx();
  for (auto _ : state) {
    Bytes env = message::seal(f.sender.me(), f.recipient.me().key(), f.body, kNow, true);
    benchmark::DoNotOptimize(env.data());
  }
  // Throughput counts only the 1,024 plain body bytes per iteration, not the envelope.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_Seal);

void BM_Unseal(benchmark::State& state) {
  const auto& f = fx();
  for (auto _ : state) {
    Opened o = message::unseal(f.recipient.identities, f.envelope, kNow);
    benchmark::DoNotOptimize(o.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_Unseal);

// One X25519 key generation and agreement, one Ed25519 signature over the signed message, and
// ChaCha20-Poly1305 over the payload, straight from libsodium.
void BM_SealPrimitives(benchmark::State& state) {
  const auto& f = fx();
  // The length matches what BM_Sign and BM_Verify sign, so the primitive and the wrapper sign the
  // same amount.
  Bytes signed_msg(123 + kBody, 'm');
  Bytes payload(kPayload, 'p');
  Bytes ct(kPayload + 16);
  std::uint8_t e[32], E[32], shared[32], sig[64], key[32] = {1}, nonce[12] = {};
  Secret<64> sk;
  std::uint8_t pk[32];
  // The keypair is derived from the same seed bytes as the fixture's sender.
  crypto_sign_ed25519_seed_keypair(pk, sk.data(), Fixture::seed(1).data());
  for (auto _ : state) {
    // A fresh ephemeral scalar is drawn on every iteration, so its generation is part of the cost
    // measured.
    randombytes_buf(e, sizeof e);
    crypto_scalarmult_curve25519_base(E, e);
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519(shared, e, f.recipient_x.data()));
    crypto_sign_ed25519_detached(sig, nullptr, signed_msg.data(), signed_msg.size(), sk.data());
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &clen, payload.data(), payload.size(), E, 69,
                                              nullptr, nonce, key);
    benchmark::DoNotOptimize(ct.data());
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SealPrimitives);

// One X25519 agreement, one Ed25519 verification and ChaCha20-Poly1305 decryption of the payload.
void BM_UnsealPrimitives(benchmark::State& state) {
  const auto& f = fx();
  Bytes signed_msg(123 + kBody, 'm');
  Bytes payload(kPayload, 'p');
  std::uint8_t E[32], shared[32], sig[64], pk[32], key[32] = {1}, nonce[12] = {}, ad[69] = {};
  Secret<64> sk;
  crypto_sign_ed25519_seed_keypair(pk, sk.data(), Fixture::seed(1).data());
  // The signature and the ciphertext are made once before the loop, so the loop only verifies and
  // decrypts.
  crypto_sign_ed25519_detached(sig, nullptr, signed_msg.data(), signed_msg.size(), sk.data());
  std::memcpy(E, f.envelope.data() + 37, 32);
  Bytes ct(kPayload + 16);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &clen, payload.data(), payload.size(), ad, sizeof ad,
                                            nullptr, nonce, key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_scalarmult_curve25519(shared, f.recipient.me().agreement_key().data(), E));
    benchmark::DoNotOptimize(
        crypto_sign_ed25519_verify_detached(sig, signed_msg.data(), signed_msg.size(), pk));
    unsigned long long mlen = 0;
    // The same valid ciphertext, associated data, nonce and key are used on every iteration, so
    // each decryption authenticates. It overwrites payload with the same bytes.
    benchmark::DoNotOptimize(crypto_aead_chacha20poly1305_ietf_decrypt(
        payload.data(), &mlen, nullptr, ct.data(), ct.size(), ad, sizeof ad, nonce, key));
  }
}
BENCHMARK(BM_UnsealPrimitives);

// The parts of sealing outside the primitive list, to explain any gap.
void BM_Ed25519ToX25519(benchmark::State& state) {
  // This is the project's conversion, and the next benchmark is libsodium's, so the two can be
  // compared directly.
  const Key k = fx().recipient.me().key();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_to_x25519(k));
}
BENCHMARK(BM_Ed25519ToX25519);

void BM_Ed25519ToX25519Sodium(benchmark::State& state) {
  const Key k = fx().recipient.me().key();
  std::uint8_t out[32];
  for (auto _ : state) benchmark::DoNotOptimize(crypto_sign_ed25519_pk_to_curve25519(out, k.data()));
}
BENCHMARK(BM_Ed25519ToX25519Sodium);

void BM_EnvelopeKeyHkdf(benchmark::State& state) {
  // The inputs are fixed because only the cost of deriving the key is measured.
  const Key ikm{};
  const Bytes salt(64, 3);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::hkdf32(ikm, salt, view("voviviza/1 seal")));
}
BENCHMARK(BM_EnvelopeKeyHkdf);

void BM_Sign(benchmark::State& state) {
  const Bytes m(123 + kBody, 'm');
  for (auto _ : state) benchmark::DoNotOptimize(fx().sender.me().sign(m));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  const Bytes m(123 + kBody, 'm');
  // The signature is made once outside the loop, so only verification is timed.
  const Sig s = fx().sender.me().sign(m);
  const Key& k = fx().sender.me().key();
  for (auto _ : state) benchmark::DoNotOptimize(account::verify_sig(k, s, m));
}
BENCHMARK(BM_Verify);

void BM_X25519Agree(benchmark::State& state) {
  const auto& f = fx();
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::agree(f.recipient.me().agreement_key(), f.recipient_x));
}
BENCHMARK(BM_X25519Agree);

void BM_AeadEncryptPayload(benchmark::State& state) {
  // This uses the same sizes, key, nonce and associated data as BM_UnsealPrimitives, but encrypts
  // alone.
  Bytes payload(kPayload, 'p'), ct(kPayload + 16);
  const std::uint8_t key[32] = {1}, nonce[12] = {}, ad[69] = {};
  for (auto _ : state) {
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &clen, payload.data(), payload.size(), ad,
                                              sizeof ad, nullptr, nonce, key);
    benchmark::DoNotOptimize(ct.data());
  }
}
BENCHMARK(BM_AeadEncryptPayload);

void BM_MessageId(benchmark::State& state) {
  // The id is taken over the fixture's sealed envelope.
  for (auto _ : state) benchmark::DoNotOptimize(message::message_id(fx().envelope));
}
BENCHMARK(BM_MessageId);

}  // namespace
}  // namespace porvane
