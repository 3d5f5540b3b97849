// SPDX-License-Identifier: MIT
//
// A connection that carries the answers, as inetd, systemd and socat hand a
// service its client; built where connections_here says (platform.h).
#pragma once

#include <cstddef>

#include "core.h"

namespace siedem {

// Once the answer has gone, drops the `come` bytes that had come by then,
// and what follows where the client is still sending, `past` bytes more
// having come past the number, so that the close is no reset. Never fails:
// the answer has gone.
void close_cleanly(Input input, std::size_t past, std::size_t come);

}  // namespace siedem
