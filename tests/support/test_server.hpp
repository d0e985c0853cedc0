#pragma once
// A mail server for tests: listens on 127.0.0.1 (ephemeral port), runs its own Noise NX responder
// and the frame layer, and answers the six commands with real checks. It runs in threads of the
// test process and stops by itself when destroyed.
//
//   TestServer server;                         // listening at once
//   server.add_user("alice", alice_key);       // or let the client REGISTER
//   Address a = Address::parse("alice@127.0.0.1:" + std::to_string(server.port()));
//   pin server.static_key() ...
//   server.inject("alice", envelope);           // mail waiting for a FETCH
//   server.mailbox("alice"), server.requests() // what happened
//
// Fault injection (set_handshake_fault, set_split_responses, set_trickle, force_status,
// script_reply, break_reply, ...) applies to the connections and requests that follow the call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bytes.hpp"

namespace porvane::testing {

// One stored envelope as the server hands it out with FETCH.
struct ServerEntry {
  Key id{};
  std::uint64_t time = 0;  // Unix seconds
  std::uint8_t tier = 0;   // bit 0: requests tier
  Bytes envelope;
};

// One request as the server received it.
struct ServerRequest {
  std::size_t connection = 0;  // 1 for the first connection accepted
  std::uint8_t command = 0;
  Bytes payload;
  std::vector<std::size_t> pieces;  // plaintext sizes of the Noise messages that carried it
};

enum class HandshakeFault : std::uint8_t {
  None,
  Close,       // read message 1, then close: the client meets an end of stream
  Reset,       // read message 1, then reset the connection
  Silent,      // accept and never answer
  Short,       // answer with a 40-byte message 2
  LowOrderKey  // present a low-order static key
};

// What happens to one request and its answer instead of an ordinary reply.
enum class ReplyFault : std::uint8_t {
  Close,         // the command is not run; the connection closes without an answer
  Reset,         // the command is not run; the connection is reset
  RunThenClose,  // the command runs (its effects stay); the answer is lost with the connection
  CutFrame,      // the command runs; the first `cut` bytes of the answer's frame arrive in whole
                 // Noise messages, then the connection closes (a frame cut in the middle)
  CutWire,       // the command runs; the first `cut` bytes of the encrypted answer arrive, then the
                 // connection closes (a Noise message cut in the middle)
  Garbage,       // the command is not run; one length-prefixed message of `cut` random bytes,
                 // which no key opens, arrives instead of the answer; the connection stays open
  Die,           // the command is not run; the server goes down: every connection drops and new
                 // ones are refused until revive()
};

struct ReplyBreak {
  ReplyFault fault = ReplyFault::Close;
  std::optional<std::uint8_t> command;  // any command when absent
  std::size_t skip = 0;                 // matching requests that pass untouched first
  std::size_t cut = 0;                  // bytes for CutFrame, CutWire and Garbage
};

class TestServer {
 public:
  struct Options {
    std::optional<SecretKey> static_secret;  // random when absent
    std::size_t batch_size = 64;             // FETCH entries per answer at most
    std::optional<std::string> invite_code;  // registration requires it when set
  };

  TestServer();
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  static constexpr const char* HOST = "127.0.0.1";
  std::uint16_t port() const { return port_; }
  // The X25519 static public key the server proves in every handshake (what a client pins).
  const Key& static_key() const { return static_public_; }
  // Stops listening, drops every connection and joins the threads. Idempotent.
  void stop();

  // ---- state -----------------------------------------------------------------------------
  void add_user(const std::string& name, const Key& key);
  bool has_user(const std::string& name) const;
  std::optional<Key> user_key(const std::string& name) const;
  // Every key the user ever had, oldest first (the current one last).
  std::vector<Key> user_keys(const std::string& name) const;
  // The rotation certificates (200 bytes each) in the order they were registered.
  std::vector<Bytes> chain(const std::string& name) const;
  void set_chain(const std::string& name, std::vector<Bytes> certs);  // replaces what RESOLVE returns
  std::vector<Key> tokens(const std::string& name) const;
  void set_tokens(const std::string& name, std::vector<Key> tokens);
  // Files an envelope for the user as SEND would (id derived from the envelope); returns the id.
  Key inject(const std::string& name, ByteView envelope, std::uint8_t tier = 0,
             std::optional<std::uint64_t> time = std::nullopt);
  // Files an entry exactly as given (the id may be wrong on purpose).
  void inject_entry(const std::string& name, ServerEntry entry);
  // The user's stored mail in (time, id) order.
  std::vector<ServerEntry> mailbox(const std::string& name) const;
  // Ids removed by DELETE, in order.
  std::vector<Key> deleted(const std::string& name) const;

