/*
 * Renders one file to a PNG by trying its renderers in a fixed order, and reports the result as a
 * status, a message and a path. render_thumbnail first lets gdk-pixbuf probe the file, then checks
 * for a PDF, and only then looks up an external program by MIME type. The image path and the
 * external path both end in save_png, which enforces the size limit, while the PDF path sizes its
 * own surface and writes it through cairo. GLib objects, strings and errors sit in small owners,
 * so the early returns release them. ScratchDir stands apart: render_thumbnail writes into
 * whatever folder its caller passes.
 */
#include "text_extractors_v2/thumbnails.h"

#include "core/process.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib.h>
#include <poppler.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace velmor::text_extractors_v2 {
namespace {

using Status = ThumbnailOutcome::Status;

// A thumbnailer that hangs must not hold the command forever.
constexpr std::chrono::seconds kThumbnailerTimeout{60};

template <class T>
struct GObjectUnref {
  // Drops one reference, so a GPtr may only take a pointer whose reference the caller owns, not a
  // borrowed one.
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Owns the GError that a GLib call fills in through &error. GLib expects that pointer to be null
// on entry, so one holder can serve several calls in a row only because each failure returns at
// once.
struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  // Copies the message into a string, so it outlives the GError.
  std::string text() const { return error ? error->message : "unknown error"; }
};

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

ThumbnailOutcome failed(std::string message) { return {Status::Failed, std::move(message), {}}; }

// Appends to the full file name instead of replacing its extension, so "a.jpg" gives "a.jpg.png"
// and does not collide with the thumbnail of "a.gif".
fs::path output_path(const fs::path& file, const fs::path& out_dir) {
  return out_dir / (file.filename().string() + ".png");
}

// Saves `pixbuf` as PNG, scaled down first when it exceeds `max_size`.
ThumbnailOutcome save_png(GdkPixbuf* pixbuf, std::uint32_t max_size, const fs::path& out) {
  // Keeps the scaled copy alive until the save is done; the pixbuf passed in stays the caller's.
  GPtr<GdkPixbuf> owned;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int longest = std::max(w, h);
  if (max_size > 0 && longest > static_cast<int>(max_size)) {
    const double scale = double(max_size) / longest;
    // The lower bound of 1 matters for very thin pictures: 5000x3 at a limit of 256 has scale
    // 0.0512, so the height would round from 0.15 to 0.
    owned.reset(gdk_pixbuf_scale_simple(pixbuf, std::max(1, int(std::lround(w * scale))),
                                        std::max(1, int(std::lround(h * scale))), GDK_INTERP_BILINEAR));
    if (!owned) return failed("cannot scale the image");
    pixbuf = owned.get();
  }
  GErrorHolder err;
  if (!gdk_pixbuf_save(pixbuf, out.c_str(), "png", &err.error, nullptr)) return failed(err.text());
  return {Status::Written, {}, out};
}

ThumbnailOutcome image_thumbnail(const fs::path& file, std::uint32_t max_size, const fs::path& out) {
  int w = 0, h = 0;
  // Reads only the dimensions; when they cannot be read, w and h stay 0 and the file is loaded
  // without scaling.
  gdk_pixbuf_get_file_info(file.c_str(), &w, &h);
  GErrorHolder err;
  // Scaling during the load avoids keeping a huge picture at full size. The box is square, so a
  // later quarter turn still fits: 4000x3000 at 256 loads as 256x192 and turns into 192x256.
  GPtr<GdkPixbuf> loaded(std::max(w, h) > static_cast<int>(max_size)
                             ? gdk_pixbuf_new_from_file_at_scale(file.c_str(), int(max_size), int(max_size), TRUE,
                                                                 &err.error)
                             : gdk_pixbuf_new_from_file(file.c_str(), &err.error));
  if (!loaded) return failed(err.text());
  // Camera pictures carry their rotation in EXIF.
  GPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(loaded.get()));
  // The turned picture is a separate object and can be null, in which case the unturned one is
  // saved.
  return save_png(upright ? upright.get() : loaded.get(), max_size, out);
}

