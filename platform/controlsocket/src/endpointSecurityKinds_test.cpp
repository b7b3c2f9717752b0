#include <EndpointSecurity/EndpointSecurity.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "controlsocket/StandIns.h"
#include "endpointsecurity/Control.h"

namespace platform::controlsocket {
namespace {

namespace es = platform::endpointsecurity::control;

std::string Text(es_string_token_t token) {
  return token.data ? std::string(token.data, token.length) : "<missing>";
}
std::string PathOf(const es_process_t* process) {
  return process && process->executable ? Text(process->executable->path) : "<none>";
}

// One line per message: what a handler can read of it.
std::string Describe(const es_message_t* m) {
  std::string text = std::to_string(m->event_type);
  auto process = [](const es_process_t* p) {
    if (!p) {
      return std::string(" -");
    }
    return " pid=" + std::to_string(audit_token_to_pid(p->audit_token)) +
           " euid=" + std::to_string(audit_token_to_euid(p->audit_token)) +
           " ruid=" + std::to_string(audit_token_to_ruid(p->audit_token)) +
           " ppid=" + std::to_string(p->ppid) + " path=" + PathOf(p) +
           " start=" + std::to_string(p->start_time.tv_sec) + "." +
           std::to_string(p->start_time.tv_usec);
  };
  text += process(m->process);
  switch (m->event_type) {
    case ES_EVENT_TYPE_NOTIFY_EXEC:
      text += " target" + process(m->event.exec.target);
      break;
    case ES_EVENT_TYPE_NOTIFY_FORK:
      text += " child" + process(m->event.fork.child);
      break;
    case ES_EVENT_TYPE_NOTIFY_EXIT:
      text += " status=" + std::to_string(m->event.exit.stat) + " time=" +
              std::to_string(m->time.tv_sec) + "." + std::to_string(m->time.tv_nsec);
      break;
    case ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK:
    case ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK:
      text += m->event.lw_session_lock ? " user=" + Text(m->event.lw_session_lock->username)
                                       : " no record";
      break;
    case ES_EVENT_TYPE_NOTIFY_AUTHENTICATION: {
      const es_event_authentication_t* a = m->event.authentication;
      if (!a) {
        text += " no record";
        break;
      }
      text += std::string(a->success ? " success" : " failure") + " type=" +
              std::to_string(a->type);
      if (a->type == ES_AUTHENTICATION_TYPE_OD) {
        text += " by=" + PathOf(a->data.od->instigator) + " " + Text(a->data.od->record_type) +
                "/" + Text(a->data.od->record_name);
      } else if (a->type == ES_AUTHENTICATION_TYPE_TOUCHID) {
        text += " by=" + PathOf(a->data.touchid->instigator) +
                " mode=" + std::to_string(a->data.touchid->touchid_mode) +
                (a->data.touchid->has_uid ? " uid=" + std::to_string(a->data.touchid->uid.uid)
                                          : " no uid");
      }
      break;
    }
  }
  return text;
}

class EndpointSecurityKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterStandInKinds(m_registry); }
  void TearDown() override {
    if (m_client) {
      es_delete_client(m_client);
    }
    es::Reset();
  }
  void MakeClient(es_return_t subscribed = ES_RETURN_SUCCESS) {
    ASSERT_EQ(es_new_client(&m_client,
                            [this](es_client_t*, const es_message_t* message) {
                              std::lock_guard lock(m_mutex);
                              m_seen.push_back(Describe(message));
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t all[] = {
        ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK,
        ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK, ES_EVENT_TYPE_NOTIFY_AUTHENTICATION};
    ASSERT_EQ(es_subscribe(m_client, all, 5), subscribed);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

  Registry m_registry;
  es_client_t* m_client = nullptr;
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

TEST_F(EndpointSecurityKindsTest, MessagesReachClientsAsDescribed) {
  MakeClient();
  struct Case {
    std::string line;
    std::string seen;
  };
  const Case cases[] = {
      {R"({"kind":"es.exec","process":{"pid":42,"ppid":1,"euid":501,"path":"/bin/ls",
           "startTime":1700000000250000}})",
       "9 pid=42 euid=501 ruid=501 ppid=1 path=/bin/ls start=1700000000.250000"
       " target pid=42 euid=501 ruid=501 ppid=1 path=/bin/ls start=1700000000.250000"},
      {R"({"kind":"es.exec","process":{"pid":42},"target":null})",
       "9 pid=42 euid=0 ruid=0 ppid=0 path=<none> start=0.0 target -"},
      {R"({"kind":"es.exec","process":{"pid":42,"path":"/bin/sh"},
           "target":{"pid":42,"ruid":7,"path":"/bin/ls"}})",
       "9 pid=42 euid=0 ruid=0 ppid=0 path=/bin/sh start=0.0"
       " target pid=42 euid=0 ruid=7 ppid=0 path=/bin/ls start=0.0"},
      {R"({"kind":"es.exit","process":{"pid":43},"status":9,"time":1700000001500000})",
       "15 pid=43 euid=0 ruid=0 ppid=0 path=<none> start=0.0 status=9 time=1700000001.500000000"},
      {R"({"kind":"es.exit"})", "15 - status=0 time="},
      {R"({"kind":"es.lock","user":"alice"})", "116 - user=alice"},
      {R"({"kind":"es.unlock","user":null})", "117 - user=<missing>"},
      {R"({"kind":"es.unlock","record":false})", "117 - no record"},
      {R"({"kind":"es.auth","type":"od","instigator":{"path":"/lw"},"recordType":"Users",
           "recordName":"bob"})",
       "111 - failure type=0 by=/lw Users/bob"},
      {R"({"kind":"es.auth","success":true,"type":"touchid","mode":"identification","uid":501})",
       "111 - success type=1 by=<none> mode=1 uid=501"},
      {R"({"kind":"es.auth","type":"touchid","uid":null})",
       "111 - failure type=1 by=<none> mode=0 no uid"},
      {R"({"kind":"es.auth","type":"token"})", "111 - failure type=2"},
      {R"({"kind":"es.auth","record":false})", "111 - no record"},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    std::erase(line, '\n');
    EXPECT_EQ(m_registry.Handle(line), R"({"delivered":1,"ok":true})");
    // The reply comes after the client handled the message.
    const auto seen = Seen();
    ASSERT_EQ(seen.size(), ++count);
    EXPECT_EQ(seen.back().substr(0, c.seen.size()), c.seen);
  }
}

