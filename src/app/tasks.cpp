// The body of each background task: one operation, one result.
#include <type_traits>

#include "client_ops.hpp"
#include "error.hpp"
#include "listing.hpp"
#include "ops.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace porvane {
namespace {

using ops::Failure;
using ops::Outcome;

// A plain result: the success line, or the operation's failure text.
template <class T, class F>
OpResult generic(const Outcome<T>& outcome, F&& line) {
  if (!outcome) return OpResult::Generic{Failure{outcome.failure()}, std::nullopt};
  return OpResult::Generic{line(outcome), std::nullopt};
}

// What a listing made now is made from; taken before it is made, so that a change meanwhile
// shows next time.
ListStamp stamp_of(const Store& store, std::size_t marks) {
  return {store.changes() + store.data_version(), marks};
}

// Rows opened first in a folder, before it is read whole: a screenful and some; and at its end,
// where mail that comes meanwhile goes: a screenful.
constexpr std::size_t kFirstRows = 200;
constexpr std::size_t kLastRows = 20;

// The own card, the contacts and the start of each of these folders not yet given whole.
OpResult::CardLoaded card_and_starts(const ReadView& read, const TaskInput& in, FolderMask folders = kAllFolders) {
  OpResult::CardLoaded card{ops::card(*in.store, in.seed.get()), {}, false};
  if (card.outcome && folders != FolderMask{}) {
    if (auto first = listing::first_rows(*in.store, in.seed.get(), read, kFirstRows, kLastRows, folders)) {
      for (std::size_t n = 0; n < 3; ++n) {
        auto& f = first.value()[n];
        if (f.given) card.starts[n] = std::move(f.update);
      }
    }
  }
  return card;
}

OpResult task(const PendingOp::Refresh& op, const TaskInput& in) {
  // Opening every envelope takes long in a large mailbox; the card, the contacts and the start
  // of each folder need few of them.
  if (op.card_first && in.early) in.early(card_and_starts(op.read, in));
  // A mailbox of an earlier build gets its places indexed once, after its first rows are shown
  // (read the slower way) and before it is read whole. Should that fail, the next refresh tries
  // again; the places are read the slower way meanwhile.
  try {
    in.store->index_places();
  } catch (const Error&) {
  }
  std::optional<ListStamp> stamp;
  try {
    stamp = stamp_of(*in.store, op.read.size());
  } catch (const Error&) {
    // The snapshot meets the failure again and reports it.
  }
  if (stamp && op.since == stamp) {
    // Nothing the lists are made of changed: the folders shown are what they would be.
    return OpResult::SnapshotLoaded{ops::card(*in.store, in.seed.get()), stamp, true};
  }
  auto listed = listing::list(*in.store, in.seed.get(), op.read);
  if (!listed) return OpResult::SnapshotLoaded{ops::Failure{listed.failure()}};
  // The card after the listing, which may take long: a contact learned meanwhile stays shown.
  auto card = ops::card(*in.store, in.seed.get());
  if (!card) return OpResult::SnapshotLoaded{std::move(card)};
  return OpResult::SnapshotLoaded{std::move(card), stamp, false, std::move(listed).value()};
}

OpResult task(const PendingOp::Starts& op, const TaskInput& in) {
  OpResult::CardLoaded card = card_and_starts(op.read, in, op.folders);
  card.ends_starts = true;
  return card;
}

OpResult task(const PendingOp::List& op, const TaskInput& in) {
  ListStamp stamp;
  try {
    stamp = stamp_of(*in.store, op.read.size());
  } catch (const Error& e) {
    return OpResult::Listed{Failure{ops::explain(e)}};
  }
  if (op.since == stamp) return OpResult::Listed{std::optional<listing::FolderUpdates>{}, stamp};
  auto lists = listing::list(*in.store, in.seed.get(), op.read);
  if (!lists) return OpResult::Listed{Failure{lists.failure()}, stamp};
  return OpResult::Listed{std::optional<listing::FolderUpdates>{std::move(lists).value()}, stamp};
}

// A server key the user typed is always enforced: it is pinned before the connection is made,
// for exactly the server about to be used, never a dial override. Nothing for an empty text;
// otherwise the failure that stops the operation, if any.
std::optional<OpResult> pin_typed_key(const Address& address, const std::string& key_text, const TaskInput& in) {
  if (key_text.empty()) return std::nullopt;
  auto key = ops::parse_key(key_text);
  if (!key) return OpResult::Generic{Failure{key.failure()}, std::nullopt};
  try {
    in.store->pin_server(address.host, address.port, key.value());
  } catch (const Error& e) {
    return OpResult::Generic{Failure{ops::explain(e)}, std::nullopt};
  }
  return std::nullopt;
}

OpResult task(const PendingOp::Register& op, const TaskInput& in) {
  if (auto failed = pin_typed_key(op.address, op.key_text, in)) return std::move(*failed);
  auto done = ops::register_(*in.store, in.seed.get(), op.address, op.invite, in.timeout);
  OpResult result = generic(done, [](const auto&) { return std::string("registered"); });
  std::get<OpResult::Generic>(result.v).account_set = done.ok();
  return result;
}

OpResult task(const PendingOp::Restore& op, const TaskInput& in) {
  if (auto failed = pin_typed_key(op.address, op.key_text, in)) return std::move(*failed);
  try {
    const std::uint32_t index = client::restore(*in.store, in.seed.get(), op.address, in.timeout);
    return OpResult::Generic{"restored at rotation " + std::to_string(index), std::nullopt, true};
  } catch (const Error& e) {
    return OpResult::Generic{Failure{ops::explain(e)}, std::nullopt};
  }
}

OpResult task(const PendingOp::LearnKey& op, const TaskInput& in) {
  // Learning a key always waits the fixed 30 seconds, whatever the setting.
  auto key = ops::learn_key(*in.store, op.address, 30);
  if (!key) return OpResult::PinOffered{Failure{key.failure()}};
  std::optional<OpResult::Offer> offer;
  if (key.value()) offer.emplace(op.address, *key.value());
  return OpResult::PinOffered{std::move(offer)};
}

OpResult task(const PendingOp::Pin& op, const TaskInput& in) {
  try {
    in.store->pin_server(op.address.host, op.address.port, op.key);
    return OpResult::Pinned{Outcome<>{}};
  } catch (const Error& e) {
    return OpResult::Pinned{Failure{ops::explain(e)}};
  }
}

// A plain result whose operation changed these folders at most, whether it succeeded or failed
// part way (the contacts and the card it may change whatever it is).
OpResult touching(OpResult result, FolderMask folders) {
  if (auto* g = std::get_if<OpResult::Generic>(&result.v)) g->touched = folders;
  return result;
}

OpResult task(const PendingOp::Fetch& op, const TaskInput& in) {
  auto line = ops::fetch(*in.store, in.seed.get(), op.stop, in.timeout);
  return touching(generic(line, [](const auto& o) { return o.value(); }), {true, true, false});
}

OpResult task(const PendingOp::Send& op, const TaskInput& in) {
  std::optional<std::string> subject;
  if (!op.subject.empty()) subject = op.subject;
  auto line = ops::send(*in.store, in.seed.get(), op.to, subject, op.body, op.in_reply_to, op.headers, in.timeout);
  OpResult result = line ? OpResult::Generic{std::move(line).value(), std::nullopt}
                         : OpResult::Generic{Failure{line.failure()}, op.form};
  return touching(std::move(result), {false, false, true});
}

OpResult task(const PendingOp::Delete& op, const TaskInput& in) {
  auto done = ops::delete_(*in.store, in.seed.get(), op.id, op.folder, op.remote, in.timeout);
  const auto n = static_cast<std::size_t>(op.folder);
  return touching(generic(done, [](const auto&) { return std::string("deleted"); }), {n == 0, n == 1, n == 2});
}

OpResult task(const PendingOp::Accept& op, const TaskInput& in) {
  auto done = ops::accept_contact(*in.store, in.seed.get(), op.address, op.key, in.timeout);
  return touching(generic(done, [&](const auto&) { return "accepted " + op.address; }), {});
}

OpResult task(const PendingOp::Block& op, const TaskInput& in) {
  auto blocked = ops::block_contact(*in.store, in.seed.get(), op.address, in.timeout);
  return touching(generic(blocked, [&](const auto& o) {
                    return o.value() ? "blocked " + op.address : op.address + " was not blocked";
                  }),
                  {});
}

OpResult task(const PendingOp::ImportContact& op, const TaskInput& in) {
  auto imported = ops::import_contact(*in.store, op.text);
  return generic(imported, [](const auto& o) { return "imported " + o.value().first + " (verified)"; });
}

OpResult task(const PendingOp::Rotate&, const TaskInput& in) {
  auto rotated = ops::rotate(*in.store, in.seed.get(), in.timeout);
  return generic(rotated, [](const auto& o) {
    const auto& [index, key] = o.value();
    return "rotated to index " + std::to_string(index) + "; new key " + std::string(text::first_chars(key, 12)) +
           "\u2026";
  });
}

OpResult task(const PendingOp::Unpin& op, const TaskInput& in) {
  auto done = ops::unpin(*in.store, op.host_key);
  return touching(generic(done, [&](const auto&) { return "unpinned " + op.host_key; }), {});
}

OpResult task(const PendingOp::Export& op, const TaskInput& in) {
  auto written = ops::export_backup(*in.store, in.seed.get(), op.dir);
  if (!written) return OpResult::Exported{Failure{written.failure()}};
  auto& [path, text] = written.value();
  return OpResult::Exported{std::pair{"backup written to " + path.string(), std::move(text)}};
}

OpResult task(const PendingOp::Import& op, const TaskInput& in) {
  auto summary = ops::import_backup(*in.store, in.seed.get(), op.text);
  return generic(summary, [](const auto& o) { return o.value(); });
}

}  // namespace

OpResult run_task(const PendingOp& op, const TaskInput& in) {
  return std::visit([&](const auto& o) { return task(o, in); }, op.v);
}

}  // namespace porvane
