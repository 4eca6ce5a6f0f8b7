// A channel driven by a protocol that runs on the reactor thread itself (SFTP), without a thread hop
// per packet. Reactor thread only.
//
//   auto core = channel_core(conn, ch->raw())   the channel's core (null when it is not one of conn's)
//   attach_sink(*core, sink)                    from now on data goes to sink->on_data, which answers
//                                               how many bytes it took (the rest is offered again with
//                                               what arrives next), and the end (peer's close, lost
//                                               connection, failed write) to sink->on_end, instead of
//                                               the event queue. The sink is held weakly.
//   send_now(*core, bytes)                      queues `bytes` behind earlier writes (taking them;
//                                               `bytes` comes back empty, often with a spent buffer's
//                                               capacity) and hands libssh what the peer's window
//                                               allows; false once the channel cannot carry more.
#pragma once
#include <memory>
#include <string>

#include "ssh/reactor.hpp"

namespace kavrin::ssh {

class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual size_t on_data(const char* data, size_t len) = 0;
  virtual void on_end(const std::string& why) = 0;
};

std::shared_ptr<ChannelCore> channel_core(ConnState& conn, ssh_channel ch);
void attach_sink(ChannelCore& core, std::weak_ptr<ChannelSink> sink);
bool send_now(ChannelCore& core, std::string& bytes);

}  // namespace kavrin::ssh
