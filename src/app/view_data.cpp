/*
 * Builds what the window shows from the store without writing to it: folder rows, contact entries,
 * the own identity and one opened message. snapshot runs the listing through lists first and only
 * then card, which reads contacts, pins and the rotation count and rebuilds the account from the
 * seed. rows and open pass envelopes to client::describe with such an account. Errors thrown by
 * the store or by opening an envelope become a Failure carrying explain's text, except in rows,
 * where that envelope is skipped.
 */
#include "view_data.hpp"

#include <memory>

#include "client_ops.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "listing.hpp"

namespace porvane {

std::string_view store_name(Folder folder) {
  switch (folder) {
    case Folder::Inbox: return "inbox";
    case Folder::Requests: return "requests";
    case Folder::Sent: return "sent";
    case Folder::Drafts: return "drafts";
  }
  // A value outside the four enumerators falls out of the switch and gets "drafts".
  return "drafts";
}

std::string displayable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      // These three bytes are the UTF-8 form of U+FFFD, so each NUL adds two bytes beyond the
      // reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

namespace ops {

void clear_open_cache() { listing::forget(); }

std::uint64_t envelopes_opened() { return listing::opened(); }

std::vector<Row> rows(const Store& store, const Account& account, Folder folder, const ReadSet& read,
                      const std::vector<Stored>& mail) {
  std::vector<Row> out;
  for (const Stored& s : mail) {
    client::Description d;
    try {
      d = client::describe(store, account, s.envelope);
    } catch (const Error&) {
      continue;  // an envelope that does not open gets no row
    }
    Row row;
    row.id = b32_hex(s.id);
    // In Sent the row names the recipient text stored with the mail, empty when none was stored;
    // elsewhere it is the sender label from the envelope.
    row.from = folder == Folder::Sent ? s.recipient.value_or("") : std::move(d.from);
    row.subject = std::move(d.subject);
    row.at = d.sent_at;
    // Read marks are matched against the hex form of the id, the same text the row carries.
    row.unread = !read.contains(row.id);
    out.push_back(std::move(row));
  }
  return out;
}

Outcome<FolderLists> lists(const Store& store, const Key& seed, const ReadSet& read) {
  auto listed = listing::list(store, seed, ReadView::of(read));
  if (!listed) return Failure{listed.failure()};
  FolderLists out;
  for (std::size_t n = 0; n < 3; ++n) out[n] = RowList(listed.value()[n].rows);
  return out;
}

std::vector<Contact> contacts(const std::vector<store::ContactRow>& rows) {
  std::vector<Contact> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    Contact c;
    c.address = r.address;
    c.key = crypto::b32(r.key);
    c.fingerprint = crypto::fingerprint(r.key);
    c.verified = r.verified;
    // Left absent when the store row has no value; a stored 1 gives true, any other number false.
    if (r.accepted) c.accepted = *r.accepted == 1;
    out.push_back(std::move(c));
  }
  return out;
}

Outcome<Snapshot> snapshot(const Store& store, const Key& seed, const ReadSet& read) {
  auto listed = lists(store, seed, read);
  if (!listed) return Failure{listed.failure()};
  auto snap = card(store, seed);
  // The listing runs first, so a failed listing returns before contacts are read; a failed card is
  // returned unchanged.
  if (!snap) return snap;
  snap.value().lists = std::move(listed).value();
  return snap;
}

Outcome<Snapshot> card(const Store& store, const Key& seed) {
  Snapshot snap;
  try {
    snap.contacts = contacts(store.contact_rows());
    for (auto& pin : store.pins()) snap.pins.emplace_back(std::move(pin.host_key), pin.key);
    const std::uint32_t rotations = store.rotations();
    // Built from the seed and the stored rotation count, so the key and fingerprint below are
    // those after every rotation.
    const Account account = Account::new_(seed, rotations);
    if (auto address = store.account()) snap.who.address = address->short_();
    const Key& me = account.me().key();
    snap.who.key = crypto::b32(me);
    snap.who.fingerprint = crypto::fingerprint(me);
    snap.who.rotations = rotations;
  } catch (const Error& e) {
    return Failure{explain(e)};
  }
  return snap;
}

Outcome<OpenedMsg> open(const Store& store, const Key& seed, std::string_view id, Folder folder) {
  auto wanted = hex32(id);
  if (!wanted) return Failure{wanted.failure()};
  try {
    const Account account = Account::new_(seed, store.rotations());
    const std::optional<Stored> it = store.find_mail(store_name(folder), wanted.value());
    if (!it) return Failure{"message not found"};
    client::Description d = client::describe(store, account, it->envelope);
    OpenedMsg m;
    m.id = std::string(id);
    m.from = folder == Folder::Sent ? it->recipient.value_or("") : std::move(d.from);
    m.subject = std::move(d.subject);
    m.body = std::move(d.body);
    m.key = crypto::b32(d.sender);
    for (auto& [key, value] : d.headers) {
      // The subject already has its own field; reply-to is copied out, and every other header is
      // moved into the list in the order describe gave.
      if (key == "accept" || key == "subject") continue;
      if (key == "reply-to") {
        m.reply_to = value;
        continue;
      }
      m.headers.emplace_back(key, std::move(value));
    }
    m.at = d.sent_at;
    m.kept = it->kept;
    return m;
  } catch (const Error& e) {
    return Failure{explain(e)};
  }
}

}  // namespace ops
}  // namespace porvane
