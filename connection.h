// SPDX-License-Identifier: MIT
//
// A connection that carries the answers, as inetd, systemd and socat hand a
// service its client; built where connections_here says (platform.h).
#pragma once

#include <cstddef>

#include "core.h"

namespace siedem {

// Once the answer has gone, drops the `held` bytes that had come by then,
// the run's own read having taken `taken_past` bytes past the number; then
// looks once more, and drains a client still sending (core.h), so that the
// close is no reset. What is dropped goes into `buffer`, block_size bytes.
// Never fails: the answer has gone.
void close_cleanly(Input input, std::size_t taken_past, std::size_t held, char* buffer);

}  // namespace siedem
