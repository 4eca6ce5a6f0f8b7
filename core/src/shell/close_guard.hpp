// What the shell does with the window's close requests while the page's quit guard is on. The page
// decides (it may ask the user), but it must acknowledge each request: a page that has hung, crashed or
// been replaced can never keep the window open.
#pragma once

namespace kavrin::shell {

// How long a page has to acknowledge a close request.
inline constexpr unsigned kCloseAnswerMs = 5000;

class CloseRequests {
 public:
  enum class Action { Close, AskPage, Wait };

  // A close request arrives; `guarded`: the page asked to decide; `page_alive`: its process runs.
  Action on_request(bool guarded, bool page_alive) {
    if (!guarded || !page_alive) return Action::Close;
    if (awaiting_) return Action::Wait;
    awaiting_ = true;
    return Action::AskPage;
  }
  // The page took the request (it closes the window itself, or asks the user).
  void on_ack() { awaiting_ = false; }
  // The time is up, or the page's process went away: true when the window must close now.
  bool on_no_answer() {
    bool close = awaiting_;
    awaiting_ = false;
    return close;
  }
  bool awaiting() const { return awaiting_; }

 private:
  bool awaiting_ = false;
};

}  // namespace kavrin::shell
