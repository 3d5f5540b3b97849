// SPDX-License-Identifier: MIT
//
// A connection that carries the answers, as inetd, systemd and socat hand a
// service its client: standard input and output are the same socket, and
// the run's close ends the connection. Built where connections_here says.
#pragma once

#include <cstddef>

#include "core.h"

namespace siedem {

// Once the answer has gone: drops the `come` bytes that had come by then,
// and on a record socket the empty records right behind them, which no
// count shows; then, where the client is still sending, `past` bytes having
// come past the number with them, drains it for a bounded time. Closing a
// connection with bytes unread would reset it, throwing away the answer
// not yet sent. Never fails: the answer has gone.
void close_cleanly(Input input, std::size_t past, std::size_t come);

}  // namespace siedem