TEST_F(EndpointSecurityKindsTest, BadMembersAreRefusedAndNothingIsDelivered) {
  MakeClient();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"es.exec","process":{"pid":"x"}})",
       "\"process\": \"pid\" must be an integer from -2147483648 to 2147483647"},
      {R"({"kind":"es.exec","process":5})", "\"process\" must be an object"},
      {R"({"kind":"es.exit","status":true})",
       "\"status\" must be an integer from -2147483648 to 2147483647"},
      {R"({"kind":"es.exit","time":-1})", "\"time\" must not be negative"},
      {R"({"kind":"es.lock","user":3})", "\"user\" must be text"},
      {R"({"kind":"es.auth","type":"face"})",
       "\"type\" must be \"od\", \"touchid\", \"token\" or \"autoUnlock\""},
      {R"({"kind":"es.auth","mode":"x"})",
       "\"mode\" must be \"verification\" or \"identification\""},
      {R"({"kind":"es.client","result":7})",
       "\"result\" must be a client-creation result from 0 to 6"},
  };
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    const Json reply = Json::parse(m_registry.Handle(line));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], error);
  }
  es::Drain();
  EXPECT_TRUE(Seen().empty());
}

TEST_F(EndpointSecurityKindsTest, ClientResultsAndStateAreControlled) {
  EXPECT_EQ(m_registry.Handle(R"({"kind":"es.client","result":4})"), R"({"ok":true})");
  es_client_t* refused = nullptr;
  EXPECT_EQ(es_new_client(&refused, [](es_client_t*, const es_message_t*) {}),
            ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
  EXPECT_EQ(m_registry.Handle(R"({"kind":"es.client","result":0,"subscribeFails":true})"),
            R"({"ok":true})");
  // Subscribing fails, so the client exists without subscriptions.
  MakeClient(ES_RETURN_ERROR);
  EXPECT_EQ(m_registry.Handle(R"({"kind":"es.state"})"),
            R"({"attempts":2,"clients":[[]],"ok":true})");
  EXPECT_EQ(m_registry.Handle(R"({"kind":"es.exec","process":{"pid":1}})"),
            R"({"delivered":0,"ok":true})");
}

}  // namespace
}  // namespace platform::controlsocket
