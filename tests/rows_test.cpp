// A folder's rows as one shared list, and the changes between two lists found by the ids.
#include "rows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace porvane {
namespace {

std::vector<Row> rows_of(std::string_view ids) {
  std::vector<Row> out;
  for (char c : ids) out.push_back(Row{std::string(1, c), "from", std::string("subject ") + c, 0, false});
  return out;
}

// Applies changes to the old ids as a list view does (each run at its place in the list as it
// stands then), taking each added id from the new list.
std::string apply(std::string_view before, std::string_view after, const RowChanges& changes) {
  std::string now(before);
  for (const RowRun& r : changes.runs) {
    now.replace(r.new_at, r.removed, after.substr(r.new_at, r.added));
  }
  return now;
}

TEST(RowsTest, AListFindsItsRowsCountsTheUnreadAndTellsRepeatedIdsApart) {
  std::vector<Row> rows = rows_of("abcab");
  rows[1].unread = rows[4].unread = true;
  const FolderRows list(rows);
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(list.unread(), 2u);
  EXPECT_EQ(list.find("a"), 0u);
  EXPECT_EQ(list.find("c"), 2u);
  EXPECT_EQ(list.find("z"), FolderRows::npos);
  EXPECT_TRUE(list.repeats());
  const std::vector<std::uint32_t> expected = {0, 0, 0, 1, 1};
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list.occurrence(i), expected[i]) << i;
  EXPECT_FALSE(FolderRows(rows_of("abc")).repeats());
  EXPECT_EQ(list, rows);
  // Every list made later has a larger generation.
  const FolderRows later(rows);
  EXPECT_GT(later.generation(), list.generation());
  EXPECT_GT(next_stamp(), later.generation());
  // A large list finds every row.
  std::vector<Row> many;
  for (int i = 0; i < 5000; ++i) many.push_back(Row{std::to_string(i * 7919), "", "", 0, false});
  const FolderRows big(many);
  for (int i = 0; i < 5000; i += 37) EXPECT_EQ(big.find(std::to_string(i * 7919)), static_cast<std::size_t>(i));
  EXPECT_EQ(big.find("1"), FolderRows::npos);
}

// A list that extends another (new mail after every row, rows made again under their ids) finds
// and counts its rows as one made from scratch; one that does not extend it is made from scratch.
TEST(RowsTest, AListThatExtendsAnotherFindsItsRowsAsOneMadeWhole) {
  std::vector<RowRef> refs;
  for (int i = 0; i < 1000; ++i) refs.push_back(std::make_shared<const Row>(Row{"m" + std::to_string(i), "", "", 0, i % 3 == 0}));
  const FolderRows before(refs);
  std::vector<RowRef> more = refs;
  for (int i = 1000; i < 1010; ++i) more.push_back(std::make_shared<const Row>(Row{"m" + std::to_string(i), "", "", 0, true}));
  more.push_back(std::make_shared<const Row>(Row{"m5", "", "", 0, false}));  // an id already there
  std::vector<RowRef> marked = more;  // rows made again under their ids, read or not
  marked[3] = std::make_shared<const Row>(Row{"m3", "", "", 0, false});
  marked[4] = std::make_shared<const Row>(Row{"m4", "x", "", 0, false});
  std::vector<RowRef> renamed = refs;  // a row whose id is another now
  renamed[7] = std::make_shared<const Row>(Row{"n7", "", "", 0, true});
  std::vector<RowRef> other(refs.rbegin(), refs.rend());
  std::vector<RowRef> grown = refs;
  for (int i = 1000; i < 3000; ++i) grown.push_back(std::make_shared<const Row>(Row{"m" + std::to_string(i), "", "", 0, false}));
  for (const auto& rows : {more, marked, renamed, other, grown, refs}) {
    const FolderRows extended(before, rows);
    const FolderRows whole(rows);
    ASSERT_EQ(extended.size(), whole.size());
    EXPECT_EQ(extended.unread(), whole.unread());
    EXPECT_EQ(extended.repeats(), whole.repeats());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(extended.find(whole[i].id), whole.find(whole[i].id)) << i;
      EXPECT_EQ(extended.occurrence(i), whole.occurrence(i)) << i;
    }
    EXPECT_EQ(extended.find("absent"), FolderRows::npos);
  }
}

