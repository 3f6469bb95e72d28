// The zip form: each configuration's text and QR image, built in memory.
#include <memory>

#include "cmd/drovantis/export/export.h"
#include "internal/ondemand/ondemand.h"

namespace drovantis::exportcfg {
namespace {

// libarchive's write callback: self is the string given to archive_write_open2, and returning n
// reports the whole block as consumed.
la_ssize_t appendTo(struct archive*, void* self, const void* buf, size_t n) {
  static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// libarchive gives a null string when it has recorded no message.
std::string archiveText(const ondemand::Archive& ar, struct archive* a) {
  const char* s = ar.archive_error_string(a);
  return s != nullptr ? s : "archive error";
}

}  // namespace

// Adds one regular file to an open archive. The size has to be set before the header is written,
// and the data must follow its own header, before the next entry begins.
base::Status writeZipFile(struct archive* zip, const std::string& name, std::string_view data) {
  auto loaded = ondemand::archive();  // loaded already: zip came from it
  if (!loaded) return base::Failf("zip: {}", loaded.error().Message());
  const ondemand::Archive& ar = **loaded;
  // The free function comes from the loaded library's table, so the deleter is a pointer held at
  // run time.
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(ar.archive_entry_new(), ar.archive_entry_free);
  ar.archive_entry_set_pathname(e.get(), name.c_str());
  ar.archive_entry_set_filetype(e.get(), AE_IFREG);
  ar.archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
  if (ar.archive_write_header(zip, e.get()) != ARCHIVE_OK) return base::Failf("zip {}: {}", name, archiveText(ar, zip));
  // An empty file is complete with its header alone. Otherwise a count below the full size is a
  // failure as well as a negative one.
  if (!data.empty() && ar.archive_write_data(zip, data.data(), data.size()) != la_ssize_t(data.size())) {
    return base::Failf("zip {}: {}", name, archiveText(ar, zip));
  }
  return base::Ok();
}

// The archive is returned only when every entry and the closing step succeeded; an early return
// drops whatever was built.
base::Result<std::string> zipBuild(const std::vector<ExportConfig>& configs) {
  auto loaded = ondemand::archive();
  if (!loaded) return base::Failf("zip: {}", loaded.error().Message());
  const ondemand::Archive& ar = **loaded;
  // Declared before the archive handle so that it is destroyed after it: freeing an archive that
  // is still open closes it, which can call appendTo once more.
  std::string out;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(ar.archive_write_new(), ar.archive_write_free);
  ar.archive_write_set_format_zip(a.get());
  ar.archive_write_set_options(a.get(), "zip:compression=deflate");
  // Zero turns off blocking, so the output is not gathered into fixed-size blocks.
  ar.archive_write_set_bytes_per_block(a.get(), 0);
  if (ar.archive_write_open2(a.get(), &out, nullptr, appendTo, nullptr, nullptr) != ARCHIVE_OK) {
    return base::Failf("zip: {}", archiveText(ar, a.get()));
  }
  for (const auto& c : configs) {
    auto conf = confName(c);
    auto png = pngName(c);
    if (!conf) return base::Fail(conf.error());
    if (!png) return base::Fail(png.error());
    if (auto st = writeZipFile(a.get(), *conf, c.Config); !st) return base::Fail(st.error());
    auto image = qrPNG(c.Config);
    if (!image) return base::Fail(image.error());
    if (auto st = writeZipFile(a.get(), *png, *image); !st) return base::Fail(st.error());
  }
  // Closing writes the zip's central directory, without which the archive is unreadable. It is
  // called explicitly because the deleter would discard its error.
  if (ar.archive_write_close(a.get()) != ARCHIVE_OK) return base::Failf("zip: {}", archiveText(ar, a.get()));
  return out;
}

}  // namespace drovantis::exportcfg
