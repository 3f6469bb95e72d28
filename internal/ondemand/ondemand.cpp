#include "internal/ondemand/ondemand.h"

#include <dlfcn.h>

#include <string>

namespace drovantis::ondemand {

namespace {

// The sonames are the ABI the headers above describe.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000);
static_assert(PNG_LIBPNG_VER_SONUM == 16);
constexpr const char* kArchiveSoname = "libarchive.so.13";
constexpr const char* kQRencodeSoname = "libqrencode.so.4";
constexpr const char* kPngSoname = "libpng16.so.16";

template <class Table>
struct Loaded {
  Table table;
  std::string error;  // empty once every function was found
};

// Resolver fills one field from the open library, keeping the first
// failure.
struct Resolver {
  void* handle;
  std::string& error;

  template <class Fn>
  void operator()(const char* name, Fn& fn) {
    if (!error.empty()) return;
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (fn == nullptr) {
      const char* e = ::dlerror();
      error = e != nullptr ? e : std::string(name) + ": undefined symbol";
    }
  }
};

// open dlopens the library for good: its functions stay in use until the
// process ends, so the handle is never closed.
void* open(const char* soname, std::string& error) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = ::dlerror();
    error = e != nullptr ? e : std::string(soname) + ": cannot be loaded";
  }
  return h;
}

template <class Table>
base::Result<const Table*> result(const Loaded<Table>& l) {
  if (!l.error.empty()) return base::Fail(base::Error(l.error));
  return &l.table;
}

#define DROVANTIS_ONDEMAND_RESOLVE(fn) r(#fn, l.table.fn);

}  // namespace

base::Result<const Archive*> archive() {
  static const Loaded<Archive> lib = [] {
    Loaded<Archive> l;
    if (void* h = open(kArchiveSoname, l.error)) {
      Resolver r{h, l.error};
      DROVANTIS_ARCHIVE_FUNCTIONS(DROVANTIS_ONDEMAND_RESOLVE)
    }
    return l;
  }();
  return result(lib);
}

base::Result<const QRencode*> qrencode() {
  static const Loaded<QRencode> lib = [] {
    Loaded<QRencode> l;
    if (void* h = open(kQRencodeSoname, l.error)) {
      Resolver r{h, l.error};
      DROVANTIS_QRENCODE_FUNCTIONS(DROVANTIS_ONDEMAND_RESOLVE)
    }
    return l;
  }();
  return result(lib);
}

base::Result<const Png*> png() {
  static const Loaded<Png> lib = [] {
    Loaded<Png> l;
    if (void* h = open(kPngSoname, l.error)) {
      Resolver r{h, l.error};
      DROVANTIS_PNG_FUNCTIONS(DROVANTIS_ONDEMAND_RESOLVE)
    }
    return l;
  }();
  return result(lib);
}

}  // namespace drovantis::ondemand
