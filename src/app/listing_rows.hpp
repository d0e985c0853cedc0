#pragma once
// The rows a listing makes of its entries: each with its sender's label and its read state.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "crypto.hpp"
#include "listing_marks.hpp"
#include "listing_openings.hpp"
#include "mail_reader.hpp"
#include "rows.hpp"
#include "store.hpp"

namespace porvane::listing::detail {

// The sender labels of one listing, each (sender, reply-to) pair worked out once.
class Labels {
 public:
  explicit Labels(const std::vector<store::ContactIdentity>& contacts) : contacts_(contacts) {}

  const std::string& of(const Key& sender, const std::optional<std::string>& reply_to) {
    auto [it, fresh] = cache_.try_emplace({sender, reply_to});
    if (fresh) {
      std::optional<std::string_view> rt;
      if (reply_to) rt = *reply_to;
      if (auto address = store::label_of(contacts_, sender, rt)) {
        it->second = std::move(*address);
      } else {
        it->second = "<" + crypto::b32(sender).substr(0, 20) + "\xE2\x80\xA6>";
      }
    }
    return it->second;
  }

 private:
  const std::vector<store::ContactIdentity>& contacts_;
  std::map<std::pair<Key, std::optional<std::string>>, std::string> cache_;
};

// An entry's row with the label as it is now, and the read state when `read` is given: the same
// row when neither changed. (A row made once keeps the read state it was made with: a read mark
// made since is given beside the rows, so that a mark never makes rows again.)
RowRef row_again(Folder folder, const Entry& e, Labels& labels, const ReadState* read);

// The entry of a row just read, with its row when it opened or was taken over.
Entry entry_of(Folder folder, MailRow& r, EnvelopeOpening& opened, Labels& labels, const ReadState& read);

// What rows are made with: the contacts that name senders and the read marks. Read-only while a
// listing runs, so that the threads that open envelopes make their rows too.
struct RowMaker {
  const std::vector<store::ContactIdentity>& contacts;
  const ReadState& read;
};

}  // namespace porvane::listing::detail
