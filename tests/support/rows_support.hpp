#pragma once
// Folders for tests: a model's folder made to hold given rows.
#include <cstddef>
#include <utility>
#include <vector>

#include "model.hpp"

namespace porvane::testing {

// Makes a folder of the model hold exactly these rows, as a listing made with every read mark so
// far would give them.
inline void set_rows(Porvane& m, std::size_t folder, const std::vector<Row>& rows) {
  FolderUpdate u;
  u.rows = make_rows(rows);
  u.read_count = m.read.view().count;
  m.take_rows(folder, std::move(u));
}

// Changes a folder's rows as a listing would: `edit` gets a copy of them to change.
template <class F>
void edit_rows(Porvane& m, std::size_t folder, F&& edit) {
  std::vector<Row> rows = m.folders[folder].rows->copy();
  edit(rows);
  set_rows(m, folder, rows);
}

}  // namespace porvane::testing
