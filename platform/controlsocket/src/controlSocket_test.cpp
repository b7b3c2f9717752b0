#include "controlsocket/ControlSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "controlsocket/StandIns.h"
#include "testSupport/controlClient.h"
#include "testSupport/testRoot.h"

namespace platform::controlsocket {
namespace {

using telemetry::testing::ControlClient;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;

// The texts the echo kind saw; written on the socket's thread.
class Seen {
 public:
  void Add(std::string text) {
    std::lock_guard lock(m_mutex);
    m_texts.push_back(std::move(text));
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(m_mutex);
    return m_texts;
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_texts.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_texts;
};

// A registry with a few kinds that show each kind of answer.
std::shared_ptr<Registry> MakeRegistry(Seen* seen = nullptr) {
  auto registry = std::make_shared<Registry>();
  registry->Register("test.echo", [seen](const Json& request) {
    Fields fields(request);
    std::string text;
    fields.Require("text").Get("text", text);
    if (!fields.Ok()) {
      return Reply::Error(fields.Error());
    }
    if (seen) {
      seen->Add(text);
    }
    return Reply::Ok({{"text", text}, {"ok", false}});
  });
  registry->Register("test.throw", [](const Json&) -> Reply { throw std::runtime_error("boom"); });
  return registry;
}

TEST(ControlRegistry, RepliesToEachKindOfLine) {
  auto registry = MakeRegistry();
  EXPECT_FALSE(registry->Register("test.echo", [](const Json&) { return Reply::Ok(); }));
  EXPECT_FALSE(registry->Register("", [](const Json&) { return Reply::Ok(); }));
  EXPECT_FALSE(registry->Register("test.empty", nullptr));
  EXPECT_EQ(registry->Kinds(), (std::vector<std::string>{"test.echo", "test.throw"}));

  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"kind":"test.echo","text":"hi"})", R"({"ok":true,"text":"hi"})"},
      {R"({"kind":"test.echo"})", R"({"error":"\"text\" is missing","ok":false})"},
      {R"({"kind":"test.echo","text":5})", R"({"error":"\"text\" must be text","ok":false})"},
      {R"({"kind":"test.nothing"})", R"({"error":"unknown kind \"test.nothing\"","ok":false})"},
      {R"({"text":"hi"})", R"({"error":"the object has no \"kind\" text","ok":false})"},
      {R"({"kind":7})", R"({"error":"the object has no \"kind\" text","ok":false})"},
      {R"(["kind","test.echo"])", R"({"error":"the line is not a JSON object","ok":false})"},
      {R"({"kind":"test.echo",)", R"({"error":"the line is not JSON","ok":false})"},
      {R"({"kind":"test.throw"})", R"({"error":"the request failed: boom","ok":false})"},
      // Bytes that are not UTF-8 come back replaced, not as a failure.
      {"{\"kind\":\"test.echo\",\"text\":\"a\\udc80\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string reply = registry->Handle(c.line);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply);
    } else {
      EXPECT_FALSE(Json::parse(reply, nullptr, false).is_discarded()) << reply;
    }
  }
}

