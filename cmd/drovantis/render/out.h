// The client's one output writer and its clock.  Every view prints to
// out(); tests swap the writer and fix the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

namespace drovantis::client::render {

// out is standard output unless setOut replaced it.
std::ostream& out();
// setOut makes w the output writer (nullptr: standard output again); w
// must outlive every later print.
void setOut(std::ostream* w);

// nowUnix is the wall clock in Unix seconds; setClock replaces it
// (an empty function: the system clock again).
int64_t nowUnix();
void setClock(std::function<int64_t()> clock);

}  // namespace drovantis::client::render
