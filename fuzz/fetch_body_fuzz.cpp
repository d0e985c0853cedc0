// The FETCH body readers on any body: read_fetch_body and an entry-by-entry FetchReader agree,
// what they read written again is the body, and the only errors are the two reader texts.
#include <optional>
#include <vector>

#include "client.hpp"
#include "common.hpp"

using namespace porvane;

namespace {

bool reader_error(const Error& e) {
  return e.kind() == Error::Kind::Other &&
         (e.display() == "truncated response from server" || e.display() == "trailing bytes in response");
}

bool same(const client::FetchEntry& a, const client::FetchEntry& b) {
  return a.id == b.id && a.time == b.time && a.tier == b.tier && a.envelope == b.envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView body(data, size);

  std::optional<std::vector<client::FetchEntry>> whole;
  try {
    whole = client::read_fetch_body(body);
  } catch (const Error& e) {
    if (!reader_error(e)) fuzz::unexpected(e, "read_fetch_body");
  }

  // The same body entry by entry, as the fetch operation reads it.
  std::optional<std::vector<client::FetchEntry>> stepwise;
  try {
    client::FetchReader reader(body);
    std::vector<client::FetchEntry> entries;
    for (unsigned i = 0; i < reader.count(); ++i) entries.push_back(reader.next());
    if (reader.count() > 0) reader.done();
    stepwise = std::move(entries);
  } catch (const Error& e) {
    if (!reader_error(e)) fuzz::unexpected(e, "FetchReader");
  }

  fuzz::check(whole.has_value() == stepwise.has_value(), "read_fetch_body and FetchReader disagree");
  if (!whole) return 0;
  fuzz::check(whole->size() == stepwise->size(), "read_fetch_body and FetchReader: different counts");
  for (std::size_t i = 0; i < whole->size(); ++i)
    fuzz::check(same((*whole)[i], (*stepwise)[i]), "read_fetch_body and FetchReader: different entries");

  Bytes again;
  put_u16(again, static_cast<std::uint16_t>((size >= 2) ? (data[0] << 8 | data[1]) : 0));
  for (const auto& e : *whole) {
    append(again, e.id);
    put_u64(again, e.time);
    put_u8(again, e.tier);
    put_u32(again, static_cast<std::uint32_t>(e.envelope.size()));
    append(again, e.envelope);
  }
  if (whole->empty()) {
    // A count of 0 ends the body whatever follows.
    fuzz::check(size >= 2 && data[0] == 0 && data[1] == 0, "read_fetch_body: no entries without a count of 0");
  } else {
    fuzz::check(again == Bytes(body.begin(), body.end()), "read_fetch_body: not the body written again");
  }
  return 0;
}
