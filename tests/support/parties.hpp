#pragma once
// Mailboxes for tests: a store file and a root seed each, and a fixture with two of them, alice
// and bob, on one loopback test server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account.hpp"
#include "address.hpp"
#include "bytes_support.hpp"
#include "client_ops.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "message.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "test_server.hpp"

namespace porvane::testing {

constexpr std::uint64_t kTimeout = 5;

// One mailbox: its own store file and root seed.
struct Party {
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "porvane.db");
  Key seed = random_key();
  Address address;

  Account account() const { return Account::new_(seed, store->rotations()); }
  Key key() const { return account().me().key(); }
  std::string short_() const { return address.short_(); }
  std::string uri() const { return address.uri(key()); }
};

template <class P>
class BasicServerParties : public ::testing::Test {
 protected:
  explicit BasicServerParties(TestServer::Options options = {}) : server(std::move(options)) {
    alice.address = at("alice");
    bob.address = at("bob");
  }

  Address at(const std::string& user) const { return at(user, server); }
  static Address at(const std::string& user, const TestServer& s) {
    return Address::parse(user + "@" + TestServer::HOST + ":" + std::to_string(s.port()));
  }
  void pin(const P& p) const { p.store->pin_server(TestServer::HOST, server.port(), server.static_key()); }
  std::size_t count(std::uint8_t command) const {
    std::size_t n = 0;
    for (const ServerRequest& r : server.requests()) n += r.command == command;
    return n;
  }
  // A message from `from` to `to`, sealed as a correspondent's client would.
  Bytes letter(const P& from, const P& to, const HeaderList& headers = {}) const {
    const std::string text = message::build_frontmatter(headers, "hello");
    return message::seal(from.account().me(), to.key(), view(text), store::now(), true);
  }

  TestServer server;
  P alice, bob;
};
using ServerParties = BasicServerParties<Party>;

// Registration through the client itself.
class TwoParties : public ServerParties {
 protected:
  using ServerParties::ServerParties;
  // Pins the server and registers the party's current key.
  void join(const Party& p) const {
    pin(p);
    client::register_(*p.store, p.address, p.account(), std::nullopt, kTimeout);
  }
};

}  // namespace porvane::testing