TEST(ControlFields, ReadTypesAndRangesWithoutExceptions) {
  const Json request = Json::parse(R"({"b":true,"i":-5,"big":4294967296,"u":7,"s":"x",
                                      "n":null,"o":{"a":1},"neg":-1})");
  struct Case {
    const char* name;
    std::function<void(Fields&)> read;
    std::string error;  // empty: no error
  };
  const Case cases[] = {
      {"bool", [](Fields& f) { bool v = false; f.Get("b", v); EXPECT_TRUE(v); }, ""},
      {"int32", [](Fields& f) { int32_t v = 0; f.Get("i", v); EXPECT_EQ(v, -5); }, ""},
      {"int64 big", [](Fields& f) { int64_t v = 0; f.Get("big", v); EXPECT_EQ(v, 4294967296); },
       ""},
      {"uint32 too big", [](Fields& f) { uint32_t v = 3; f.Get("big", v); EXPECT_EQ(v, 3u); },
       "\"big\" must be an integer from 0 to 4294967295"},
      {"uint32 negative", [](Fields& f) { uint32_t v = 3; f.Get("neg", v); },
       "\"neg\" must be an integer from 0 to 4294967295"},
      {"int32 from text", [](Fields& f) { int32_t v = 0; f.Get("s", v); },
       "\"s\" must be an integer from -2147483648 to 2147483647"},
      {"absent keeps", [](Fields& f) { std::string v = "kept"; f.Get("z", v); EXPECT_EQ(v, "kept"); },
       ""},
      {"null keeps", [](Fields& f) { std::string v = "kept"; f.Get("n", v); EXPECT_EQ(v, "kept"); },
       ""},
      {"optional null",
       [](Fields& f) {
         std::optional<std::string> v = "x";
         f.Get("n", v);
         EXPECT_FALSE(v);
       },
       ""},
      {"optional uint",
       [](Fields& f) {
         std::optional<uint32_t> v;
         f.Get("u", v);
         EXPECT_EQ(v, 7u);
       },
       ""},
      {"object",
       [](Fields& f) {
         std::optional<Json> v;
         f.GetObject("o", v);
         ASSERT_TRUE(v);
         EXPECT_EQ((*v)["a"], 1);
       },
       ""},
      {"not an object", [](Fields& f) { std::optional<Json> v; f.GetObject("s", v); },
       "\"s\" must be an object"},
      {"first error kept",
       [](Fields& f) {
         bool v = false;
         f.Get("s", v).Require("missing");
       },
       "\"s\" must be true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields(request);
    c.read(fields);
    EXPECT_EQ(fields.Error(), c.error);
    EXPECT_EQ(fields.Ok(), c.error.empty());
  }
}

class ControlSocketTest : public ::testing::Test {
 protected:
  std::string SocketPath() const { return m_root.Path() + "/control/test.sock"; }
  std::unique_ptr<ControlSocket> Listen() {
    std::string error;
    auto socket = ControlSocket::Listen(SocketPath(), MakeRegistry(&m_seen), &error);
    EXPECT_TRUE(socket) << error;
    return socket;
  }

  TestRoot m_root;
  Seen m_seen;
};

TEST_F(ControlSocketTest, RepliesInOrderToLinesHoweverTheyArrive) {
  auto socket = Listen();
  ASSERT_TRUE(socket);
  struct stat st {};
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((m_root.Path() + "/control").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto client = ControlClient::Connect(SocketPath());
  ASSERT_TRUE(client);
  // Two lines in one write, a blank line, and a line split across writes.
  ASSERT_TRUE(client->SendRaw(
      "{\"kind\":\"test.echo\",\"text\":\"1\"}\n\n{\"kind\":\"x\"}\n{\"kind\":\"test.e"));
  EXPECT_EQ(client->ReadLine(), R"({"ok":true,"text":"1"})");
  EXPECT_EQ(client->ReadLine(), R"({"error":"unknown kind \"x\"","ok":false})");
  ASSERT_TRUE(client->SendRaw("cho\",\"text\":\"2\"}\n"));
  EXPECT_EQ(client->ReadLine(), R"({"ok":true,"text":"2"})");
  // A second connection is served beside the first.
  auto other = ControlClient::Connect(SocketPath());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Request(R"({"kind":"test.echo","text":"3"})"), R"({"ok":true,"text":"3"})");
  EXPECT_EQ(client->Request(R"({"kind":"test.echo","text":"4"})"), R"({"ok":true,"text":"4"})");
  EXPECT_EQ(m_seen.Texts(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(ControlSocketTest, ALineOverTheLimitClosesTheConnection) {
  auto socket = Listen();
  ASSERT_TRUE(socket);
  auto client = ControlClient::Connect(SocketPath());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SendRaw(std::string(kMaxLineBytes + 10, ' ')));
  EXPECT_EQ(client->ReadLine(), R"({"error":"the line is longer than 65536 bytes","ok":false})");
  EXPECT_TRUE(client->WaitForClose());
  // Others are still served.
  auto next = ControlClient::Connect(SocketPath());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Request(R"({"kind":"test.echo","text":"a"})"), R"({"ok":true,"text":"a"})");
}

TEST_F(ControlSocketTest, AnotherUserIsClosedUnread) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "connecting as another user needs root";
  }
  auto socket = Listen();
  ASSERT_TRUE(socket);
  // The folder is root's alone; let the other user reach the socket to test the check itself.
  chmod(m_root.Path().c_str(), 0711);
  chmod((m_root.Path() + "/control").c_str(), 0711);
  chmod(SocketPath().c_str(), 0666);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, SocketPath().c_str());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has other threads.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      _exit(3);
    }
    static const char kLine[] = "{\"kind\":\"test.echo\",\"text\":\"intruder\"}\n";
    if (send(fd, kLine, sizeof(kLine) - 1, MSG_NOSIGNAL) < 0) {
      // A socket closed before the write is what we wait for as well.
    }
    char reply[64];
    // The connection is closed without a reply (read gives end of file or a reset).
    _exit(read(fd, reply, sizeof(reply)) <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(m_seen.Texts().empty());
}

