// The writer of exported client configurations: it reads the hub's
// ConfigExport answer and puts the configuration texts where the user
// asked: on the terminal with a QR code drawn in text, into one file, into
// a directory with a configuration file and a QR image (PNG) for each, or
// into a zip archive with the same pairs.  The texts are the hub's and are
// written unchanged.
//
// The hub names the files, so its names are reduced to their base name
// (and refused when nothing usable is left): nothing lands outside the
// chosen directory or the zip's root.  Every file written holds a private
// key: files are opened without following a link, must be regular files,
// and are set to mode 0600 even when they existed before.  Directories are
// created with mode 0700.
//
// Nothing here keeps state; functions may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

struct archive;

namespace drovantis::exportcfg {

// ExportConfig is one configuration of the answer; a missing or mistyped
// key reads as empty.
struct ExportConfig {
  std::string Name{};
  std::string Filename{};  // proposed by the hub
  std::string Config{};    // written unchanged
  std::string Peer{};      // carried, not used here
  std::string Endpoint{};
  std::string Route{};
  std::vector<std::string> AllowedIPs{};
  bool Rotated = false;  // the node's tunnel key was issued anew
};

struct ExportOpts {
  std::string Out{};  // output path; empty for the terminal
  bool Zip = false;
  bool QR = false;
};

// Output takes what the writer prints (and the zip bytes for a zip to the
// terminal); its error ends the writing.
using Output = std::function<base::Status(std::string_view)>;

// parseExportConfigs: the maps of the answer's "configs" list, else one
// configuration of the answer's "config" text, else none.
std::vector<ExportConfig> parseExportConfigs(const base::Json& answer);
// exportWarnings: one warning per rotated node name, in order.
std::vector<std::string> exportWarnings(const std::vector<ExportConfig>& configs);

// confName: Filename, or Name + ".conf", reduced to its base name; ""
// "." and ".." (after the reduction) are refused.
base::Result<std::string> confName(const ExportConfig& c);
// pngName: confName without a final ".conf", + ".png" ("config.png" when
// nothing is left).
base::Result<std::string> pngName(const ExportConfig& c);

// QRCode is a square of modules, row by row.
struct QRCode {
  int Width = 0;
  std::vector<uint8_t> Dark;  // Width * Width, 1 = dark
  bool at(int x, int y) const { return Dark[size_t(y) * size_t(Width) + size_t(x)] != 0; }
};
// qrEncode: level M, the smallest version that holds the text.
base::Result<QRCode> qrEncode(std::string_view text);
// qrPNG: 8 pixels per module, a 4-module quiet zone, 1-bit grayscale,
// chunks IHDR, tEXt (Software), IDAT, IEND.
base::Result<std::string> qrPNG(std::string_view text);
// qrText: a 2-module quiet zone, "██" per dark module, two blanks per
// light one, "\n" after each row.
std::string qrText(const QRCode& code);

// zipBuild: each configuration's text and PNG as deflated members named
// confName and pngName, without times or permission bits.
base::Result<std::string> zipBuild(const std::vector<ExportConfig>& configs);
// writeZipFile adds one deflated member to an open zip writer.
base::Status writeZipFile(struct archive* zip, const std::string& name, std::string_view data);

// exportWrite chooses the form by the options and the number of
// configurations; exportWriteDir writes one text and one PNG per
// configuration into dir.
base::Status exportWrite(const Output& out, const std::vector<ExportConfig>& configs, const ExportOpts& opts);
base::Status exportWriteDir(const Output& out, const std::vector<ExportConfig>& configs, const std::string& dir);

// writeKeyFile writes data at path as a file holding a key (see above).
base::Status writeKeyFile(const std::string& path, std::string_view data);

}  // namespace drovantis::exportcfg
