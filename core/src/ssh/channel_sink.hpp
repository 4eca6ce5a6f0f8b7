// A channel driven by a protocol that runs on the reactor thread itself (SFTP, tunnels), without a
// thread hop per packet. Reactor thread only.
//
//   auto core = channel_core(conn, ch->raw())   the channel's core (null when it is not one of conn's);
//                                               ch->core() is the same without the lookup
//   attach_sink(*core, sink)                    from now on data goes to sink->on_data, which answers
//                                               how many bytes it took (the rest stays in libssh, is
//                                               offered again with what arrives next, and keeps the
//                                               window closed), the peer's EOF to sink->on_eof, and
//                                               the end (peer's close, lost connection, failed
//                                               write) to sink->on_end, instead of the event queue.
//                                               The sink is held weakly. Answers what had queued
//                                               before (data, EOF, and Closed or Lost last), in order.
//   read_held(*core, buf, n)                    takes up to n bytes of what on_data left in libssh
//                                               (never reads the connection); answers the count
//   widen_window(*core, bytes)                  keeps the channel's receive window at `bytes` (wider than
//                                               libssh's) while the sink takes what arrives
//   send_now(*core, bytes)                      queues `bytes` behind earlier writes (taking them;
//                                               `bytes` comes back empty, often with a spent buffer's
//                                               capacity) and hands libssh what the peer's window
//                                               allows; false once the channel cannot carry more.
//   send_now(*core, data, n)                    the same from the caller's buffer: what the window
//                                               takes goes to libssh without a copy, the rest queues
//   send_window(*core)                          what the peer's window takes now, less what is queued
//   send_eof_now(*core), close_now(*core)       the EOF / close after the queued writes
//   closed_now(*core)                           our close has gone out, or the channel is gone
//   channel_lost(*core)                         the channel was freed with its connection
// Every open channel's sink hears on_turn at the end of each reactor turn (outside libssh's poll).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ssh/reactor.hpp"

namespace kavrin::ssh {

class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual size_t on_data(const char* data, size_t len) = 0;
  virtual void on_end(const std::string& why) = 0;
  virtual void on_eof() {}
  virtual void on_turn() {}
};

std::shared_ptr<ChannelCore> channel_core(ConnState& conn, ssh_channel ch);
std::vector<ChannelEvent> attach_sink(ChannelCore& core, std::weak_ptr<ChannelSink> sink);
size_t read_held(ChannelCore& core, char* buf, size_t n);
void widen_window(ChannelCore& core, uint32_t bytes);
bool send_now(ChannelCore& core, std::string& bytes);
bool send_now(ChannelCore& core, const char* data, size_t n);
size_t send_window(ChannelCore& core);
void send_eof_now(ChannelCore& core);
void close_now(ChannelCore& core);
bool closed_now(const ChannelCore& core);
bool channel_lost(const ChannelCore& core);

}  // namespace kavrin::ssh