TEST_F(ControlSocketTest, ListeningChecksThePlaceAndCleansUp) {
  {
    auto first = Listen();
    ASSERT_TRUE(first);
    std::string error;
    EXPECT_FALSE(ControlSocket::Listen(SocketPath(), MakeRegistry(), &error));
    EXPECT_EQ(error, "another program listens at " + SocketPath());
  }
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));

  // A stale socket file of an earlier run is replaced.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, SocketPath().c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(stale);
  EXPECT_TRUE(Listen());

  std::string error;
  WriteFile(m_root.Path() + "/plain/test.sock", "not a socket");
  EXPECT_FALSE(ControlSocket::Listen(m_root.Path() + "/plain/test.sock", MakeRegistry(), &error));
  EXPECT_EQ(error, m_root.Path() + "/plain/test.sock exists and is not a socket");

  telemetry::testing::MakeFolders(m_root.Path() + "/open");
  chmod((m_root.Path() + "/open").c_str(), 0777);
  EXPECT_FALSE(ControlSocket::Listen(m_root.Path() + "/open/test.sock", MakeRegistry(), &error));
  EXPECT_EQ(error, m_root.Path() + "/open is not a folder of this user that nobody else can write");

  EXPECT_FALSE(
      ControlSocket::Listen(m_root.Path() + "/" + std::string(120, 'x'), MakeRegistry(), &error));
}

TEST_F(ControlSocketTest, StartLinesApplyInOrderAndReportTheirFailures) {
  auto registry = MakeRegistry(&m_seen);
  const std::string path = m_root.Path() + "/control/test.init";
  EXPECT_TRUE(ApplyLines(*registry, path).empty());

  WriteFile(path,
            "# comment\n"
            "{\"kind\":\"test.echo\",\"text\":\"a\"}\n"
            "\n"
            "{\"kind\":\"test.missing\"}\n"
            "{\"kind\":\"test.echo\",\"text\":\"b\"}",
            0644);
  EXPECT_EQ(ApplyLines(*registry, path),
            (std::vector<std::string>{path + ":4: unknown kind \"test.missing\""}));
  EXPECT_EQ(m_seen.Texts(), (std::vector<std::string>{"a", "b"}));

  m_seen.Clear();
  chmod(path.c_str(), 0666);
  EXPECT_EQ(ApplyLines(*registry, path),
            (std::vector<std::string>{path + ": not a file of this user that nobody else can write"}));
  chmod(path.c_str(), 0644);
  const std::string link = m_root.Path() + "/control/link.init";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(ApplyLines(*registry, link).size(), 1u);
  EXPECT_TRUE(m_seen.Texts().empty());
}

TEST_F(ControlSocketTest, StandInControlNeedsTheRoot) {
  const std::string root = m_root.Path();
  EXPECT_EQ(SocketPathFor("kv7orsk"), root + "/control/kv7orsk.sock");
  EXPECT_EQ(StartLinesPathFor("kv7orsk"), root + "/control/kv7orsk.init");
  WriteFile(root + "/control/kv7orsk.init", "{\"kind\":\"es.none\"}\n", 0644);
  {
    StandInControl control = StartStandInControl("kv7orsk");
    ASSERT_TRUE(control.socket);
    EXPECT_EQ(control.problems,
              (std::vector<std::string>{root + "/control/kv7orsk.init:1: unknown kind \"es.none\""}));
    auto client = ControlClient::Connect(SocketPathFor("kv7orsk"));
    ASSERT_TRUE(client);
    EXPECT_NE(client->Request(R"({"kind":"es.state"})").find("\"ok\":true"), std::string::npos);
  }
  unsetenv("TLM_ROOT");
  StandInControl none = StartStandInControl("kv7orsk");
  EXPECT_FALSE(none.socket);
  EXPECT_TRUE(none.problems.empty());
  EXPECT_EQ(SocketPathFor("kv7orsk"), "");
}

}  // namespace
}  // namespace platform::controlsocket
