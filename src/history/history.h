// History retrieval: a station's logged history buffers into the gates.
// Every station keeps its own read position and last date per buffer. Its
// first read of a buffer fetches every header block, the buffer's range and
// all its data; later reads fetch what was logged after its saved position,
// and the buffer's header block again only when another station's retrieval
// replaced it.
#pragma once

#include <cstddef>

#include "commands/exchange.h"

namespace zqv {

constexpr std::size_t kRangeWideField = 100;  // first and fourth range fields
constexpr std::size_t kRangeField = 20;       // the other four

// Retrieves the history buffer that the gate's address names.
CommandResult RetrieveHistory(GateCall* call);
// Header blocks of buffers 1 to 4, stopping at the first failure.
CommandResult GetAllHeaderBlocks(GateCall* call);
CommandResult GetHeaderBlock(GateCall* call, int buffer);
// The first and fourth fields of the buffer's range (kRangeWideField bytes each).
CommandResult GetBufferRange(GateCall* call, int buffer, char* first, char* fourth);
// Reads the buffer from `start` to its end and stores every record. `date`
// (kHistoryTextSize bytes) holds the date in effect at `start`, which dates
// the records before the answer's first date record (none: they are
// skipped); on success it holds the last date met, otherwise it is unchanged.
// `handled`, where given, counts the answer's first records that an earlier
// read from the same start stored already (they are read, not stored); on
// return it counts the answer's first records now stored, all of them.
CommandResult ReadDataBuffer(GateCall* call, int buffer, const char* start, char* date, uint32_t* handled = nullptr);

}  // namespace zqv