  // ---- observations ----------------------------------------------------------------------
  std::size_t connections() const;
  std::vector<ServerRequest> requests() const;
  // Handshake hashes of the finished handshakes, in order.
  std::vector<Key> handshake_hashes() const;
  // Blocks until `n` requests were received or `timeout_ms` passed; true when they were.
  bool wait_for_requests(std::size_t n, int timeout_ms = 30000) const;

  // ---- faults ----------------------------------------------------------------------------
  void set_handshake_fault(HandshakeFault fault);
  void set_handshake_payload(Bytes payload);
  // Each response travels as Noise messages of one plaintext byte.
  void set_split_responses(bool on);
  // Answers with `status` and a junk body instead of running the command; for one command only
  // when `command` is given. nullopt clears.
  void force_status(std::optional<std::uint8_t> status, std::optional<std::uint8_t> command = std::nullopt);
  // The next request is answered with this plaintext as it stands (any frame length, several
  // frames, ...), without running the command; the `answers - 1` requests after it get no reply
  // of their own (their answers were in this one).
  void script_reply(Bytes plaintext, std::size_t answers = 1);
  void set_batch_size(std::size_t n);
  // Answers go out one byte per `interval` (the command still runs at once): only the answers
  // to `command` when given, otherwise every answer and the handshake reply too. nullopt clears.
  void set_trickle(std::optional<std::chrono::milliseconds> interval,
                   std::optional<std::uint8_t> command = std::nullopt);
  // Breaks one request's answer (see ReplyFault), before any scripted or forced answer; a
  // later call replaces one still pending.
  void break_reply(ReplyBreak fault);
  // How many broken answers the server has dealt so far.
  std::size_t broken_replies() const;
  // After ReplyFault::Die: listens again on the same port with the same key and mail.
  // Returns once new connections are accepted again.
  void revive();
  bool down() const;
  // A response frame: length, the byte the client ignores, status, body.
  static Bytes frame(std::uint8_t status, ByteView body, std::uint8_t ignored = 0x5a);

 private:
  struct User {
    std::vector<Key> keys;  // current last
    std::vector<Bytes> chain;
    std::vector<Key> tokens;
    std::vector<ServerEntry> mail;
    std::vector<Key> deleted;
  };
  struct Scripted {
    Bytes plaintext;
    std::size_t answers = 1;
  };
  struct Conn;

  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);
  Bytes handle(Conn& conn, std::uint8_t command, ByteView payload, std::uint8_t& status);
  Bytes cmd_auth(Conn& conn, ByteView p, std::uint8_t& status);
  Bytes cmd_resolve(ByteView p, std::uint8_t& status);
  Bytes cmd_send(ByteView p, std::uint8_t& status);
  Bytes cmd_fetch(Conn& conn, ByteView p, std::uint8_t& status);
  Bytes cmd_delete(Conn& conn, ByteView p, std::uint8_t& status);
  Bytes cmd_register(ByteView p, std::uint8_t& status);
  User* find_user_by_key(const Key& key);
  static void sort_mail(User& u);

  Options options_;
  SecretKey static_secret_;
  Key static_public_{};
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // wakes the acceptor on stop
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, User> users_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> workers_;
  std::vector<ServerRequest> requests_;
  std::vector<Key> hashes_;
  HandshakeFault handshake_fault_ = HandshakeFault::None;
  Bytes handshake_payload_;
  bool split_ = false;
  std::optional<std::chrono::milliseconds> trickle_;
  std::optional<std::uint8_t> trickle_command_;
  std::optional<std::uint8_t> forced_status_;
  std::optional<std::uint8_t> forced_command_;
  std::deque<Scripted> scripted_;
  std::uint8_t ignored_byte_ = 0;
  std::optional<ReplyBreak> reply_break_;
  std::size_t broken_ = 0;
  bool down_ = false;
};

}  // namespace porvane::testing
