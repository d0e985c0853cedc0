/*
 * Builds the signature binding values from a 32-byte handshake hash and the server key, and checks
 * that a response body was fully consumed.
 */
#include "transport.hpp"

#include <cstring>

#include "error.hpp"

namespace porvane {

TransportBindValues TransportBindValues::tcp(ByteView handshake_hash, const Key& server_static) {
  if (handshake_hash.size() != 32) throw Error::Other("handshake hash not 32 bytes");
  TransportBindValues b;
  std::memcpy(b.handshake_hash.data(), handshake_hash.data(), 32);
  b.server_static = server_static;
  return b;
}

void BodyReader::done() const {
  if (!empty()) throw Error::Other("trailing bytes in response");
}

}  // namespace porvane
