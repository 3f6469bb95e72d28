// QR codes of configuration texts: encoded by libqrencode, drawn as PNG
// with libpng or as text; both libraries are loaded on the first use.
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "cmd/drovantis/export/export.h"
#include "internal/ondemand/ondemand.h"

namespace drovantis::exportcfg {
namespace {

// Both quiet zones below are counted in modules, so changing this scale widens the PNG margin
// along with the code.
constexpr int kPixelsPerModule = 8;
constexpr int kPngQuiet = 4;
constexpr int kTextQuiet = 2;
constexpr char kSoftware[] = "drovantis";

// One object serves libpng as both its output and its error pointer, so it must outlive the
// encodePng call.
struct PngSink {
  std::string out;
  char error[200] = {};
};

// The callbacks run inside libpng, which is loaded by then.
const ondemand::Png& loadedPng() { return **ondemand::png(); }

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(loadedPng().png_get_io_ptr(png));
  sink->out.append(reinterpret_cast<const char*>(data), n);
}

void pngFlush(png_structp) {}

// libpng requires that its error handler not return. The message is saved first, then the jump
// lands at the setjmp in encodePng. At most 199 bytes are copied into the zeroed array, so the
// text stays terminated.
void pngError(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(loadedPng().png_get_error_ptr(png));
  std::strncpy(sink->error, msg, sizeof sink->error - 1);
  loadedPng().png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// encodePng writes rows of packed 1-bit pixels.  libpng reports errors by
// a long jump, so this function holds no object with a destructor.
bool encodePng(const ondemand::Png& pg, PngSink* sink, png_bytepp rows, png_uint_32 size) {
  png_structp png = pg.png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, pngError, pngWarning);
  if (png == nullptr) return false;
  png_infop info = pg.png_create_info_struct(png);
  // setjmp gives 0 on the first pass and non-zero when pngError jumps back, so one cleanup serves
  // both a missing info struct and any later libpng error. It must be armed before the writing
  // calls below.
  if (info == nullptr || setjmp(*pg.png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))) {
    pg.png_destroy_write_struct(&png, &info);
    return false;
  }
  pg.png_set_write_fn(png, sink, pngWrite, pngFlush);
  pg.png_set_IHDR(png, info, size, size, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                  PNG_FILTER_TYPE_DEFAULT);
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<char*>("Software");
  text.text = const_cast<char*>(kSoftware);
  // Set before png_write_info, which puts the text chunk ahead of the image data.
  pg.png_set_text(png, info, &text, 1);
  pg.png_write_info(png, info);
  pg.png_write_image(png, rows);
  pg.png_write_end(png, nullptr);
  pg.png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// Copies the modules into a QRCode of our own, so callers hold nothing that belongs to the
// library.
base::Result<QRCode> qrEncode(std::string_view text) {
  auto loaded = ondemand::qrencode();
  if (!loaded) return base::Failf("qr: {}", loaded.error().Message());
  const ondemand::QRencode& qr = **loaded;
  std::string s(text);
  // Cleared so that an older error is not taken for the encoder's. If it fails and still leaves 0,
  // EINVAL is reported instead.
  errno = 0;
  QRcode* raw =
      s.find('\0') == std::string::npos
          ? qr.QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : qr.QRcode_encodeData(int(s.size()), reinterpret_cast<const unsigned char*>(s.data()), 0, QR_ECLEVEL_M);
  if (raw == nullptr) {
    int err = errno;
    if (err == ERANGE) return base::Failf("qr: текст слишком длинный для QR-кода ({} байт)", text.size());
    return base::Failf("qr: {}", std::strerror(err != 0 ? err : EINVAL));
  }
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(raw, qr.QRcode_free);
  QRCode out;
  out.Width = code->width;
  out.Dark.resize(size_t(out.Width) * size_t(out.Width));
  // In libqrencode's module bytes the lowest bit is the colour and the others describe the
  // module's role, so they are masked off.
  for (size_t i = 0; i < out.Dark.size(); ++i) out.Dark[i] = code->data[i] & 1;
  return out;
}

base::Result<std::string> qrPNG(std::string_view text) {
  auto code = qrEncode(text);
  if (!code) return base::Fail(code.error());
  // The smallest QR code has 21 modules a side: 21 + 2 * 4 = 29 modules, 29 * 8 = 232 pixels, 232
  // / 8 = 29 bytes a row.
  const int modules = code->Width + 2 * kPngQuiet;
  const int size = modules * kPixelsPerModule;
  const size_t rowBytes = (size_t(size) + 7) / 8;
  std::vector<uint8_t> pixels(rowBytes * size_t(size), 0xFF);  // white
  for (int y = 0; y < size; ++y) {
    // Maps a pixel to its module, negative within the quiet zone: rows 0 to 7 give -4, and row 32
    // is the first to give 0.
    int my = y / kPixelsPerModule - kPngQuiet;
    for (int x = 0; x < size; ++x) {
      int mx = x / kPixelsPerModule - kPngQuiet;
      bool dark = mx >= 0 && my >= 0 && mx < code->Width && my < code->Width && code->at(mx, my);
      // PNG puts the leftmost pixel in the highest bit, and a cleared bit is black. For x = 10 the
      // byte is 1 and the bit 0x80 >> 2 = 0x20.
      if (dark) pixels[size_t(y) * rowBytes + size_t(x) / 8] &= uint8_t(~(0x80 >> (x % 8)));
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(size));
  // These pointers lead into pixels, which must not be resized until encodePng returns.
  for (int y = 0; y < size; ++y) rows[size_t(y)] = &pixels[size_t(y) * rowBytes];
  // This check must come before encodePng, because the callbacks use loadedPng, which dereferences
  // the library without testing it.
  auto loaded = ondemand::png();
  if (!loaded) return base::Failf("qr: png: {}", loaded.error().Message());
  PngSink sink;
  if (!encodePng(**loaded, &sink, rows.data(), png_uint_32(size))) {
    return base::Failf("qr: png: {}", sink.error[0] != 0 ? sink.error : "libpng failed");
  }
  return std::move(sink.out);
}

// Two characters per module keep the modules roughly square, as terminal cells are taller than
// wide. A 21-module code takes 25 rows of 50 columns.
std::string qrText(const QRCode& code) {
  std::string out;
  for (int y = -kTextQuiet; y < code.Width + kTextQuiet; ++y) {
    for (int x = -kTextQuiet; x < code.Width + kTextQuiet; ++x) {
      bool dark = x >= 0 && y >= 0 && x < code.Width && y < code.Width && code.at(x, y);
      out += dark ? "██" : "  ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace drovantis::exportcfg
