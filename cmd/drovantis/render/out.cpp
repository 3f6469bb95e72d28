/*
 * Holds the process-wide output stream and clock behind out() and nowUnix(), each falling back to
 * the standard one while no replacement is set.
 */
#include "cmd/drovantis/render/out.h"

#include <ctime>
#include <iostream>
#include <utility>

namespace drovantis::client::render {

namespace {
std::ostream* g_out = nullptr;
std::function<int64_t()> g_clock;
}  // namespace

std::ostream& out() { return g_out ? *g_out : std::cout; }
void setOut(std::ostream* w) { g_out = w; }

int64_t nowUnix() { return g_clock ? g_clock() : static_cast<int64_t>(std::time(nullptr)); }
void setClock(std::function<int64_t()> clock) { g_clock = std::move(clock); }

}  // namespace drovantis::client::render
