// Libraries that only a few commands use, loaded when one of those
// commands first calls them instead of at every start of the program:
// libarchive (diagnostic bundles, the zip export), libqrencode and libpng
// (the QR codes of the export).  Each table below is resolved once, on
// its first use, by the library's soname; it never changes afterwards and
// lives until the process ends, so any thread may use it.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <png.h>
#include <qrencode.h>

#include "internal/base/error.h"

namespace drovantis::ondemand {

// The members carry the names of the functions they point to.
#define DROVANTIS_ONDEMAND_FIELD(fn) decltype(&::fn) fn = nullptr;

// clang-format off
#define DROVANTIS_ARCHIVE_FUNCTIONS(X)                                        \
  X(archive_entry_new) X(archive_entry_free) X(archive_entry_set_pathname)    \
  X(archive_entry_set_filetype) X(archive_entry_set_perm)                     \
  X(archive_entry_set_uid) X(archive_entry_set_gid) X(archive_entry_set_size) \
  X(archive_entry_set_mtime) X(archive_error_string)                          \
  X(archive_write_new) X(archive_write_free) X(archive_write_add_filter_gzip) \
  X(archive_write_set_options) X(archive_write_set_format_pax_restricted)     \
  X(archive_write_set_format_zip) X(archive_write_set_bytes_in_last_block)    \
  X(archive_write_set_bytes_per_block) X(archive_write_open2)                 \
  X(archive_write_header) X(archive_write_data) X(archive_write_close)

#define DROVANTIS_QRENCODE_FUNCTIONS(X)                                       \
  X(QRcode_encodeString) X(QRcode_encodeData) X(QRcode_free)

#define DROVANTIS_PNG_FUNCTIONS(X)                                            \
  X(png_create_write_struct) X(png_create_info_struct)                        \
  X(png_destroy_write_struct) X(png_set_longjmp_fn) X(png_longjmp)            \
  X(png_get_io_ptr) X(png_get_error_ptr) X(png_set_write_fn) X(png_set_IHDR)  \
  X(png_set_text) X(png_write_info) X(png_write_image) X(png_write_end)
// clang-format on

struct Archive {
  DROVANTIS_ARCHIVE_FUNCTIONS(DROVANTIS_ONDEMAND_FIELD)
};
struct QRencode {
  DROVANTIS_QRENCODE_FUNCTIONS(DROVANTIS_ONDEMAND_FIELD)
};
struct Png {
  DROVANTIS_PNG_FUNCTIONS(DROVANTIS_ONDEMAND_FIELD)
};

// archive, qrencode and png load their library on the first call and give
// its table, or the loader's error (the library or the symbol that is
// missing) on this and every later call.
base::Result<const Archive*> archive();
base::Result<const QRencode*> qrencode();
base::Result<const Png*> png();

}  // namespace drovantis::ondemand