// A list made from another with rows that left, came or moved, one step after another, finds,
// counts and tells its rows apart as one made from scratch, and finds no row that left: made
// from all its rows, or from the rows it keeps of the other and the rest (which it shares).
TEST(RowsTest, AListMadeFromAnotherFindsItsRowsAsOneMadeWhole) {
  auto row = [](const std::string& id, bool unread) { return std::make_shared<const Row>(Row{id, "", "", 0, unread}); };
  std::vector<RowRef> start;
  for (int i = 0; i < 1000; ++i) start.push_back(row("m" + std::to_string(i), i % 3 == 0));
  using Step = std::function<void(std::vector<RowRef>&)>;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the newest left, then another came", {[](auto& r) { r.pop_back(); }, [&](auto& r) { r.push_back(row("new", true)); }}},
      {"the oldest left, twice", {[](auto& r) { r.erase(r.begin()); }, [](auto& r) { r.erase(r.begin()); }}},
      {"one in the middle left, one came in the middle",
       {[](auto& r) { r.erase(r.begin() + 500); }, [&](auto& r) { r.insert(r.begin() + 300, row("mid", true)); }}},
      {"one made again read, one left", {[&](auto& r) { r[10] = row("m10", false); }, [](auto& r) { r.erase(r.begin() + 11); }}},
      {"one moved further on", {[](auto& r) { auto m = r[20]; r.erase(r.begin() + 20); r.insert(r.begin() + 700, m); }}},
      {"one moved back", {[](auto& r) { auto m = r[700]; r.erase(r.begin() + 700); r.insert(r.begin() + 20, m); }}},
      {"one came among the newest, twice",
       {[&](auto& r) { r.insert(r.end() - 3, row("late", true)); }, [&](auto& r) { r.insert(r.end() - 1, row("later", true)); }}},
      {"one of the newest moved, one left", {[](auto& r) { std::swap(r[995], r[998]); }, [](auto& r) { r.erase(r.end() - 4); }}},
      {"an id came twice", {[&](auto& r) { r.erase(r.begin() + 5); }, [&](auto& r) { r.push_back(row("m7", true)); }}},
      {"most left, a few at a time",
       {[](auto& r) { r.erase(r.begin() + 100, r.begin() + 400); }, [](auto& r) { r.erase(r.begin() + 100, r.begin() + 400); },
        [](auto& r) { r.erase(r.begin(), r.begin() + 300); }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RowRef> rows = start;
    RowsRef list = make_rows(rows);
    RowsRef kept = list;
    for (const Step& step : c.steps) {
      const std::vector<RowRef> was = rows;
      step(rows);
      list = make_rows(*list, rows);
      std::size_t keep = 0;
      while (keep < std::min(was.size(), rows.size()) && was[keep] == rows[keep]) ++keep;
      const RowsRef before = kept;
      kept = make_rows(*before, keep, std::vector<RowRef>(rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end()));
      // Its own rows of the list before it are copied; the ones that list shares, shared.
      EXPECT_EQ(kept->shared_with(*before), std::min(keep, before->shared_with(*before)));
      ASSERT_EQ(*kept, *list);
      EXPECT_EQ(kept->unread(), list->unread());
      for (std::size_t i = 0; i < list->size(); ++i) {
        EXPECT_EQ(kept->ref(i), list->ref(i)) << i;
        EXPECT_EQ(kept->find((*list)[i].id), list->find((*list)[i].id)) << i;
      }
      const FolderRows whole(rows);
      ASSERT_EQ(list->size(), whole.size());
      EXPECT_EQ(list->unread(), whole.unread());
      EXPECT_EQ(list->repeats(), whole.repeats());
      for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(list->find(whole[i].id), whole.find(whole[i].id)) << i;
        EXPECT_EQ(list->occurrence(i), whole.occurrence(i)) << i;
      }
      for (const RowRef& r : was) {
        if (whole.find(r->id) == FolderRows::npos) {
          EXPECT_EQ(list->find(r->id), FolderRows::npos) << r->id;
        }
      }
    }
  }
}

