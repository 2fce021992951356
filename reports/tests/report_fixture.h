#pragma once

// Small mailboxes for the report tests: messages written as one line each, linked into threads
// by In-Reply-To, and the built forest's roots.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reports/report_thread.h"
#include "thread_builder/thread_builder.h"

namespace kivrel::testing {

struct Msg {
  std::string id;
  std::string ts;    // empty: no timestamp
  std::string from;  // "Name <address>" or a bare address; empty: no sender address
  std::vector<std::string> to = {}, cc = {}, bcc = {};
  std::string parent = {};  // the id this message replies to
  std::string subject = {};
  std::vector<AttachmentRecord> files = {};
};

inline std::pair<std::string, std::string> name_and_address(const std::string& who) {
  const auto open = who.find('<');
  if (open == std::string::npos) return {"", who};
  std::string name = who.substr(0, open);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return {name, who.substr(open + 1, who.find('>') - open - 1)};
}

inline EventRecord make_message(const Msg& m) {
  EventRecord e;
  e.id = m.id;
  e.subject = m.subject;
  e.direction = "in";
  if (!m.from.empty()) {
    const auto [name, address] = name_and_address(m.from);
    if (!name.empty()) e.sender.name = name;
    e.sender.address = address;
  }
  const auto people = [](const std::vector<std::string>& list) {
    std::vector<RecipientRecord> out;
    for (const auto& who : list) {
      const auto [name, address] = name_and_address(who);
      out.push_back({name, address});
    }
    return out;
  };
  e.to = people(m.to);
  e.cc = people(m.cc);
  e.bcc = people(m.bcc);
  if (!m.ts.empty()) e.timestamp = e.sent_at = m.ts;
  e.threading.message_id = "<" + m.id + ">";
  if (!m.parent.empty()) e.threading.in_reply_to = "<" + m.parent + ">";
  e.attachments = m.files;
  return e;
}

class Mailbox {
 public:
  explicit Mailbox(const std::vector<Msg>& messages) : Mailbox(events_of(messages), 0) {}
  // Events made by hand (make_message, then changed), in this order.
  static Mailbox of_events(EventArray made) { return Mailbox(std::move(made), 0); }
  std::shared_ptr<const ThreadNode> root(const std::string& id) const {
    return builder_->get_thread_by_id(id);
  }
  // The threads of these root ids, in this order.
  std::vector<ReportThread> threads(const std::vector<std::string>& ids) const {
    std::vector<ReportThread> out;
    for (const auto& id : ids) {
      auto r = root(id);
      EXPECT_TRUE(r) << id;
      if (r) out.push_back(make_report_thread(std::move(r)));
    }
    return out;
  }
  const ThreadBuilder& builder() const { return *builder_; }
  const EventArray& events() const { return *events_; }

  static EventArray events_of(const std::vector<Msg>& messages) {
    EventArray out;
    for (const Msg& m : messages) out.push_back(make_message(m));
    return out;
  }

 private:
  Mailbox(EventArray made, int) {
    auto events = std::make_shared<EventArray>(std::move(made));
    events_ = events;
    builder_ = std::make_shared<ThreadBuilder>(events);
    ::testing::internal::CaptureStdout();
    builder_->build();
    ::testing::internal::GetCapturedStdout();
  }
  std::shared_ptr<const EventArray> events_;
  std::shared_ptr<ThreadBuilder> builder_;
};

// "2025-01-DDTHH:00:00".
inline std::string jan(int day, int hour = 9) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-01-%02dT%02d:00:00", day, hour);
  return buf;
}

// A thread of `count` messages (ids prefix1..prefixN, each replying to the one before) in which
// `contact` sends the first `sent` messages and "other@x.org" the rest, everyone writing to the
// other.
inline std::vector<Msg> chain(const std::string& prefix, int count, int sent,
                              const std::string& contact, int day) {
  std::vector<Msg> out;
  for (int i = 1; i <= count; ++i) {
    const bool by_contact = i <= sent;
    out.push_back({prefix + std::to_string(i),
                   jan(day, i),
                   by_contact ? contact : "other@x.org",
                   {by_contact ? "other@x.org" : contact},
                   {},
                   {},
                   i == 1 ? "" : prefix + std::to_string(i - 1),
                   i == 1 ? "Thread " + prefix : "RE: Thread " + prefix});
  }
  return out;
}

}  // namespace kivrel::testing
