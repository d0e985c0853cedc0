/*
 * Turns an envelope's opening, or the entry a previous listing made, into the shared row the
 * window shows. row_again refreshes the label and read state of a row that is taken over.
 */
#include "listing_rows.hpp"

#include <memory>

#include "headers.hpp"

namespace porvane::listing::detail {
namespace {

// The row of an envelope just opened.
RowRef new_row(Folder folder, const Entry& e, const Opening& o, const std::optional<std::string>& recipient,
               Labels& labels, const ReadState& read) {
  Row r;
  r.id = ops::b32_hex(e.id);
  // Sent rows show the stored recipient, or an empty string when there is none. Other folders get
  // the sender's label.
  r.from = folder == Folder::Sent ? recipient.value_or("") : labels.of(o.sender, o.reply_to);
  r.subject = o.subject;
  r.at = o.at;
  r.unread = !read.has(e.id);
  return std::make_shared<const Row>(std::move(r));
}

}  // namespace

RowRef row_again(Folder folder, const Entry& e, Labels& labels, const ReadState* read) {
  const bool unread = read ? !read->has(e.id) : e.row->unread;
  const std::string& from = folder == Folder::Sent ? e.row->from : labels.of(e.sender, e.reply_to);
  // Returns the same pointer when nothing changed, so callers can spot an unchanged row by
  // identity.
  if (e.row->unread == unread && e.row->from == from) return e.row;
  auto r = std::make_shared<Row>(*e.row);
  r->unread = unread;
  r->from = from;
  return r;
}

Entry entry_of(Folder folder, MailRow& r, EnvelopeOpening& opened, Labels& labels, const ReadState& read) {
  Entry e{r.rowid, r.stored.id, r.stored.at, opened.print, false, {}, std::nullopt, nullptr};
  if (opened.earlier) {
    e.opened = true;
    e.sender = opened.earlier->sender;
    e.reply_to = opened.earlier->reply_to;
    e.row = opened.earlier->row;
    // The row taken over keeps its subject and time, but its label and read state are worked out
    // again from the contacts and marks.
    e.row = row_again(folder, e, labels, &read);
  } else if (opened.opening) {
    e.opened = true;
    e.sender = opened.opening->sender;
    e.row = new_row(folder, e, *opened.opening, r.stored.recipient, labels, read);
    // Moved only after new_row, which reads the label's reply-to from the opening.
    e.reply_to = std::move(opened.opening->reply_to);
  }
  return e;
}

}  // namespace porvane::listing::detail
