// A session's attachment registry: keys, the close order of take_all, refusal once closing.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "ssh/attachments.hpp"
#include "../support/test_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;

namespace {

struct Labelled final : SessionAttachment {
  explicit Labelled(std::string l) : label(std::move(l)) {}
  std::string label;
  Task<void> close() override { co_return; }
};

std::shared_ptr<SessionAttachment> labelled(std::string l) { return std::make_shared<Labelled>(std::move(l)); }
std::string label_of(const std::shared_ptr<SessionAttachment>& a) {
  auto l = std::dynamic_pointer_cast<Labelled>(a);
  return l ? l->label : "(none)";
}

int made = 0;
std::shared_ptr<SessionAttachment> make_counted() {
  ++made;
  return labelled("made");
}

using K = AttachmentKind;

}  // namespace

// Whatever order they came in, the close takes the sampler first, then the sudo cache, the terminals
// by id, SFTP last; and leaves nothing behind.
TEST(SessionAttachments, TakeAllHandsThemOutInCloseOrder) {
  SessionAttachments reg("s1");
  const std::pair<AttachmentKey, std::string> given[] = {
      {{K::Sftp, ""}, "sftp"},        {{K::Terminal, "t-b"}, "t-b"}, {{K::SudoCache, ""}, "sudo"},
      {{K::Terminal, "t-a"}, "t-a"}, {{K::Sampler, ""}, "sampler"},
  };
  for (const auto& [key, label] : given) EXPECT_TRUE(run(reg.attach(key, labelled(label))));

  std::vector<std::string> order;
  for (auto& a : run(reg.take_all())) order.push_back(label_of(a));
  EXPECT_EQ(order, (std::vector<std::string>{"sampler", "sudo", "t-a", "t-b", "sftp"}));
  EXPECT_EQ(run(reg.find({K::Sftp, ""})), nullptr);
  EXPECT_TRUE(run(reg.names(K::Terminal)).empty());
}

// One attachment a key: a second attach is refused and keeps the first; find_or_attach makes one
// only when the key is free; take removes; names lists one kind.
TEST(SessionAttachments, OneAttachmentAKey) {
  SessionAttachments reg("s1");
  EXPECT_TRUE(run(reg.attach({K::Terminal, "t1"}, labelled("first"))));
  EXPECT_FALSE(run(reg.attach({K::Terminal, "t1"}, labelled("second"))));
  EXPECT_EQ(label_of(run(reg.find({K::Terminal, "t1"}))), "first");
  EXPECT_TRUE(run(reg.attach({K::Terminal, "t0"}, labelled("t0"))));

  made = 0;
  auto a = run(reg.find_or_attach({K::Sftp, ""}, &make_counted));
  auto b = run(reg.find_or_attach({K::Sftp, ""}, &make_counted));
  EXPECT_EQ(a, b);
  EXPECT_EQ(made, 1);

  EXPECT_EQ(run(reg.names(K::Terminal)), (std::vector<std::string>{"t0", "t1"}));
  EXPECT_EQ(label_of(run(reg.take({K::Terminal, "t1"}))), "first");
  EXPECT_EQ(run(reg.take({K::Terminal, "t1"})), nullptr);
  EXPECT_EQ(run(reg.names(K::Terminal)), (std::vector<std::string>{"t0"}));
}

// Once the close has taken everything, nothing new attaches (it would never be closed): both ways
// of attaching fail as a session that is gone; looking and taking find nothing.
TEST(SessionAttachments, ClosingRefusesNewAttachments) {
  SessionAttachments reg("s-gone");
  EXPECT_TRUE(run(reg.attach({K::Terminal, "t1"}, labelled("t1"))));
  EXPECT_EQ(run(reg.take_all()).size(), 1u);

  made = 0;
  for (bool made_on_demand : {false, true}) {
    SCOPED_TRACE(made_on_demand);
    try {
      if (made_on_demand)
        run(reg.find_or_attach({K::Sftp, ""}, &make_counted));
      else
        run(reg.attach({K::Terminal, "t2"}, labelled("t2")));
      ADD_FAILURE() << "a closing session took an attachment";
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::SessionNotFound);
      EXPECT_NE(e.message().find("s-gone"), std::string::npos) << e.message();
    }
  }
  EXPECT_EQ(made, 0);
  EXPECT_EQ(run(reg.find({K::Terminal, "t2"})), nullptr);
  EXPECT_TRUE(run(reg.take_all()).empty());
}
