// The profiling pages behind /debug/pprof/, as plain functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace drovantis::metricsx {

// IndexPage lists the debug pages (HTML).
std::string IndexPage();
// CmdlinePage is the program's arguments separated by NUL bytes.
std::string CmdlinePage();
// ThreadsPage lists each thread of the process: id, name, state and CPU
// time in user and kernel mode.
std::string ThreadsPage();
// HeapPage is the allocator's statistics (malloc_info XML).
std::string HeapPage();

// ProfileSeconds reads a profile's "seconds" parameter: 30 when missing or
// not a positive number, at most 300.
std::chrono::seconds ProfileSeconds(std::string_view param);

// CPUProfile samples the whole process for the given time and gives the
// profile in pprof's format: gzip'd profile.proto.  One profile runs at a
// time; a second caller gets an error at once.  A profile whose stop
// turns true is ended early with an error.  Its raw data goes to a file
// that is removed as soon as it is made.
base::Result<std::string> CPUProfile(std::chrono::seconds duration, const std::function<bool()>& stop = {});

// LegacyToPprof turns the profiler's raw output (its binary sample words
// followed by the text of the process's memory maps) into an uncompressed
// profile.proto message.
base::Result<std::string> LegacyToPprof(std::string_view raw, int64_t start_unix_ns, int64_t duration_ns);
// Gzip compresses data into the gzip format.
base::Result<std::string> Gzip(std::string_view data);

}  // namespace drovantis::metricsx
