#include "store/rows/unified_rows.h"

#include "store/sqlite/decode.h"

namespace velmor::store {

core::Result<VectorHitRow> VectorHitRow::decode(const Row& row) {
  VectorHitRow r;
  RowReader in(row);
  in.next(r.id)
      .next(r.content_id)
      .next(r.source_type)
      .next(r.local_id)
      .next(r.chunk_index)
      .next(r.chunk_text)
      .next(r.section_title)
      .next(r.page_number)
      .next(r.distance);
  return in.finish(std::move(r));
}

core::Result<FtsChunkHitRow> FtsChunkHitRow::decode(const Row& row) {
  FtsChunkHitRow r;
  RowReader in(row);
  in.next(r.content_id)
      .next(r.source_type)
      .next(r.local_id)
      .next(r.chunk_text)
      .next(r.section_title)
      .next(r.page_number)
      .next(r.score);
  return in.finish(std::move(r));
}

core::Result<MissingVectorRow> MissingVectorRow::decode(const Row& row) {
  MissingVectorRow r;
  RowReader in(row);
  in.next(r.id).next(r.vector).next(r.source_type);
  return in.finish(std::move(r));
}

core::Result<NumericTitleRow> NumericTitleRow::decode(const Row& row) {
  NumericTitleRow r;
  RowReader in(row);
  in.next(r.id).next(r.title);
  return in.finish(std::move(r));
}

core::Result<TextKeyTitleRow> TextKeyTitleRow::decode(const Row& row) {
  TextKeyTitleRow r;
  RowReader in(row);
  in.next(r.id).next(r.title);
  return in.finish(std::move(r));
}

core::Result<TeamsMessageTitleRow> TeamsMessageTitleRow::decode(const Row& row) {
  TeamsMessageTitleRow r;
  RowReader in(row);
  in.next(r.id).next(r.from_user_name).next(r.context_name);
  return in.finish(std::move(r));
}

}  // namespace velmor::store