ThumbnailOutcome pdf_thumbnail(const fs::path& file, std::uint32_t max_size, const fs::path& out) {
  GErrorHolder err;
  // Poppler opens documents by URI, not by path.
  GString_ uri(g_filename_to_uri(file.c_str(), nullptr, &err.error));
  if (!uri) return failed(err.text());
  GPtr<PopplerDocument> doc(poppler_document_new_from_file(uri.get(), nullptr, &err.error));
  if (!doc) return failed(err.text());
  if (poppler_document_get_n_pages(doc.get()) < 1) return failed("the PDF has no pages");
  GPtr<PopplerPage> page(poppler_document_get_page(doc.get(), 0));
  if (!page) return failed("cannot load the first page");
  double pw = 0, ph = 0;
  poppler_page_get_size(page.get(), &pw, &ph);
  if (pw <= 0 || ph <= 0) return failed("the first page has no size");
  // Unlike images, a page is also enlarged to reach the limit, since it is drawn at the target
  // size. A 595x842 point page at 256 gets scale 0.304 and becomes 181x256. A limit of 0 counts as
  // 1, which keeps the scale above zero.
  const double scale = double(max_size == 0 ? 1 : max_size) / std::max(pw, ph);
  const int w = std::max(1, int(std::lround(pw * scale))), h = std::max(1, int(std::lround(ph * scale)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  // A new ARGB32 surface is transparent and a page draws only its own marks, so the white paper
  // has to be painted first.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  poppler_page_render(page.get(), cr);
  cairo_destroy(cr);
  // Cairo surfaces carry their error state, so this one check also catches a surface that could
  // not be created.
  const cairo_status_t written = cairo_surface_write_to_png(surface, out.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) return failed(cairo_status_to_string(written));
  return {Status::Written, {}, out};
}

// Falls back to the first five bytes when the MIME type says otherwise; a file that is shorter or
// cannot be opened is no PDF.
bool looks_like_pdf(const fs::path& file, const std::string& mime) {
  if (mime == "application/pdf") return true;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  char head[5] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n == 5 && std::memcmp(head, "%PDF-", 5) == 0;
}

// Lists the user's folder before the system ones, which gives the user's entries precedence in
// find_thumbnailer. Relative paths are dropped, and a relative XDG_DATA_HOME falls back to HOME as
// if unset.
std::vector<fs::path> xdg_data_dirs() {
  std::vector<fs::path> dirs;
  const char* home_data = std::getenv("XDG_DATA_HOME");
  if (home_data && home_data[0] == '/') dirs.emplace_back(home_data);
  else if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
    dirs.push_back(fs::path(home) / ".local/share");
  const char* system = std::getenv("XDG_DATA_DIRS");
  std::string list = system && system[0] != '\0' ? system : "/usr/local/share/:/usr/share/";
  std::size_t start = 0;
  // "/a:/b" yields "/a" from 0 to 2 and "/b" from 3 to 5, then start becomes 6 and the loop ends.
  // Empty items, as in "/a::/b", are skipped.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string item = list.substr(start, end - start);
    if (!item.empty() && item.front() == '/') dirs.emplace_back(item);
    start = end + 1;
  }
  return dirs;
}

// A name with a slash is tested as a path; a bare name is searched for in PATH.
bool program_available(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  GString_ found(g_find_program_in_path(program.c_str()));
  return found != nullptr;
}

}  // namespace

ScratchDir::ScratchDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    error_ = ec.message();
    return;
  }
  std::string tmpl = (base / "velmor-thumb-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards. On
  // failure path_ stays empty, which tells the destructor to remove nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = std::strerror(errno);
    return;
  }
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string file_mime_type(const fs::path& file) {
  GPtr<GFile> gfile(g_file_new_for_path(file.c_str()));
  GPtr<GFileInfo> info(g_file_query_info(gfile.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                         G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  // This string belongs to info, which must stay alive while type is in use.
  const char* type = info ? g_file_info_get_content_type(info.get()) : nullptr;
  if (!type) return "application/octet-stream";
  GString_ mime(g_content_type_get_mime_type(type));
  return mime ? std::string(mime.get()) : std::string(type);
}

std::optional<std::vector<std::string>> find_thumbnailer(const std::string& mime) {
  for (const fs::path& dir : xdg_data_dirs()) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // With ec, a missing folder gives an empty iteration instead of an exception.
    for (const auto& e : fs::directory_iterator(dir / "thumbnailers", ec))
      if (e.path().extension() == ".thumbnailer") entries.push_back(e.path());
    // Directory order is unspecified; sorting makes the choice between several matching entries
    // repeatable.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      GKeyFile* kf = g_key_file_new();
      std::optional<std::vector<std::string>> found;
      if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gsize n = 0;
        char** types = g_key_file_get_string_list(kf, "Thumbnailer Entry", "MimeType", &n, nullptr);
        bool serves = false;
        for (gsize i = 0; types && i < n; ++i) serves = serves || mime == types[i];
        g_strfreev(types);
        GString_ try_exec(g_key_file_get_string(kf, "Thumbnailer Entry", "TryExec", nullptr));
        GString_ exec(g_key_file_get_string(kf, "Thumbnailer Entry", "Exec", nullptr));
        int argc = 0;
        char** argv = nullptr;
        // TryExec is optional but must be runnable when present. Parsing comes last, so argv is
        // allocated only for an entry that is taken.
        if (serves && exec && (!try_exec || program_available(try_exec.get())) &&
            g_shell_parse_argv(exec.get(), &argc, &argv, nullptr)) {
          // Copies the arguments into strings before the GLib array is freed.
          found.emplace(argv, argv + argc);
          g_strfreev(argv);
        }
      }
      g_key_file_free(kf);
      if (found && !found->empty()) return found;
    }
  }
  return std::nullopt;
}

