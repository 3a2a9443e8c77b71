// The card transfers of the tool, shared by every family: a long read or write goes to the
// library in pieces of the family's piece size, in order, one call each, and its progress bar
// (progress.h) is drawn between them. The first piece that fails ends the transfer with its
// status; the pieces before it are done.
#pragma once

#include <cstdint>
#include <span>

#include "card_family.h"

namespace zkic::cli {

// Reads out.size() bytes at `addr` with family.read. `quiet`: no progress bar; `verb` names the
// transfer on it ("verifying" for the read-back after a write).
int16_t read_card(const CardFamily& family, int32_t icdev, int16_t zone, int32_t addr,
                  std::span<uint8_t> out, bool quiet, const char* verb = "reading");
// Writes `data` at `addr` with `op` (the family's write).
int16_t write_card(const CardFamily& family, WriteOp op, int32_t icdev, int16_t zone, int32_t addr,
                   std::span<const uint8_t> data, bool quiet);

}  // namespace zkic::cli
