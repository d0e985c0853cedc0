// export_::import into a fresh in-memory store with the fixed root seed. The first input byte
// picks what the rest is:
//   even: the backup file text as a user picks it;
//   odd:  the bundle text inside, sealed with the fixed seed's backup key first, so that the
//         bundle reader and the merge are reached.
// Failures are Error::Other with one of the two import texts; an import that succeeds adds only
// what the bundle holds, adds nothing the second time, and what it stored exports and imports
// again unchanged.
#include <memory>

#include "common.hpp"
#include "export.hpp"
#include "store.hpp"

using namespace porvane;

namespace {

std::shared_ptr<Store> fresh() { return Store::open(":memory:"); }

bool import_error(const Error& e, bool sealed_by_us) {
  if (e.kind() != Error::Kind::Other) return false;
  if (e.display() == export_::NOT_AN_EXPORT) return true;
  return !sealed_by_us && e.display() == export_::CANNOT_DECRYPT;
}

std::string summary_text(const export_::ImportSummary& s) { return s.display(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool sealed_by_us = (data[0] & 1) != 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  const std::string text = sealed_by_us ? fuzz::container_around(rest) : std::string(rest);

  (void)export_::read_container(text);
  std::optional<export_::Bundle> bundle;
  if (sealed_by_us) {
    bundle = export_::read_bundle(rest);
    if (bundle) {
      // The reader and the writer agree on what a bundle is.
      const std::string written = export_::write_bundle(*bundle);
      const auto reread = export_::read_bundle(written);
      fuzz::check(reread && export_::write_bundle(*reread) == written, "write_bundle then read_bundle: changed");
    }
  }

  const auto store = fresh();
  export_::ImportSummary first;
  try {
    first = export_::import(*store, fuzz::root_seed(), text);
  } catch (const Error& e) {
    if (!import_error(e, sealed_by_us)) fuzz::unexpected(e, "import");
    fuzz::check(store->mail("all").empty() && store->mail("sent").empty() && store->pins().empty() &&
                    store->contact_rows().empty(),
                "import: a failed import changed the store");
    return 0;
  }

  if (bundle) {
    std::uint64_t history = 0;
    for (const auto& [_, c] : bundle->contacts) history += c.history.size();
    fuzz::check(first.servers + first.server_conflicts <= bundle->servers.size(), "import: more servers than given");
    fuzz::check(first.contacts + first.contact_conflicts <= bundle->contacts.size(), "import: more contacts than given");
    fuzz::check(first.messages <= bundle->inbox.size() + bundle->sent.size(), "import: more messages than given");
    fuzz::check(first.malformed <= bundle->servers.size() + bundle->contacts.size() + history +
                                       bundle->inbox.size() + bundle->sent.size(),
                "import: more malformed than given");
  }
  const std::uint64_t stored = store->mail("all").size() + store->mail("sent").size();
  fuzz::check(stored == first.messages, "import: messages counted but not stored", summary_text(first));
  fuzz::check(store->pins().size() == first.servers, "import: servers counted but not pinned", summary_text(first));
  fuzz::check(store->contact_rows().size() == first.contacts, "import: contacts counted but not stored",
              summary_text(first));

  // The merge only adds: the same backup again adds nothing.
  const export_::ImportSummary second = export_::import(*store, fuzz::root_seed(), text);
  fuzz::check(second.servers == 0 && second.contacts == 0 && second.messages == 0 &&
                  second.malformed == first.malformed,
              "import twice: the second import added something", summary_text(first) + " / " + summary_text(second));

  // What was imported exports, and that backup brings the same into another fresh store.
  const std::string exported = export_::export_(*store, fuzz::root_seed());
  const auto other = fresh();
  const export_::ImportSummary third = export_::import(*other, fuzz::root_seed(), exported);
  fuzz::check(third.servers == first.servers && third.contacts == first.contacts &&
                  third.messages == first.messages && third.malformed == 0 && third.server_conflicts == 0 &&
                  third.contact_conflicts == 0,
              "export then import: a different summary", summary_text(first) + " / " + summary_text(third));
  fuzz::check(other->mail("all") == store->mail("all") && other->mail("sent") == store->mail("sent") &&
                  other->pins() == store->pins() && other->contact_rows() == store->contact_rows(),
              "export then import: a different store");
  for (const auto& row : store->contact_rows())
    fuzz::check(other->history(row.address) == store->history(row.address),
                "export then import: a different key history", row.address);
  return 0;
}