// Works on arguments that are already split, so a path with spaces stays one argument. Inserted
// text is not scanned again, so a percent sign in a file name survives. With size 256, "-s%s"
// becomes "-s256".
std::vector<std::string> thumbnailer_arguments(const std::vector<std::string>& exec, const fs::path& input,
                                               const fs::path& output, std::uint32_t size) {
  GString_ uri(g_filename_to_uri(input.c_str(), nullptr, nullptr));
  std::vector<std::string> out;
  for (const std::string& arg : exec) {
    std::string value;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      // A percent sign at the very end has no code after it and is kept as it is.
      if (arg[i] != '%' || i + 1 == arg.size()) {
        value += arg[i];
        continue;
      }
      switch (arg[++i]) {
        case 'i': value += input.string(); break;
        case 'o': value += output.string(); break;
        case 's': value += std::to_string(size); break;
        case 'u': value += uri ? uri.get() : ""; break;
        case '%': value += '%'; break;
        default: value += '%'; value += arg[i]; break;
      }
    }
    out.push_back(std::move(value));
  }
  return out;
}

ThumbnailOutcome render_thumbnail(const fs::path& file, std::uint32_t max_size, const fs::path& out_dir) {
  const fs::path out = output_path(file, out_dir);
  int w = 0, h = 0;
  // Success here means gdk-pixbuf recognises the format, and the external lookup is then skipped
  // even if decoding fails later.
  if (gdk_pixbuf_get_file_info(file.c_str(), &w, &h) != nullptr) return image_thumbnail(file, max_size, out);
  const std::string mime = file_mime_type(file);
  if (looks_like_pdf(file, mime)) return pdf_thumbnail(file, max_size, out);

  auto exec = find_thumbnailer(mime);
  if (!exec) return failed("no thumbnailer for " + mime);
  // The thumbnailer writes next to the final file; its picture is then
  // checked and brought to the size asked for.
  const fs::path raw = out_dir / "thumbnailer-output.png";
  std::vector<std::string> args = thumbnailer_arguments(*exec, file, raw, max_size);
  core::ProcessOptions options;
  // front() relies on find_thumbnailer returning only non-empty lists and on thumbnailer_arguments
  // keeping one output per argument.
  options.program = args.front();
  options.args.assign(args.begin() + 1, args.end());
  options.timeout = kThumbnailerTimeout;
  options.max_output_bytes = 64 * 1024;
  auto run = core::run_process(options);
  if (!run.ok()) return {Status::NotStarted, run.error().full_message(), {}};
  if (!run->success()) {
    std::string message = run->stderr_text;
    if (run->timed_out) message = "the thumbnailer did not finish in time";
    return failed(std::move(message));
  }
  GErrorHolder err;
  GPtr<GdkPixbuf> picture(gdk_pixbuf_new_from_file(raw.c_str(), &err.error));
  std::error_code ec;
  if (!picture) {
    // Nothing readable was written: the caller's read of `out` reports it.
    fs::remove(raw, ec);
    return {Status::Written, {}, out};
  }
  // The program may ignore the size it was given, so save_png applies the limit again before the
  // raw picture is removed.
  ThumbnailOutcome saved = save_png(picture.get(), max_size, out);
  fs::remove(raw, ec);
  return saved;
}

}  // namespace velmor::text_extractors_v2
