// A TCP connection relayed over an SSH channel on the channel's reactor thread: the socket sits in
// the reactor's poll beside the SSH connection, so channel data goes from libssh's callback straight
// into the socket, and what the socket has goes straight to libssh, without a thread hop per packet.
//
//   co_await relay_socket(channel, fd)   takes the connected socket `fd` (closed in every case) and
//                                         relays both ways until both directions have ended, one
//                                         side failed or the connection was lost; then it closes
//                                         the channel.
//
// Back-pressure, both ways: channel data the socket does not take stays in libssh, which then keeps
// the window closed, so the server stops; the socket is read only as far as the channel's window
// reaches, so a slow server stops the client. A connection holds at most one 64 KiB piece of its
// own besides those.
#pragma once
#include <memory>

#include "base/runtime.hpp"
#include "ssh/reactor.hpp"

namespace kavrin::ssh {

Task<void> relay_socket(std::shared_ptr<Channel> channel, int fd);

}  // namespace kavrin::ssh
