// The kavrin-ipc client for terminal tests: the output and the closings of each terminal, collected
// from the events as they arrive, and the order of answers and output.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/ipc_client.hpp"
#include "util/base64.hpp"

namespace kavrin::testing {

class TerminalIpc : public IpcClient {
 public:
  using IpcClient::IpcClient;

  // Waits until the terminal's output so far holds `text`.
  bool wait_output(const std::string& terminal_id, const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_until([&] { return output_[terminal_id].find(text) != std::string::npos; }, limit);
  }

  std::optional<Json> wait_closed(const std::string& terminal_id,
                                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (!wait_until([&] { return closed_.count(terminal_id) > 0; }, limit)) return std::nullopt;
    return closed_[terminal_id].front();
  }

  const std::string& output(const std::string& terminal_id) { return output_[terminal_id]; }
  size_t closed_count(const std::string& terminal_id) { return closed_[terminal_id].size(); }
  // "answer:<text>" for answers that are a text, "data:<terminal id>" for output, in arrival order.
  const std::vector<std::string>& order() const { return order_; }

  // Conveniences for the common calls.
  std::string open_local_session() { return call("local_session_open", Json::object()).at("ok").at("id"); }
  std::string open_terminal(const std::string& sid, Json options) {
    Json a = call("terminal_open", {{"sessionId", sid}, {"options", std::move(options)}});
    if (!a.contains("ok")) throw std::runtime_error("terminal_open failed: " + a.dump());
    return a["ok"];
  }
  Json write(const std::string& sid, const std::string& tid, const std::string& bytes) {
    return call("terminal_write", {{"sessionId", sid}, {"terminalId", tid}, {"data", base64_encode(bytes)}});
  }

 protected:
  void observe(const Json& j) override {
    if (j.contains("event")) {
      const auto& ev = j["event"].get_ref<const std::string&>();
      const auto& p = j["payload"];
      if (ev == "terminal://data") {
        order_.push_back("data:" + p["terminalId"].get<std::string>());
        auto bytes = base64_decode(p["data"].get<std::string>());
        output_[p["terminalId"]] += bytes.value_or("");
      } else if (ev == "terminal://closed") {
        closed_[p["terminalId"]].push_back(p);
      }
    } else if (j.contains("id") && j.contains("ok") && j["ok"].is_string()) {
      order_.push_back("answer:" + j["ok"].get<std::string>());
    }
  }

 private:
  std::map<std::string, std::string> output_;
  std::map<std::string, std::vector<Json>> closed_;
  std::vector<std::string> order_;
};

inline Json term_options(uint32_t cols, uint32_t rows, std::vector<std::string> startup = {}) {
  Json o = Json::object();
  o["cols"] = cols;
  o["rows"] = rows;
  if (!startup.empty()) o["startupCommands"] = startup;
  return o;
}

// Resizes, each sent with the line typed right behind it and neither answer awaited, as the window
// sends them: the line's `stty size` shows that resize every time. Answers what went wrong first
// ("" when every line showed its size).
inline std::string resize_then_type(TerminalIpc& ipc, const std::string& sid, const std::string& tid) {
  for (uint32_t i = 0; i < 12; ++i) {
    const uint32_t cols = 50 + 7 * i, rows = 10 + i;
    const std::string want = std::to_string(rows) + " " + std::to_string(cols);
    // The quotes keep the mark out of the line's own echo.
    const std::string mark = "Q" + std::to_string(i) + "=";
    int resized = ipc.send("terminal_resize", {{"sessionId", sid}, {"terminalId", tid}, {"cols", cols}, {"rows", rows}});
    int typed = ipc.send("terminal_write", {{"sessionId", sid},
                                            {"terminalId", tid},
                                            {"data", base64_encode("echo \"Q" + std::to_string(i) + "\"\"=$(stty size)=\"\n")}});
    if (!ipc.answer(resized, "terminal_resize").contains("ok") || !ipc.answer(typed, "terminal_write").contains("ok"))
      return want + ": refused";
    if (ipc.wait_output(tid, mark + want + "=")) continue;
    const std::string& out = ipc.output(tid);
    size_t at = out.find(mark);
    if (at == std::string::npos) return want + ": the line did not run";
    at += mark.size();
    return want + ": the line showed " + out.substr(at, out.find('=', at) - at);
  }
  return "";
}

}  // namespace kavrin::testing
