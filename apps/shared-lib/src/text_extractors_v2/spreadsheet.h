#pragma once
// The spreadsheet reader: xlsx/xlsm/xlam and ods over the zip + XML layer,
// xls/xla through libfreexl, xlsb through a small reader of its cell records.
// A sheet is read as its used range: the bounding box of its filled cells.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmor::text_extractors_v2 {

enum class CellKind { Empty, Int, Float, Text, Bool, DateTime, Error };

struct Cell {
  CellKind kind = CellKind::Empty;
  std::int64_t integer = 0;  // Int
  double number = 0;         // Float
  bool boolean = false;      // Bool
  std::string text;          // Text; the text form of DateTime; the name of an Error
};

// Sheet limits of the file formats; nothing is read past them.
inline constexpr std::uint32_t kMaxSheetRows = 1'048'576;
inline constexpr std::uint32_t kMaxSheetCols = 16'384;
// The most filled cells one sheet may hold in memory.
inline constexpr std::size_t kMaxSheetCells = 4'000'000;

// A used range, stored sparsely: every row is as wide as the range, cells not
// stored are empty.
class SheetRange {
 public:
  std::uint32_t height() const { return height_; }
  std::uint32_t width() const { return width_; }
  bool empty() const { return height_ == 0 || width_ == 0; }
  // Row r (0 .. height - 1) of the range, `width` cells.
  std::vector<Cell> row(std::uint32_t r) const;

  // Builds a range from filled cells at absolute (row, col) positions.
  struct Placed {
    std::uint32_t row;
    std::uint32_t col;
    Cell cell;
  };
  static SheetRange from_cells(std::vector<Placed> cells);

 private:
  std::uint32_t height_ = 0;
  std::uint32_t width_ = 0;
  std::vector<Placed> cells_;                 // sorted by (row, col), relative to the range
  std::vector<std::size_t> row_starts_;       // index of the first cell of each row; height + 1 entries
};

enum class WorkbookFormat { Xls, Xlsx, Xlsb, Ods };

class Workbook {
 public:
  // Format by the extension, compared exactly: xls, xla; xlsx, xlsm, xlam;
  // xlsb; ods. Any other extension: "Cannot detect file format".
  static core::Result<Workbook> open(const std::filesystem::path& path);
  // Format by the extension without regard to case, and for any other
  // extension each format in turn.
  static core::Result<Workbook> open_any(const std::filesystem::path& path);
  static core::Result<Workbook> open_as(const std::filesystem::path& path, WorkbookFormat format);

  WorkbookFormat format() const;
  const std::vector<std::string>& sheet_names() const;
  // The used range of one sheet; an error when the sheet cannot be read.
  core::Result<SheetRange> sheet_range(std::size_t index) const;

  // One reader per format.
  struct Source {
    virtual ~Source() = default;
    virtual core::Result<SheetRange> range(std::size_t index) const = 0;
    WorkbookFormat format = WorkbookFormat::Xlsx;
    std::vector<std::string> names;
  };
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

 private:
  explicit Workbook(std::unique_ptr<Source> source);
  std::unique_ptr<Source> source_;
};

// Excel serial day numbers as text: "2024-03-15", "2024-03-15 10:30:00",
// "10:30:00"; durations as hours past 24 ("26:30:00").
enum class SerialKind { Date, DateTime, Time, Duration };
std::string serial_date_text(double serial, SerialKind kind, bool date1904 = false);

}  // namespace velmor::text_extractors_v2
