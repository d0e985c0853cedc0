// The server's handshake reply as the initiator reads it (noise::Initiator::read_message_2, the
// step of tcp::handshake that takes what the server sent). The initiator's ephemeral key is
// fixed (fuzz::ephemeral), so the replies in the seed corpus authenticate. Failures are
// Error::Noise; a reply that is read finishes the handshake with a static key and splits.
#include "common.hpp"
#include "noise.hpp"
#include "transport.hpp"

using namespace porvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  noise::Initiator initiator(view(noise::PROLOGUE), fuzz::ephemeral());
  (void)initiator.write_message_1();
  try {
    (void)initiator.read_message_2(ByteView(data, size));
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Noise) fuzz::unexpected(e, "read_message_2");
    return 0;
  }
  fuzz::check(initiator.finished(), "read_message_2: read but not finished");
  fuzz::check(initiator.remote_static().has_value(), "read_message_2: no static key");
  (void)TransportBindValues::tcp(initiator.handshake_hash(), *initiator.remote_static());
  noise::TransportState state = initiator.split();
  (void)state.encrypt(view("ping"));
  return 0;
}
