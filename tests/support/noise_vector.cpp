/*
 * Loads the Noise NX known-answer vector from the test data directory and turns its hex fields
 * into bytes. The first entry whose protocol_name (or, failing that, name) matches is used. Every
 * field it needs must be present and valid hex. Any failure throws std::runtime_error naming the
 * problem.
 */
#include "noise_vector.hpp"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "paths.hpp"

namespace porvane::testing {

namespace {

Bytes field(const nlohmann::json& j, const char* name) {
  Bytes out;
  // Checking contains first means a missing field gets this message rather than a JSON exception.
  if (!j.contains(name) || !unhex(j.at(name).get<std::string>(), out)) {
    throw std::runtime_error(std::string("noise vector: bad field ") + name);
  }
  return out;
}

}  // namespace

NoiseVector load_nx_vector() {
  const auto path = test_data_dir() / "noise_nx_25519_chachapoly_sha256.json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("the Noise NX vector " + path.string() + " cannot be read");
  const auto doc = nlohmann::json::parse(in);
  for (const auto& v : doc.at("vectors")) {
    // An entry with neither key gets an empty name and is skipped.
    const std::string name = v.contains("protocol_name") ? v.at("protocol_name").get<std::string>()
                                                         : v.value("name", std::string());
    if (name != "Noise_NX_25519_ChaChaPoly_SHA256") continue;
    NoiseVector out;
    out.init_prologue = field(v, "init_prologue");
    out.init_ephemeral = field(v, "init_ephemeral");
    out.resp_prologue = field(v, "resp_prologue");
    out.resp_static = field(v, "resp_static");
    out.resp_ephemeral = field(v, "resp_ephemeral");
    out.handshake_hash = field(v, "handshake_hash");
    // Messages stay in file order, each a payload paired with its expected ciphertext.
    for (const auto& m : v.at("messages")) out.messages.push_back({field(m, "payload"), field(m, "ciphertext")});
    return out;
  }
  throw std::runtime_error("no Noise_NX_25519_ChaChaPoly_SHA256 entry in " + path.string());
}

SecretKey secret_of(const Bytes& b) {
  // Any length other than 32 throws, so a malformed key field fails the test.
  if (b.size() != 32) throw std::runtime_error("noise vector: key is not 32 bytes");
  SecretKey k;
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

}  // namespace porvane::testing
