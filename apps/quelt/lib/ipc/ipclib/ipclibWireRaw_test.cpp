// The library against peers written by hand: the bytes of the handshake and
// of the message frames, and peers that misbehave.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibLink.h"
#include "ipc/ipclib/ipclibTestSupport.h"

namespace quelt::ipc {
namespace {

using testing::Acceptor;
using testing::Completions;
using testing::eventually;
using testing::Inbox;
using testing::IpcSocketTest;
using testing::sendText;
using Bytes = std::vector<uint8_t>;

// Appends the low byte first, so 0x8021 becomes 21 80 00 00. It shares no code with putLe32, so a
// byte-order mistake in the library would show up here as a mismatch instead of cancelling out.
void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void le64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Starts at the highest byte, b[at + 3], and shifts it up as the lower ones are added. There is no
// bounds check: b must hold at least at + 4 bytes, so tests check the size of what they read
// before they pick fields out of it.
uint32_t rd32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | b[at + i];
  return v;
}
// The byte at at + 7 ends up on top, which is why rd64(reply, 4) >> 56 looks at byte 11 of the
// reply alone.
uint64_t rd64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | b[at + i];
  return v;
}

// type, flags, status, trxFlag, srcStreamId, destStreamId, size, then payload.
Bytes frame(uint32_t type, uint32_t flags, uint32_t status, uint64_t src, uint64_t dest,
            const std::string& payload, uint32_t trx = 0) {
  // Field offsets, which the tests use as plain numbers: type 0, flags 4, status 8, trxFlag 12,
  // source 16, destination 24, size 32, payload 36. trx is the last parameter so that it can
  // default to 0, but it is still written fourth. The size field is taken from the payload; a test
  // that needs a false size patches bytes 32 to 35 afterwards.
  Bytes b;
  le32(b, type);
  le32(b, flags);
  le32(b, status);
  le32(b, trx);
  le64(b, src);
  le64(b, dest);
  le32(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The top bytes, 0x4C for a link and 0x53 for a stream, match those the tests expect in the ids
// the library makes. The low bytes differ between the two ids, so swapping the fields would be
// noticed.
constexpr uint64_t kRawLinkId = 0x4C000000000000AAull;
constexpr uint64_t kRawStreamId = 0x53000000000000BBull;

// The client's handshake block followed by its stream name and a zero byte.
Bytes clientBlock(const std::string& name, uint32_t nameLength) {
  // nameLength is written as given and not derived from name, so a test can announce a length that
  // the bytes do not bear out. A well-formed block announces name.size() + 1, counting the zero:
  // "raw" goes with 4 and gives 40 + 3 + 1 = 44 bytes.
  Bytes b;
  le32(b, 0);           // status
  le64(b, kRawLinkId);  // linkId
  // 0x8000 on top of 0x21, the low bits of the stream flags below. The library's own client sends
  // the same value when it connects with stream flags 0x21.
  le32(b, 0x8021);      // linkFlags
  le64(b, kRawStreamId);
  le32(b, 0x00030021);  // streamFlags
  le32(b, 1);           // clientVersion
  le32(b, 1);           // senderVersion
  le32(b, nameLength);
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  return b;
}

// The server's handshake block: accepted, with its link and stream ids.
Bytes serverBlock(uint32_t linkFlags, uint32_t streamFlags) {
  // A fixed 40 bytes with name length 0, so nothing follows the block. The two ids are constants
  // that the client tests later compare with getPeerLinkId and getPeerStreamId.
  Bytes b;
  le32(b, 0);
  le64(b, 0x4C00000000000777ull);
  le32(b, linkFlags);
  le64(b, 0x5300000000000888ull);
  le32(b, streamFlags);
  le32(b, 1);  // the client's version, echoed
  le32(b, 1);  // senderVersion
  le32(b, 0);
  return b;
}

// A blocking socket with bounded reads.
class Raw {
 public:
  // Takes ownership of fd and closes it in the destructor; -1 stands for no socket.
  explicit Raw(int fd = -1) : m_fd(fd) { bound(); }
  ~Raw() {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  // The source is left with -1 so that its destructor does not close the descriptor a second time.
  // Declaring this move also removes the copy operations, which keeps each descriptor with one
  // owner.
  Raw(Raw&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }

  // Uses EXPECT because a function that returns a value cannot use ASSERT; after a failed connect
  // the caller still gets a Raw, and its later reads and writes fail. The address is zeroed and
  // the copy stops one byte short, so sun_path always ends in a zero.
  static Raw connectTo(const std::string& path) {
    Raw r(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(r.m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
        << std::strerror(errno);
    return r;
  }

  bool write(const Bytes& b) {
    // One send is enough because a blocking stream socket waits until it has taken the whole
    // buffer. Only receives have a time limit, so a write larger than the socket buffer returns
    // only if the other side keeps reading. MSG_NOSIGNAL turns a vanished peer into a false result
    // where SIGPIPE would end the test process.
    return ::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Exactly n bytes, or fewer when the peer closed or the time ran out.
  Bytes read(size_t n) {
    // recv may return part of what was asked for, so the loop goes on until n bytes are in. The
    // buffer is then cut to what arrived, which makes the returned size the only sign of a close
    // or a timeout. The time limit applies to each recv, not to the loop as a whole.
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(m_fd, b.data() + got, n - got, 0);
      if (r <= 0)
        break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // True when the peer closed the connection within the bound.
  bool closedByPeer() {
    // Throws away whatever is still unread on the way to the end of the stream, so call it after
    // the last read that matters. ECONNRESET counts as closed, since Linux reports it when the
    // peer closes with our bytes unread. A timeout gives a different errno and so returns false.
    uint8_t sink[256];
    for (;;) {
      const ssize_t r = ::recv(m_fd, sink, sizeof(sink), 0);
      if (r == 0)
        return true;
      if (r < 0)
        return errno == ECONNRESET;
    }
  }
  int fd() const { return m_fd; }

 private:
  void bound() {
    if (m_fd < 0)
      return;
    // Five seconds for each receive: a library that fails to answer makes the test fail instead of
    // hanging it.
    timeval tv{5, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  int m_fd;
};

class IpcWireRaw : public IpcSocketTest {
 public:
  // The library acts as server on the fixture's socket path, and the tests play its client through
  // Raw. The acceptor records streams in the order they are offered, which the tests rely on when
  // they index stream(i) and inbox(i).
  void SetUp() override {
    IpcSocketTest::SetUp();
    m_server = makeLib();
    m_acceptor = Acceptor([](const std::shared_ptr<TvIpclibStream>& stream, const Inbox& inbox) {
      // The stream's name picks the verdict, so a test can provoke a refusal by opening "nope";
      // the refusal then appears on the wire as status 7.
      if (stream->getName() == "nope") {
        stream->reject(TvIpcStatusCode::AccessDenied);
      } else {
        EXPECT_EQ(stream->accept({}, inbox.callback()), TvIpcStatusCode::Success);
      }
    });
    m_listener = listenAccepting(m_server, m_acceptor.callback());
  }

  // A raw client past its handshake; the reply block is kept.
  Raw handshake(const std::string& name = "raw") {
    // The announced length includes the zero byte. Exactly 40 bytes are read back, so frames that
    // follow the reply stay in the socket for the test.
    Raw raw = Raw::connectTo(socketPath());
    EXPECT_TRUE(raw.write(clientBlock(name, static_cast<uint32_t>(name.size() + 1))));
    m_reply = raw.read(40);
    EXPECT_EQ(m_reply.size(), 40u);
    return raw;
  }
  // Refers to the latest handshake only, because handshake() overwrites m_reply. A test with
  // several connections has to fetch the id before it makes the next one.
  uint64_t serverStreamId() const { return rd64(m_reply, 16); }

  std::shared_ptr<TvIpclib> m_server;
  Acceptor m_acceptor;
  std::shared_ptr<TvIpclibListener> m_listener;
  Bytes m_reply;
};

TEST_F(IpcWireRaw, HandshakeAndFramesAreByteExact) {
  Raw raw = Raw::connectTo(socketPath());
  const Bytes block = clientBlock("raw", 4);
  // 40 bytes of fields, three letters and the zero.
  ASSERT_EQ(block.size(), 44u) << "41 bytes plus the name";
  ASSERT_TRUE(raw.write(block));
  const Bytes reply = raw.read(40);
  ASSERT_EQ(reply.size(), 40u);
  EXPECT_EQ(rd32(reply, 0), 0u) << "accepted";
  EXPECT_EQ(rd64(reply, 4) >> 56, 0x4Cu) << "a link id";
  // The client's 0x8021 has nothing in its upper half, so none of it comes back: the low bits stay
  // with the side that set them, and 0x4000 is the server's own mark.
  EXPECT_EQ(rd32(reply, 12), 0x4000u) << "the client's high bits and the listener mark";
  EXPECT_EQ(rd64(reply, 16) >> 56, 0x53u) << "a stream id";
  // Of the 0x00030021 sent, the high half 0x00030000 returns and the low 0x21 does not. The
  // accepted stream reports the same value from getFlags below.
  EXPECT_EQ(rd32(reply, 24), 0x00030000u) << "the client's high stream bits";
  EXPECT_EQ(rd32(reply, 28), 1u) << "the client's version, echoed";
  EXPECT_EQ(rd32(reply, 32), 1u);
  EXPECT_EQ(rd32(reply, 36), 0u) << "no name from the server";
  const uint64_t serverStream = rd64(reply, 16);

  ASSERT_TRUE(m_acceptor.waitFor(1));
  auto stream = m_acceptor.stream(0);
  EXPECT_EQ(stream->getName(), "raw");
  EXPECT_EQ(stream->getFlags(), 0x00030000u);
  EXPECT_EQ(stream->getPeerStreamId(), kRawStreamId);
  EXPECT_EQ(stream->getPeerVersion(), 1u);
  EXPECT_EQ(stream->getLink()->getPeerLinkId(), kRawLinkId);
  EXPECT_EQ(stream->getLink()->getId(), rd64(reply, 4));

  // Type 6 with flags 1 carries data. Each side puts its own stream id in the source field and the
  // other's in the destination, so the two ids change places in the answer checked below.
  ASSERT_TRUE(raw.write(frame(6, 1, 0, kRawStreamId, serverStream, "hello")));
  ASSERT_TRUE(m_acceptor.inbox(0).waitFor(1));
  EXPECT_EQ(m_acceptor.inbox(0).payloads(), std::vector<std::string>{"hello"});

  Completions done;
  ASSERT_TRUE(sendText(stream, "world", done));
  // The first 16 bytes are spelled out as literals, so this check does not depend on the helpers
  // for type, flags, status and trxFlag. With two 8-byte ids, the size and "world" the frame comes
  // to 36 + 5 = 41 bytes.
  Bytes expected = {6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  le64(expected, serverStream);
  le64(expected, kRawStreamId);
  expected.insert(expected.end(), {5, 0, 0, 0, 'w', 'o', 'r', 'l', 'd'});
  EXPECT_EQ(raw.read(41), expected);
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(done.statuses()[0], TvIpcStatusCode::Success);

  // The server closes: a Close, which the raw peer answers; then the link,
  // having lost its last stream, writes its close reason.
  EXPECT_EQ(stream->close(), TvIpcStatusCode::Success);
  // Close is type 3 and CloseAck type 4, both without payload. The close reason that follows has
  // type 0, both ids 0 and trxFlag 1, and it comes only once the raw peer has acknowledged.
  EXPECT_EQ(raw.read(36), frame(3, 0, 0, serverStream, kRawStreamId, ""));
  ASSERT_TRUE(raw.write(frame(4, 0, 0, kRawStreamId, serverStream, "")));
  EXPECT_EQ(raw.read(36), frame(0, 0, 0, 0, 0, "", /*trx=*/1));
  EXPECT_TRUE(raw.closedByPeer());
  EXPECT_EQ(m_acceptor.inbox(0).ends(), 1u);
  EXPECT_TRUE(eventually([&] { return m_server->getLinkCount() == 0; }));
}

// Copied sends: the same bytes as send() writes, in one order with sent
// messages; refusals as for send(); each copy counts as one send until written.
TEST_F(IpcWireRaw, CopiedFramesAreByteExactAndKeepTheirPlaceAmongSentOnes) {
  Raw raw = handshake();
  ASSERT_TRUE(m_acceptor.waitFor(1));
  auto stream = m_acceptor.stream(0);
  const uint64_t serverStream = serverStreamId();
  const auto* bytes = reinterpret_cast<const unsigned char*>("hello");
  // Three refusals that must leave nothing on the wire: no bytes at all, a first part with a
  // length but a null pointer, and 17 MiB against the 16 MiB limit. In the last case bytes points
  // to a six-byte literal, so the size has to be refused before anything is copied from it.
  EXPECT_EQ(stream->sendCopy(0, nullptr, 0, nullptr), TvIpcStatusCode::InvalidParam);
  EXPECT_EQ(stream->sendCopy(2, nullptr, 3, bytes), TvIpcStatusCode::InvalidParam);
  EXPECT_EQ(stream->sendCopy(0, nullptr, 17u * 1024u * 1024u, bytes),
            TvIpcStatusCode::BufferTooSmall);

  Completions done;
  std::string head = "he";
  // The two parts form one message: "he" from head plus the three bytes from bytes + 2 make
  // "hello" in a single frame. The later calls leave one part empty with a null pointer, which is
  // allowed as long as the other part has bytes.
  ASSERT_EQ(stream->sendCopy(2, reinterpret_cast<const unsigned char*>(head.data()), 3, bytes + 2),
            TvIpcStatusCode::Success);
  head = "XX";  // the copy was taken at the call
  ASSERT_TRUE(sendText(stream, "sent", done));
  ASSERT_EQ(stream->sendCopy(0, nullptr, 1, bytes), TvIpcStatusCode::Success);
  ASSERT_EQ(stream->sendCopy(1, bytes + 1, 0, nullptr), TvIpcStatusCode::Success);
  const std::vector<std::string> payloads = {"hello", "sent", "h", "e"};
  // Reading exactly one frame at a time checks the boundaries too: a stray or missing byte would
  // shift every later comparison.
  for (const std::string& payload : payloads) {
    EXPECT_EQ(raw.read(36 + payload.size()), frame(6, 1, 0, serverStream, kRawStreamId, payload))
        << payload;
  }
  ASSERT_TRUE(done.waitFor(1));
  // The peer can have the bytes before the sender has updated its counters, hence the polling. The
  // useful bytes are the payloads alone: 5 + 4 + 1 + 1 = 11 over four messages.
  EXPECT_TRUE(eventually([&] { return stream->getOutstandingSends() == 0; }));
  EXPECT_EQ(stream->getSentUsefulMsgs(), 4u);
  EXPECT_EQ(stream->getSentUsefulBytes(), 11u);
  EXPECT_TRUE(eventually([&] { return stream->getLink()->getSentUsefulBytes() == 11u; }))
      << "the copies' own headers are not useful bytes";

  EXPECT_EQ(stream->close(), TvIpcStatusCode::Success);
  EXPECT_EQ(stream->sendCopy(0, nullptr, 1, bytes), TvIpcStatusCode::InvalidState);
}

// Far more copies than the socket holds: the writes stop short and resume
// where they stopped, and every frame arrives whole and in order; losing the
// peer afterwards settles the count of outstanding sends.
TEST_F(IpcWireRaw, CopiedFramesResumeAfterShortWritesAndSettleWhenThePeerGoes) {
  Raw raw = handshake();
  ASSERT_TRUE(m_acceptor.waitFor(1));
  auto stream = m_acceptor.stream(0);
  const uint64_t serverStream = serverStreamId();
  constexpr int kCount = 4000;  // about 4 MiB
  // Each payload follows from its index, so the reading loop can rebuild it without a stored copy.
  // For i = 10 it is "10:" filled with 'k' to 1003 bytes (1000 + 10 % 7). The changing length
  // keeps frame boundaries from falling at regular offsets.
  auto payloadOf = [](int i) {
    std::string payload = std::to_string(i) + ":";
    payload.resize(1000 + i % 7, static_cast<char>('a' + i % 26));
    return payload;
  };
  for (int i = 0; i < kCount; ++i) {
    const std::string payload = payloadOf(i);
    ASSERT_EQ(stream->sendCopy(0, nullptr, static_cast<unsigned>(payload.size()),
                               reinterpret_cast<const unsigned char*>(payload.data())),
              TvIpcStatusCode::Success);
  }
  // Nothing has been read yet, so what the socket buffers could not take must still be counted.
  // Without this check the test could pass with no short write ever happening.
  EXPECT_GT(stream->getOutstandingSends(), 0u) << "the socket cannot have taken them all";
  for (int i = 0; i < kCount; ++i) {
    const std::string payload = payloadOf(i);
    ASSERT_EQ(raw.read(36 + payload.size()), frame(6, 1, 0, serverStream, kRawStreamId, payload))
        << i;
  }
  EXPECT_TRUE(eventually([&] { return stream->getOutstandingSends() == 0; }));

  // Copies queued behind a peer that stops reading, then goes.
  for (int i = 0; i < kCount; ++i) {
    const std::string payload = payloadOf(i);
    ASSERT_EQ(stream->sendCopy(0, nullptr, static_cast<unsigned>(payload.size()),
                               reinterpret_cast<const unsigned char*>(payload.data())),
              TvIpcStatusCode::Success);
  }
  EXPECT_GT(stream->getOutstandingSends(), 0u);
  { Raw gone = std::move(raw); }
  // Moving raw into the inner block closed its socket there, with no Close and no close reason
  // sent. The stream must still end exactly once, and the copies that can no longer be written
  // must leave the outstanding count.
  ASSERT_TRUE(m_acceptor.inbox(0).waitForEnd());
  EXPECT_TRUE(eventually([&] { return stream->getOutstandingSends() == 0; }));
  EXPECT_EQ(m_acceptor.inbox(0).ends(), 1u);
}

TEST_F(IpcWireRaw, FramesRightBehindTheHandshakeBelongToTheLink) {
  // The block, its name and an Open for a second stream in one write: the
  // handshake takes exactly its own bytes.
  Bytes bytes = clientBlock("first", 6);
  Bytes open;
  // An Open's payload is a four-byte name length followed by the name. Unlike the handshake's name
  // it has no closing zero, so "second" is announced as 6.
  le32(open, 6);
  open.insert(open.end(), {'s', 'e', 'c', 'o', 'n', 'd'});
  // Type 1 is an Open; destination 0 addresses the link's control stream, since the new stream has
  // no id on the server yet.
  const Bytes f = frame(1, 0, 0, kRawStreamId + 1, 0, std::string(open.begin(), open.end()));
  bytes.insert(bytes.end(), f.begin(), f.end());
  Raw raw = Raw::connectTo(socketPath());
  ASSERT_TRUE(raw.write(bytes));
  EXPECT_EQ(raw.read(40).size(), 40u);
  ASSERT_TRUE(m_acceptor.waitFor(2));
  EXPECT_EQ(m_acceptor.stream(0)->getName(), "first");
  EXPECT_EQ(m_acceptor.stream(1)->getName(), "second");
  // Type 2 is the OpenAck and status 0 means accepted. The first stream produces no ack of its
  // own, because the handshake block already answered it.
  const Bytes ack = raw.read(36);
  ASSERT_EQ(ack.size(), 36u);
  EXPECT_EQ(rd32(ack, 0), 2u);
  EXPECT_EQ(rd32(ack, 8), 0u);
}

TEST_F(IpcWireRaw, HeaderSplitAcrossReadsAndFramesSharingOneRead) {
  Raw raw = handshake();
  ASSERT_TRUE(m_acceptor.waitFor(1));
  auto link = m_acceptor.stream(0)->getLink();
  const Bytes one = frame(6, 1, 0, kRawStreamId, serverStreamId(), "split");
  // Ten of the 41 bytes end in the middle of the status field, so the link has to keep a partial
  // header between two reads.
  ASSERT_TRUE(raw.write(Bytes(one.begin(), one.begin() + 10)));
  // The link has read the first part of the header on its own.
  ASSERT_TRUE(eventually([&] { return link->getRecvBytes() == 10; }));
  // Sent only after the count reached 10; otherwise both writes could be picked up by one read and
  // the split would never be tested. The count of 10 also shows that getRecvBytes leaves out the
  // handshake.
  ASSERT_TRUE(raw.write(Bytes(one.begin() + 10, one.end())));
  ASSERT_TRUE(m_acceptor.inbox(0).waitFor(1));
  EXPECT_EQ(m_acceptor.inbox(0).payloads(), std::vector<std::string>{"split"});
  link.reset();  // a link's socket closes with its last owner

  // Two messages and the close reason in one write: both are delivered, in
  // order, then the stream ends because the peer's link stopped.
  Bytes many = frame(6, 1, 0, kRawStreamId, serverStreamId(), "a");
  const Bytes b = frame(6, 1, 0, kRawStreamId, serverStreamId(), "b");
  // The close reason has to come last in the buffer: the messages ahead of it must still reach the
  // stream before the link's end does.
  const Bytes reason = frame(0, 0, 0, 0, 0, "", 1);
  many.insert(many.end(), b.begin(), b.end());
  many.insert(many.end(), reason.begin(), reason.end());
  ASSERT_TRUE(raw.write(many));
  ASSERT_TRUE(m_acceptor.inbox(0).waitForEnd());
  EXPECT_EQ(m_acceptor.inbox(0).payloads(), (std::vector<std::string>{"split", "a", "b"}));
  EXPECT_TRUE(eventually([&] { return m_server->getLinkCount() == 0; }));
  // The peer stopped first, so this side writes no close reason of its own.
  EXPECT_TRUE(raw.closedByPeer());
}

TEST_F(IpcWireRaw, ManyFramesInFewReadsArriveWholeAndInOrderBeforeTheClose) {
  Raw raw = handshake();
  ASSERT_TRUE(m_acceptor.waitFor(1));
  const uint64_t to = serverStreamId();
  // Payloads of many sizes (the smallest, ones that fit beside the message's
  // own object and ones just past it, ones longer than a read), each with its
  // own bytes, then the peer's Close of the stream, all in one write.
  const std::vector<size_t> sizes = {1, 532, 3584, 3585, 4096, 70000, 2, 100000, 531};
  std::vector<std::string> sent;
  Bytes frames;
  for (int round = 0; round < 40; ++round) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string payload(sizes[i], static_cast<char>('a' + (round + i) % 26));
      // For the one-byte payload front and back are the same byte, so the second assignment wins
      // and it holds i, which is 0. The longer ones carry the round at the front and the size's
      // index at the back, so a swapped or merged frame would not compare equal.
      payload.front() = static_cast<char>(round);
      payload.back() = static_cast<char>(i);
      const Bytes f = frame(6, 1, 0, kRawStreamId, to, payload);
      frames.insert(frames.end(), f.begin(), f.end());
      sent.push_back(std::move(payload));
    }
  }
  const Bytes close = frame(3, 0, 0, kRawStreamId, to, "");
  frames.insert(frames.end(), close.begin(), close.end());
  // The frames come to about 7.3 MB, far more than the socket buffers hold, so this send blocks
  // while the server drains it. On its own thread it runs alongside the wait below; frames must
  // stay alive until the join.
  std::thread writer([&] { EXPECT_TRUE(raw.write(frames)); });
  ASSERT_TRUE(m_acceptor.inbox(0).waitForEnd());
  writer.join();
  const auto entries = m_acceptor.inbox(0).entries();
  // 40 rounds of 9 sizes give 360 messages, plus one entry for the end.
  ASSERT_EQ(entries.size(), sent.size() + 1);
  EXPECT_TRUE(entries.back().end) << "the end comes after every message";
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of payload.
  EXPECT_TRUE(m_acceptor.inbox(0).payloads() == sent) << "every payload whole and in order";
  // The stream answers the Close with its CloseAck.
  const Bytes ack = raw.read(36);
  ASSERT_EQ(ack.size(), 36u);
  EXPECT_EQ(rd32(ack, 0), 4u) << "CloseAck";
  EXPECT_EQ(rd64(ack, 24), kRawStreamId);
}

TEST_F(IpcWireRaw, FramesTheStreamMustNotTakeAreDropped) {
  Raw raw = handshake();
  ASSERT_TRUE(m_acceptor.waitFor(1));
  const uint64_t to = serverStreamId();
  Bytes frames;
  auto add = [&](const Bytes& f) { frames.insert(frames.end(), f.begin(), f.end()); };
  // The good message comes last on purpose. Frames of a link are handled in order, so once "after"
  // has arrived those before it have been dealt with, and finding it alone in the inbox proves
  // they were dropped.
  add(frame(6, 1, 0, kRawStreamId, to, ""));  // empty data: not the end of the stream
  add(frame(3, 0, 0, kRawStreamId, 0, ""));   // a Close for the control stream
  add(frame(5, 0, 0, kRawStreamId, 0, ""));   // a Shutdown for the control stream
  add(frame(6, 1, 0, kRawStreamId, 0x5300000000FFFFFFull, "lost"));  // no such stream
  add(frame(6, 1, 0, kRawStreamId + 1, to, "forged"));               // not from this stream's peer
  add(frame(9, 0, 0, kRawStreamId, to, "odd type"));                 // an unknown type
  add(frame(6, 1, 0, kRawStreamId, to, "after"));
  ASSERT_TRUE(raw.write(frames));
  ASSERT_TRUE(m_acceptor.inbox(0).waitFor(1));
  EXPECT_EQ(m_acceptor.inbox(0).payloads(), std::vector<std::string>{"after"});
  EXPECT_EQ(m_acceptor.inbox(0).ends(), 0u);
  // The link and its control stream are still there: a further stream opens.
  Bytes open;
  le32(open, 6);
  open.insert(open.end(), {'s', 'e', 'c', 'o', 'n', 'd'});
  // The Open's high flag bits 0x00050000 come back in the OpenAck and become the new stream's
  // flags. The ack's source field, at offset 16, tells the peer which id to address from now on.
  ASSERT_TRUE(raw.write(
      frame(1, 0x00050000, 0, kRawStreamId + 2, 0, std::string(open.begin(), open.end()))));
  const Bytes ack = raw.read(36);
  ASSERT_EQ(ack.size(), 36u);
  EXPECT_EQ(rd32(ack, 0), 2u) << "OpenAck";
  EXPECT_EQ(rd32(ack, 4), 0x00050000u) << "the high bits the Open carried";
  EXPECT_EQ(rd32(ack, 8), 0u) << "accepted";
  EXPECT_EQ(rd64(ack, 24), kRawStreamId + 2);
  ASSERT_TRUE(m_acceptor.waitFor(2));
  EXPECT_EQ(m_acceptor.stream(1)->getName(), "second");
  EXPECT_EQ(m_acceptor.stream(1)->getFlags(), 0x00050000u);
  EXPECT_EQ(m_acceptor.stream(1)->getId(), rd64(ack, 16));
  EXPECT_EQ(m_server->getLinkCount(), 1u);

  // A refused Open is answered by the control stream with the verdict.
  Bytes nope;
  le32(nope, 4);
  nope.insert(nope.end(), {'n', 'o', 'p', 'e'});
  // The refusal differs from an acceptance in two ways: the status carries the code given to
  // reject(), and the flags are 0 although the Open carried 0x00050000. The destination still
  // names the stream that asked.
  ASSERT_TRUE(raw.write(
      frame(1, 0x00050000, 0, kRawStreamId + 3, 0, std::string(nope.begin(), nope.end()))));
  const Bytes refusal = raw.read(36);
  ASSERT_EQ(refusal.size(), 36u);
  EXPECT_EQ(rd32(refusal, 0), 2u);
  EXPECT_EQ(rd32(refusal, 4), 0u);
  EXPECT_EQ(rd32(refusal, 8), 7u) << "AccessDenied";
  EXPECT_EQ(rd64(refusal, 24), kRawStreamId + 3);
}

TEST_F(IpcWireRaw, HostileSizesEndTheLinkWithoutAllocating) {
  // nameLength is independent of name, so 100 with "abc" announces 97 bytes more than the payload
  // has.
  auto openWithName = [](uint32_t nameLength, const std::string& name) {
    Bytes payload;
    le32(payload, nameLength);
    payload.insert(payload.end(), name.begin(), name.end());
    return frame(1, 0, 0, kRawStreamId + 1, 0, std::string(payload.begin(), payload.end()));
  };
  // Overwrites the size field at offset 32 and adds no payload. The server sees only a header, so
  // it must give up on the announced size without waiting for the bytes. 0x01000001 is 16 MiB plus
  // one, the smallest size over the limit.
  auto withSize = [](Bytes f, uint32_t size) {
    for (int k = 0; k < 4; ++k)
      f[32 + k] = static_cast<uint8_t>(size >> (8 * k));
    return f;
  };
  // The last case's text is built with an explicit length of 5, because its embedded zeros would
  // otherwise cut it short: a name length of 1, then "x". That Open is well formed and is wrong
  // only in its destination.
  struct Case {
    const char* what;
    Bytes bytes;
    bool toStream;  // addressed to the stream the handshake opened
  } cases[] = {
      {"a 4 GiB payload", withSize(frame(6, 1, 0, kRawStreamId, 0, ""), 0xFFFFFFFFu), true},
      {"a payload just above 16 MiB", withSize(frame(6, 1, 0, kRawStreamId, 0, ""), 0x01000001u),
       true},
      {"an Open whose name runs past its payload", openWithName(100, "abc"), false},
      {"an Open with an empty name", openWithName(0, ""), false},
      {"an Open addressed to a stream",
       frame(1, 0, 0, kRawStreamId, 0, std::string("\x01\0\0\0x", 5)), true},
  };
  size_t i = 0;
  for (auto& c : cases) {
    Raw raw = handshake();
    ASSERT_TRUE(m_acceptor.waitFor(i + 1));
    // The destination is patched into bytes 24 to 31 here because the server picks a new stream id
    // in each handshake. This is why the loop takes the cases by non-const reference.
    if (c.toStream) {
      const uint64_t to = serverStreamId();
      for (int k = 0; k < 8; ++k)
        c.bytes[24 + k] = static_cast<uint8_t>(to >> (8 * k));
    }
    ASSERT_TRUE(raw.write(c.bytes)) << c.what;
    // Each case ends its own link, so the next one starts with a new connection; the acceptor
    // keeps counting across them, and case i therefore owns inbox(i).
    EXPECT_TRUE(raw.closedByPeer()) << c.what;
    EXPECT_TRUE(m_acceptor.inbox(i).waitForEnd()) << c.what;
    ++i;
  }
  EXPECT_TRUE(eventually([&] { return m_server->getLinkCount() == 0; }));
}

TEST_F(IpcWireRaw, HostileOrSilentHandshakesAreDropped) {
  // Set before the first connection so that the silent cases end after 200 ms.
  TvIpclibLinkHandshakeUdsPosix::setServerTimeoutForTesting(std::chrono::milliseconds(200));
  // The announced length counts the zero, so 4098 stands for a name of 4097 bytes, one over the
  // limit. The first two cases can be refused from the block alone. The last three leave the
  // server short of bytes, and only its timeout can end them: nothing, 20 of 40 bytes, or 1 of the
  // 50 announced for the name.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"a name of 2 GiB", clientBlock("x", 0x7FFFFFFF)},
      {"a name just above 4 KiB", clientBlock("x", 4098)},
      {"a peer that says nothing", {}},
      {"half a block", Bytes(20, 0)},
      {"a block announcing a name it never sends", clientBlock("", 50)},
  };
  for (const auto& c : cases) {
    Raw raw = Raw::connectTo(socketPath());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(raw.write(c.bytes)) << c.what;
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(raw.closedByPeer()) << c.what;
    // Three seconds is well above the 200 ms timeout yet below Raw's own five-second receive
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
  }
  // A failed handshake must never reach the listen callback, nor leave a link behind.
  EXPECT_EQ(m_acceptor.count(), 0u);
  EXPECT_EQ(m_server->getLinkCount(), 0u);
  // The listener still serves well-behaved clients.
  auto client = makeLib();
  Inbox inbox;
  EXPECT_TRUE(connect(client, "fine", inbox).has_value());
}

// Sends from the server until the raw peer, which never reads, has left
// some of them queued.
std::vector<std::shared_ptr<std::string>> fillUntilQueued(
    const std::shared_ptr<TvIpclibStream>& stream, const Completions& done, int count) {
  // send() is given a bare pointer, so the buffers are returned and the caller keeps them until
  // the messages have completed. The function sends count messages of 64 KiB whatever the state of
  // the queue; it is up to the caller to choose a count the socket cannot hold.
  std::vector<std::shared_ptr<std::string>> keep;
  for (int i = 0; i < count; ++i) {
    keep.push_back(std::make_shared<std::string>(65536, static_cast<char>('a' + i % 26)));
    EXPECT_TRUE(stream->send({}, 65536, reinterpret_cast<const unsigned char*>(keep.back()->data()),
                             done.callback()));
  }
  return keep;
}

TEST_F(IpcWireRaw, UninitShutsDownALinkThatCannotDrainAndCompletesEveryMessageOnce) {
  TvIpclib::setStopWaitForTesting(std::chrono::milliseconds(200));
  Raw raw = handshake();
  ASSERT_TRUE(m_acceptor.waitFor(1));
  Completions done;
  constexpr int kCount = 40;  // 2.5 MiB: far more than the socket holds
  auto keep = fillUntilQueued(m_acceptor.stream(0), done, kCount);
  // At least one message must be written and at least one still queued before uninit, or the
  // checks on the first and last status below would depend on timing.
  ASSERT_TRUE(eventually([&] { return m_acceptor.stream(0)->getOutstandingSends() < kCount; }));
  EXPECT_GT(m_acceptor.stream(0)->getOutstandingSends(), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m_server->uninit(), TvIpcStatusCode::Success);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(200)) << "the graceful close waited first";
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_TRUE(done.waitFor(kCount));
  const auto statuses = done.statuses();
  // Checked for the exact number, because waitFor alone would not reveal a message completed
  // twice. Messages complete in order: the written ones at the front with Success, the stranded
  // ones at the back with StreamClosed.
  ASSERT_EQ(statuses.size(), static_cast<size_t>(kCount)) << "each message completes once";
  EXPECT_EQ(statuses.front(), TvIpcStatusCode::Success);
  EXPECT_EQ(statuses.back(), TvIpcStatusCode::StreamClosed);
  EXPECT_EQ(m_server->getLinkCount(), 0u);
  EXPECT_EQ(m_acceptor.inbox(0).ends(), 1u);
  EXPECT_TRUE(raw.closedByPeer());
}

TEST_F(IpcWireRaw, AWaitForSentMessagesThatRunsOutShutsTheLinkDown) {
  Raw raw = handshake();
  ASSERT_TRUE(m_acceptor.waitFor(1));
  auto stream = m_acceptor.stream(0);
  Completions done;
  constexpr int kCount = 40;
  auto keep = fillUntilQueued(stream, done, kCount);
  // The peer never reads, so the 100 ms run out. The call shuts the link down and returns 0, since
  // the messages that could not be written are completed as failed instead of staying outstanding.
  EXPECT_EQ(stream->waitForSentMsgCompletion(0, std::chrono::milliseconds(100)), 0u);
  ASSERT_TRUE(done.waitFor(kCount));
  EXPECT_EQ(done.statuses().size(), static_cast<size_t>(kCount));
  EXPECT_EQ(done.statuses().back(), TvIpcStatusCode::StreamClosed);
  ASSERT_TRUE(m_acceptor.inbox(0).waitForEnd());
  EXPECT_TRUE(eventually([&] { return m_server->getLinkCount() == 0; }));
}

TEST_F(IpcWireRaw, AStreamWaitingForThePeersAnswerToItsCloseAlwaysEnds) {
  struct Case {
    const char* what;
    bool peerStopsItsLink;  // otherwise it stays silent, the socket open
    std::chrono::milliseconds closeTimeout;
  };
  const Case cases[] = {
      // Far longer than the wait for the end: the peer's stop alone ends the stream.
      {"the peer stops its link instead of answering", true, std::chrono::minutes(1)},
      {"the peer never answers", false, std::chrono::milliseconds(300)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Set before the handshake creates this round's stream. The two rounds need opposite values:
    // long enough that only the peer's stop can end the first stream, short enough that the
    // timeout ends the second.
    TvIpclibStream::setCloseTimeoutForTesting(cases[i].closeTimeout);
    Raw raw = handshake();
    ASSERT_TRUE(m_acceptor.waitFor(i + 1));
    auto stream = m_acceptor.stream(i);
    ASSERT_EQ(stream->close(), TvIpcStatusCode::Success);
    const Bytes close = raw.read(36);
    ASSERT_EQ(close.size(), 36u);
    EXPECT_EQ(rd32(close, 0), 3u) << "Close";
    // A close reason in place of the CloseAck: the peer's whole link is stopping, so no answer to
    // the Close can follow.
    if (cases[i].peerStopsItsLink) {
      ASSERT_TRUE(raw.write(frame(0, 0, 0, 0, 0, "", /*trx=*/1)));
    }
    EXPECT_TRUE(m_acceptor.inbox(i).waitForEnd());
    EXPECT_EQ(stream->getState(), StreamStateClosed);
    EXPECT_TRUE(eventually([&] { return m_server->getLinkCount() == 0; }));
  }
}

TEST_F(IpcWireRaw, UninitDuringAHandshakeFailsTheLinkItMade) {
  // A listen callback that holds the handshake until uninit is under way.
  std::mutex mutex;
  // The callback below captures these locals by reference, so they must outlive the server's use
  // of it. Joining the uninit thread before the test returns takes care of that.
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> offered{false};
  auto server = makeLib();
  _GUID ep = testing::randomGuid();
  auto listener = server->listen(
      ep, flagsOf<TvIpclibListenerFlag>(0x20), [&](std::shared_ptr<TvIpclibStream> stream) {
        EXPECT_EQ(stream->accept({}, Inbox().callback()), TvIpcStatusCode::Success);
        // Set after accept() and before the wait, so the main thread knows that the stream has
        // been accepted while the handshake is still held inside the callback.
        offered = true;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return release; });
      });
  ASSERT_TRUE(listener.has_value());
  ASSERT_EQ((*listener)->accepting(), TvIpcStatusCode::Success);
  Raw raw = Raw::connectTo(endpointSocketPath(ep));
  ASSERT_TRUE(raw.write(clientBlock("held", 5)));
  ASSERT_TRUE(eventually([&] { return offered.load(); }));
  const auto start = std::chrono::steady_clock::now();
  std::thread stopping([&] { EXPECT_EQ(server->uninit(), TvIpcStatusCode::Success); });
  // The listener count dropping to 0 shows that uninit has got as far as stopping the listener.
  // Releasing the callback earlier could let the handshake finish first, and the test would then
  // cover an ordinary shutdown.
  ASSERT_TRUE(eventually([&] { return server->getListenerCount() == 0; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  stopping.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "the stopped listener failed the link it had made, without uninit's waits";
  // The connection closes; the reply may or may not have gone out first, but
  // nothing follows it: a link never used for frames writes no close reason.
  const size_t got = raw.read(100).size();
  EXPECT_TRUE(got == 0 || got == 40) << got;
}

// A server written by hand, for what a client does.
class IpcWireRawServer : public IpcSocketTest {
 public:
  void SetUp() override {
    IpcSocketTest::SetUp();
    const std::string path = socketPath();
    const std::string parent = path.substr(0, path.rfind('/'));
    // No library server runs here to create the socket's directory, so the fixture makes it before
    // bind, which does not create missing directories.
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // From here on a client's connect succeeds through the backlog even if the test never calls
    // accept.
    ASSERT_EQ(::listen(m_listenFd, 8), 0);
  }
  void TearDown() override {
    // The base class is torn down first, so the listening socket stays open while it cleans up.
    IpcSocketTest::TearDown();
    ::close(m_listenFd);
  }
  int m_listenFd = -1;
};

TEST_F(IpcWireRawServer, AServerThatNeverAnswersTimesTheConnectOut) {
  TvIpclibLinkConnectorUdsPosix::setHandshakeTimeoutForTesting(std::chrono::milliseconds(300));
  auto client = makeLib();
  Inbox inbox;
  const auto start = std::chrono::steady_clock::now();
  // The kernel completes the connection through the backlog, so the client gets as far as sending
  // its block and then waits for a reply. The 300 ms handshake timeout is what ends the call, and
  // the link must be gone afterwards.
  auto s = connect(client, "anyone", inbox);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), TvIpcStatusCode::TimedOut);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(eventually([&] { return client->getLinkCount() == 0; }));
}

TEST_F(IpcWireRawServer, AClientSendsItsBlockAndRefusesAPeersOpenOnItsOwnLink) {
  auto client = makeLib();
  Inbox inbox;
  // Starts as an error so that it has a value before the thread assigns it. The main thread reads
  // it only after the join, which makes the access free of a race.
  quelt::expected<std::shared_ptr<TvIpclibStream>, TvIpcStatusCode> result =
      quelt::unexpected(TvIpcStatusCode::Unexpected);
  // connect() does not return until the server block arrives, and this test is the one that writes
  // it, so the call needs its own thread.
  std::thread connecting([&] { result = connect(client, "q", inbox); });
  Raw raw(::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  const Bytes block = raw.read(42);
  ASSERT_EQ(block.size(), 42u) << "40 bytes, the name and its zero";
  EXPECT_EQ(rd32(block, 0), 0u);
  EXPECT_EQ(rd64(block, 4) >> 56, 0x4Cu);
  EXPECT_EQ(rd32(block, 12), 0x8021u) << "the stream's low six bits and OutgoingLink";
  const uint64_t clientStream = rd64(block, 16);
  EXPECT_EQ(clientStream >> 56, 0x53u);
  EXPECT_EQ(rd32(block, 24), 0x21u);
  EXPECT_EQ(rd32(block, 28), 1u);
  EXPECT_EQ(rd32(block, 32), 1u);
  EXPECT_EQ(rd32(block, 36), 2u) << "name length plus one";
  EXPECT_EQ(block[40], 'q');
  EXPECT_EQ(block[41], 0);
  ASSERT_TRUE(raw.write(serverBlock(0x00070000, 0x00090000)));
  connecting.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  auto stream = *result;
  EXPECT_EQ(stream->getPeerStreamId(), 0x5300000000000888ull);
  // 0x21 from the client joined with 0x00090000 from the server. The link's flags follow the same
  // rule with different values: 0x8021 and 0x00070000 give 0x00078021.
  EXPECT_EQ(stream->getFlags(), 0x00090021u) << "the server's high bits join the stream's";
  EXPECT_EQ(stream->getLink()->getFlags(), 0x00078021u);
  EXPECT_EQ(stream->getLink()->getPeerLinkId(), 0x4C00000000000777ull);
  EXPECT_EQ(stream->completeConnect(), TvIpcStatusCode::Success);

  // This link has no listener behind it: an Open from the peer is refused
  // with NotFound, and the link carries on.
  Bytes open;
  le32(open, 3);
  open.insert(open.end(), {'n', 'e', 'w'});
  ASSERT_TRUE(raw.write(
      frame(1, 0x00010000, 0, 0x53000000000000CCull, 0, std::string(open.begin(), open.end()))));
  const Bytes ack = raw.read(36);
  ASSERT_EQ(ack.size(), 36u);
  EXPECT_EQ(rd32(ack, 0), 2u);
  EXPECT_EQ(rd32(ack, 8), 10u) << "NotFound";
  EXPECT_EQ(rd64(ack, 24), 0x53000000000000CCull);
  // Sent after the refusal, so its delivery proves that the refused Open did not disturb the
  // stream that was already there.
  ASSERT_TRUE(raw.write(frame(6, 1, 0, 0x5300000000000888ull, clientStream, "ping")));
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.payloads(), std::vector<std::string>{"ping"});
}

TEST_F(IpcWireRawServer, AnOpenThePeerNeverAnswersTimesTheSharedConnectOut) {
  TvIpclibStream::setConnectTimeoutForTesting(std::chrono::milliseconds(200));
  auto client = makeLib();
  Inbox inbox;
  quelt::expected<std::shared_ptr<TvIpclibStream>, TvIpcStatusCode> first =
      quelt::unexpected(TvIpcStatusCode::Unexpected);
  std::thread connecting([&] { first = connect(client, "one", inbox); });
  Raw raw(::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  // 40 bytes of block, "one" and its zero. Reading exactly these leaves the later Open as the next
  // bytes on the socket.
  ASSERT_EQ(raw.read(44).size(), 44u);
  ASSERT_TRUE(raw.write(serverBlock(0, 0)));
  connecting.join();
  ASSERT_TRUE(first.has_value()) << first.error();

  const auto start = std::chrono::steady_clock::now();
  // Connects to the same endpoint, so the new stream goes over the existing link: the test accepts
  // no second connection and reads the Open from the first one. The server side stays silent and
  // the 200 ms connect timeout ends the call.
  auto second = client->connect(m_ep, PlatformString("second"),
                                flagsOf<TvIpclibStreamFlag>(0x00040021), inbox.callback());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), TvIpcStatusCode::TimedOut);
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(3));
  // What went out: one Open for the control stream, with the name's length,
  // the name, and the stream's high flag bits.
  Bytes open = raw.read(36 + 4 + 6);
  ASSERT_EQ(open.size(), 46u);
  EXPECT_EQ(rd32(open, 0), 1u);
  // Only the high half of 0x00040021 travels in the Open; the low 0x21 stays local, as in the
  // handshake.
  EXPECT_EQ(rd32(open, 4), 0x00040000u);
  EXPECT_EQ(rd32(open, 12), 0u);
  EXPECT_EQ(rd64(open, 16) >> 56, 0x53u);
  EXPECT_EQ(rd64(open, 24), 0u) << "to the control stream";
  // The payload size covers the length field as well: 4 + 6 = 10, while the name length that
  // follows it is 6.
  EXPECT_EQ(rd32(open, 32), 10u);
  EXPECT_EQ(rd32(open, 36), 6u);
  EXPECT_EQ(std::string(open.begin() + 40, open.end()), "second");
  EXPECT_EQ(client->getLinkCount(), 1u) << "the link itself stays";
}

}  // namespace
}  // namespace quelt::ipc