TEST(RowsTest, ChangesAreFoundByTheIds) {
  using Runs = std::vector<RowRun>;
  // Ids 0..59; every third one from the second on left out: twenty separate runs.
  std::string sixty, scattered;
  Runs twenty;
  for (int i = 0; i < 60; ++i) {
    sixty += static_cast<char>('0' + i);
    if (i % 3 != 1) scattered += static_cast<char>('0' + i);
  }
  for (std::size_t i = 0; i < 20; ++i) twenty.push_back(RowRun{1 + 3 * i, 1, 1 + 2 * i, 0});
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    Runs runs;
  };
  const Case cases[] = {
      {"the same", "abcdef", "abcdef", {}},
      {"one left", "abcdef", "abdef", {{2, 1, 2, 0}}},
      {"new at the top", "abcdef", "xyzabcdef", {{0, 0, 0, 3}}},
      {"new at the end", "abcdef", "abcdefg", {{6, 0, 6, 1}}},
      {"two replaced", "abcdef", "axcdyf", {{1, 1, 1, 1}, {4, 1, 4, 1}}},
      {"first replaced, one left", "abcdef", "xbcdf", {{0, 1, 0, 1}, {4, 1, 4, 0}}},
      {"the first moved to the end", "abcdef", "bcdefa", {{0, 1, 0, 0}, {6, 0, 5, 1}}},
      {"two swapped", "abcdef", "abdcef", {{2, 1, 2, 0}, {4, 0, 3, 1}}},
      {"all gone", "abcdef", "", {{0, 6, 0, 0}}},
      {"all new", "", "abc", {{0, 0, 0, 3}}},
      {"twenty scattered runs", sixty, scattered, twenty},
      // Rows with one id are told apart by their order: the second "b" of before is not the
      // only "b" of after.
      {"a repeated id, one of its rows left", "abab", "aab", {{1, 1, 1, 0}, {3, 1, 2, 1}}},
      {"a repeated id added", "ab", "aba", {{2, 0, 2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FolderRows before(rows_of(c.before));
    const FolderRows after(rows_of(c.after));
    const RowChanges changes = diff_rows(before, after);
    EXPECT_EQ(changes.runs, c.runs);
    EXPECT_TRUE(changes.changed.empty());
    EXPECT_EQ(apply(c.before, c.after, changes), c.after);
  }
}

TEST(RowsTest, AMessageThatStaysWithAnotherRowIsChangedNotMoved) {
  std::vector<Row> rows = rows_of("abcdef");
  const FolderRows before(rows);
  rows[1].unread = true;
  rows[4].from = "a new label";
  rows.erase(rows.begin() + 2);
  const FolderRows after(rows);
  const RowChanges changes = diff_rows(before, after);
  EXPECT_EQ(changes.runs, (std::vector<RowRun>{{2, 1, 2, 0}}));
  EXPECT_EQ(changes.changed, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {4, 3}}));
}

TEST(RowsTest, RowsSharedByTwoListsCompareWithoutTheirTexts) {
  std::vector<RowRef> refs;
  for (const Row& r : rows_of("abcd")) refs.push_back(std::make_shared<const Row>(r));
  const FolderRows before(refs);
  refs.push_back(std::make_shared<const Row>(Row{"e", "", "", 0, true}));
  const FolderRows after(refs);
  EXPECT_EQ(&after[0], &before[0]) << "the new list holds the very same rows";
  const RowChanges changes = diff_rows(before, after);
  EXPECT_EQ(changes.runs, (std::vector<RowRun>{{4, 0, 4, 1}}));
  EXPECT_TRUE(changes.changed.empty());
}

}  // namespace
}  // namespace porvane
