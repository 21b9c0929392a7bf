// The OneNote and OneDrive stores of the pipeline on a real database: the
// rows an upsert writes and keeps, the pending texts, deletes and counts.

#include "indexer_v2/onedrive/onedrive_storage.h"
#include "indexer_v2/onenote/onenote_storage.h"
#include "pipeline/embedding_columns.h"
#include "pipeline/synced_items.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

namespace velmor::indexer_v2 {
namespace {

using pipeline::PendingEmbedding;
using pipeline::StorageError;

class StorageTest : public ::testing::Test {
 protected:
  // The order matters: the schema needs an open store, and the item tables are ensured on top of
  // the schema. A failed ASSERT here ends the setup, and gtest then skips the test body.
  void SetUp() override {
    auto opened = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(opened).value());
    testing::create_full_schema(*store_);
    ASSERT_TRUE(pipeline::ensure_item_tables(*store_).ok());
  }
  void run(const std::string& sql) { ASSERT_TRUE(store_->execute(sql).ok()) << sql; }
  // A query that fails gives -1, which none of the expected counts can match, so the comparison
  // fails instead of passing by chance.
  std::int64_t scalar(const std::string& sql) {
    auto n = store_->fetch_scalar<std::int64_t>(sql);
    return n.ok() ? *n : -1;
  }
  // Reports a failed result and carries on with an empty T, so T must be default constructible.
  // The result is taken by value so that its content can be moved out.
  template <class T>
  static T value(core::Result<T> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : T{};
  }

  // Declared before the store, so it is destroyed after it: the database is closed before its
  // directory goes.
  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

pipeline::OneNotePageItem page(std::string id, std::string title, std::string text, core::Instant at) {
  pipeline::OneNotePageItem p;
  // The assignment runs from right to left: the header's key takes the moved string, and page_id
  // is then set from that key.
  p.page_id = p.common.key = std::move(id);
  p.notebook_id = "nb1";
  p.section_id = p.common.parent = "s1";
  p.page_title = std::move(title);
  p.html = std::move(text);
  p.common.created_at = p.common.modified_at = at;
  return p;
}

TEST_F(StorageTest, OneNotePagesKeepTheirRowAndCreationOnUpdate) {
  run("INSERT INTO onenote_notebooks (id, display_name, created_date_time, last_modified_date_time) "
      "VALUES ('nb1', 'Trabajo', 'x', 'x')");
  // The display names of these two rows are what the pending texts below show after "Libreta:" and
  // "Seccion:"; the items carry only the ids.
  run("INSERT INTO onenote_sections (id, notebook_id, display_name, created_date_time, last_modified_date_time) "
      "VALUES ('s1', 'nb1', 'Ideas', 'x', 'x')");
  onenote::OneNotePageStorage storage(store_);
  const core::Instant may1 = *core::parse_rfc3339("2024-05-01T10:00:00Z");
  const auto first = value(storage.upsert(page("p1", "Plan", "Hola", may1)));
  // Marked as embedded first, so that the has_embeddings of 0 expected after the second upsert
  // shows that the update cleared the mark.
  ASSERT_TRUE(storage.mark_embedded_by_id(first.local_id).ok());
  const auto second = value(storage.upsert(page("p1", "Plan 2", "Hola otra vez", may1 + std::chrono::hours(24))));
  EXPECT_EQ(second.local_id, first.local_id);
  EXPECT_EQ(scalar("SELECT has_embeddings FROM onenote_pages WHERE id = 'p1'"), 0);
  // The second item gives May 2 as both its creation and its modification. The row keeps May 1 as
  // created and takes May 2 as modified only.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM onenote_pages WHERE title = 'Plan 2' AND created_date_time LIKE '2024-05-01%' "
                   "AND last_modified_date_time LIKE '2024-05-02%' AND web_url IS NULL"),
            1);

  // Pending texts: newest first, only rows with text, labels as stored.
  value(storage.upsert(page("p2", "", std::string(3001, 'a'), may1)));
  // A page with no text stays out of the pending list, yet the count of 3 below includes it.
  value(storage.upsert(page("p4", "Vacia", "", may1)));
  const auto pending = value(storage.list_pending_embeddings(10));
  ASSERT_EQ(pending.size(), 2u);
  // p2 comes first although p1 has the later modification time, so the order does not follow that
  // time.
  EXPECT_EQ(pending[0].key, "p2");
  // The 3001 letters are cut to 3000 and "..." is added. The empty title leaves out its "Titulo:"
  // line.
  EXPECT_EQ(pending[0].content, "Libreta: Trabajo\n\nSeccion: Ideas\n\n" + std::string(3000, 'a') + "...");
  EXPECT_EQ(pending[1].content, "Titulo: Plan 2\n\nLibreta: Trabajo\n\nSeccion: Ideas\n\nHola otra vez");
  EXPECT_EQ(value(storage.list_pending_embeddings(1)).size(), 1u);

  // Both ends of the range are included: p2 and p4 were modified exactly at May 1 10:00, while p1
  // moved to May 2.
  EXPECT_EQ(value(storage.count_modified_between(may1, may1)), 2);
  EXPECT_EQ(value(storage.count({})), 3);
  EXPECT_EQ(value(storage.hard_delete("p2")).key, "p2");
  auto again = storage.hard_delete("p2");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Content not found: OneNotePage p2");
}

TEST_F(StorageTest, OneDrivePendingTextsAndDeletes) {
  run("INSERT INTO onedrive_files (remote_id, name, remote_path, modified_at, text_excerpt) VALUES "
      "('a', 'Foto.JPG', '/Fotos/Foto.JPG', '2024-05-01T10:00:00+00:00', ''),"
      "('b', 'dibujo.svg', '/dibujo.svg', '2024-05-02T10:00:00+00:00', NULL),"
      "('c', 'informe.pdf', '/Docs/informe.pdf', '2024-05-03T10:00:00+00:00', 'Resumen')");
  onedrive::OneDriveFileStorage storage(store_);
  const auto pending = value(storage.list_pending_embeddings(10));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].content, "Archivo: informe.pdf\nUbicacion: OneDrive/Docs/informe.pdf\n\nResumen");
  // A picture without an excerpt still gets a text made from its name, whatever the case of the
  // extension. The svg, also without an excerpt, is not pending.
  EXPECT_EQ(pending[1].content, "Archivo: Foto.JPG\nUbicacion: OneDrive/Fotos/Foto.JPG\n\nImagen: Foto.JPG");
  ASSERT_TRUE(storage.mark_embedding_error(pending[0].local_id, "x").ok());
  // An embedding error leaves the file pending, so it can be tried again; only the embedded mark
  // takes it off the list.
  EXPECT_EQ(value(storage.list_pending_embeddings(10)).size(), 2u);
  ASSERT_TRUE(storage.mark_embedded("c").ok());
  EXPECT_EQ(value(storage.list_pending_embeddings(10)).size(), 1u);
  EXPECT_EQ(value(storage.count_modified_between(*core::parse_rfc3339("2024-05-02T00:00:00Z"), std::nullopt)), 2);
  for (const char* key : {"a", "b"}) value(storage.hard_delete(key));
  ASSERT_TRUE(storage.mark_deleted_locally("c").ok());
  EXPECT_EQ(value(storage.count({})), 0);
}

}  // namespace
}  // namespace velmor::indexer_v2
