/*
 * Drives client and server library objects against each other inside one process, over an endpoint
 * that the fixture supplies. The usual path is init, listen and accepting on one side and connect,
 * completeConnect, send and close on the other; the listen callback gives its verdict through
 * accept or reject. Data comes back through a receive callback, where a message of size 0 means
 * that the stream has ended. Callbacks can run apart from the test's thread, so the tests wait on
 * Acceptor, Inbox and Completions, or use eventually for link counts, before they check such
 * results.
 */
#include "ipc/ipclib/ipclib.h"

#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ipc/ipclib/ipclibLink.h"
#include "ipc/ipclib/ipclibTestSupport.h"
#include "ipc/ipclib/ipclibWire.h"
#include "task/taskExecutor.h"

namespace quelt::ipc {
namespace {

using testing::Acceptor;
using testing::Completions;
using testing::eventually;
using testing::Inbox;
using testing::IpcSocketTest;
using testing::sendText;

// Adds nothing to the shared fixture; it only gives these tests their own suite name.
class IpcLib : public IpcSocketTest {};

// Takes one object from Init to Started and back, twice. connect is refused in Init both before
// the first start and after the stop.
TEST_F(IpcLib, StateRulesOfTheLibraryObject) {
  auto lib = TvIpclib::makeTvIpclib();
  Inbox inbox;
  EXPECT_EQ(lib->uninit(), TvIpcStatusCode::Success) << "never initialised: nothing to stop";
  EXPECT_EQ(lib->getState(), TvIpclibState::Init);
  EXPECT_EQ(lib->listen(m_ep, flagsOf<TvIpclibListenerFlag>(0x20), nullptr).error(),
            TvIpcStatusCode::InvalidState);
  EXPECT_EQ(connect(lib, "s", inbox).error(), TvIpcStatusCode::InvalidState);
  EXPECT_EQ(lib->init(flagsOf<TvIpclibFlag>(2)), TvIpcStatusCode::Success);
  EXPECT_EQ(lib->init(flagsOf<TvIpclibFlag>(4)), TvIpcStatusCode::InvalidState);
  // The refused second init asked for 4. The flags must still read 2, so init has to check the
  // state before it stores anything.
  EXPECT_EQ(bitsOf(lib->getFlags()), 2u);
  EXPECT_EQ(lib->getState(), TvIpclibState::Started);
  EXPECT_EQ(lib->uninit(), TvIpcStatusCode::Success);
  EXPECT_EQ(lib->getState(), TvIpclibState::Init);
  EXPECT_EQ(connect(lib, "s", inbox).error(), TvIpcStatusCode::InvalidState);
  // A stopped object starts again with a new queue.
  EXPECT_EQ(lib->init(flagsOf<TvIpclibFlag>(2)), TvIpcStatusCode::Success);
  EXPECT_EQ(lib->uninit(), TvIpcStatusCode::Success);
}

// Nobody listens on the endpoint, so a case that slipped past the parameter checks would come back
// as NotFound instead of its own status. The last row uses this as the control for valid input.
TEST_F(IpcLib, FlagsAndNamesAreCheckedBeforeAnythingIsSent) {
  auto lib = makeLib();
  Inbox inbox;
  // Bits 0x1 and 0x2 pick the link mode and 0x20 the transport; a valid connect has one mode and
  // the transport, as in 0x21. A reserved bit is reported ahead of a missing mode: 0x28 has no
  // mode either, yet gives NotImplemented, where 0x20 alone gives InvalidParam.
  struct Case {
    uint32_t flags;
    std::string name;
    TvIpcStatusCode status;
  } cases[] = {
      {0x20, "s", TvIpcStatusCode::InvalidParam},    // no link mode
      {0x23, "s", TvIpcStatusCode::InvalidParam},    // both link modes
      {0x01, "s", TvIpcStatusCode::InvalidParam},    // no transport
      {0x24, "s", TvIpcStatusCode::NotImplemented},  // reserved link mode
      {0x25, "s", TvIpcStatusCode::NotImplemented},
      {0x28, "s", TvIpcStatusCode::NotImplemented},  // reserved transports
      {0x31, "s", TvIpcStatusCode::NotImplemented},
      {0x21, "", TvIpcStatusCode::InvalidParam},  // an empty name is never sent
      {0x21, std::string(4097, 'n'), TvIpcStatusCode::InvalidParam},
      {0x21, "s", TvIpcStatusCode::NotFound},  // valid, but nobody listens
  };
  for (const auto& c : cases) {
    auto r = connect(lib, c.name, inbox, c.flags);
    ASSERT_FALSE(r.has_value()) << std::hex << c.flags;
    // std::hex stays in force for the rest of the message, so the name size prints in hex too:
    // 4097 shows as 1001.
    EXPECT_EQ(r.error(), c.status) << std::hex << c.flags << " name size " << c.name.size();
  }
  EXPECT_EQ(lib->listen(m_ep, flagsOf<TvIpclibListenerFlag>(0), nullptr).error(),
            TvIpcStatusCode::InvalidParam);
  EXPECT_EQ(lib->listen(m_ep, flagsOf<TvIpclibListenerFlag>(0x28), nullptr).error(),
            TvIpcStatusCode::NotImplemented);
  // A refused connect must leave nothing behind, neither a link in the count nor an entry in the
  // inbox that all the cases share.
  EXPECT_EQ(lib->getLinkCount(), 0u);
  EXPECT_EQ(inbox.entries().size(), 0u);
}

TEST_F(IpcLib, TwoLinksExchangeMessagesAndLearnTheirPeers) {
  auto server = makeLib();
  Acceptor acceptor;
  auto listener = listenAccepting(server, acceptor.callback());
  auto client = makeLib();
  Inbox inA, inB;
  // 0x22 asks for a link of its own for each stream, so two connects from one client give two
  // links on each side.
  auto a = connect(client, "alpha", inA, 0x22);
  auto b = connect(client, "beta", inB, 0x22);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ((*a)->completeConnect(), TvIpcStatusCode::Success);
  EXPECT_EQ((*a)->completeConnect(), TvIpcStatusCode::InvalidState);
  EXPECT_EQ((*b)->completeConnect(), TvIpcStatusCode::Success);
  EXPECT_EQ(client->getLinkCount(), 2u) << "OwnLink makes a link per stream";
  ASSERT_EQ(acceptor.count(), 2u);
  EXPECT_EQ(server->getLinkCount(), 2u);

  auto sa = acceptor.stream(0);
  EXPECT_EQ(sa->getName(), "alpha");
  // Client and server run in this one process, so the peer's process and user are the test's own
  // on both sides.
  EXPECT_EQ(sa->getPeerProcessId(), static_cast<unsigned>(::getpid()));
  std::string me;
  ASSERT_EQ(lookupUserName(::geteuid(), me), TvIpcStatusCode::Success);
  EXPECT_EQ(sa->getClientProcessUsername(), me);
  EXPECT_EQ(sa->getPeerUserId(), static_cast<unsigned>(::geteuid()));
  // The accepting side must report exactly 5. For the connecting side below only the lowest bit is
  // required, and its other bits are left open.
  EXPECT_EQ(sa->getPeerInfoTrustFlags(), 5u);
  EXPECT_EQ((*a)->getPeerProcessId(), static_cast<unsigned>(::getpid()));
  EXPECT_EQ((*a)->getPeerUserId(), static_cast<unsigned>(::geteuid()));
  EXPECT_EQ((*a)->getPeerInfoTrustFlags() & 1u, 1u);
  // The ids must cross over: what one side calls its own id is the peer id of the other.
  EXPECT_EQ(sa->getPeerStreamId(), (*a)->getId());
  EXPECT_EQ((*a)->getPeerStreamId(), sa->getId());
  // The top byte tells the two kinds of id apart, 0x53 for streams and 0x4C for links. The shift
  // by 56 drops the lower seven bytes, whose values the test does not fix.
  EXPECT_EQ((*a)->getId() >> 56, 0x53u);
  auto link = sa->getLink();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->getId() >> 56, 0x4Cu);
  // The accepted link carries only 0x4000. The outgoing one keeps the flags of its connect and
  // adds 0x8000, so 0x22 becomes 0x8022.
  EXPECT_EQ(link->getFlags(), 0x4000u);
  EXPECT_EQ((*a)->getLink()->getFlags(), 0x8022u);
  EXPECT_EQ(link->getPeerLinkId(), (*a)->getLink()->getId());

  Completions done;
  // Sends refused at once never call their completion.
  const unsigned char byte = 'x';
  // An empty send has to be refused because receivers take size 0 as the end of the stream. The
  // last row claims far more bytes than the single one behind data, so the size must be checked
  // before the payload is read.
  struct Refused {
    TvIpclibMsgFlags flags;
    unsigned size;
    const unsigned char* data;
    bool callback;
    TvIpcStatusCode status;
  } refused[] = {
      {{}, 0, &byte, true, TvIpcStatusCode::InvalidParam},
      {{}, 1, nullptr, true, TvIpcStatusCode::InvalidParam},
      {TvIpclibMsgFlag::UserMessage, 1, &byte, true, TvIpcStatusCode::InvalidParam},
      {{}, 1, &byte, false, TvIpcStatusCode::InvalidParam},
      {{}, kMaxMsgPayloadSize + 1, &byte, true, TvIpcStatusCode::BufferTooSmall},
  };
  for (const auto& r : refused) {
    auto sent = (*a)->send(r.flags, r.size, r.data, r.callback ? done.callback() : nullptr);
    ASSERT_FALSE(sent.has_value()) << r.size;
    EXPECT_EQ(sent.error(), r.status) << r.size;
  }
  EXPECT_EQ((*a)->getOutstandingSends(), 0u);
  ASSERT_TRUE(sendText(*a, "hello", done));
  ASSERT_TRUE(sendText(acceptor.stream(1), "back", done));
  ASSERT_TRUE(acceptor.inbox(0).waitFor(1));
  ASSERT_TRUE(inB.waitFor(1));
  EXPECT_EQ(acceptor.inbox(0).payloads(), std::vector<std::string>{"hello"});
  EXPECT_EQ(inB.payloads(), std::vector<std::string>{"back"});
  // "hello" went out on alpha and "back" came in on beta, so the other two inboxes must be empty;
  // a mix-up between the streams would show here.
  EXPECT_TRUE(acceptor.inbox(1).payloads().empty());
  EXPECT_TRUE(inA.payloads().empty());
  ASSERT_TRUE(done.waitFor(2));
  // The refused sends were given the same done object, so finding exactly two statuses also proves
  // that none of them ran its completion.
  EXPECT_EQ(done.statuses(),
            (std::vector<TvIpcStatusCode>{TvIpcStatusCode::Success, TvIpcStatusCode::Success}));
  EXPECT_EQ((*a)->getSentUsefulMsgs(), 1u);
  // Useful bytes count the payload alone: five for "hello", without the message header.
  EXPECT_EQ((*a)->getSentUsefulBytes(), 5u);
  EXPECT_EQ(sa->getRecvUsefulBytes(), 5u);
  EXPECT_TRUE(eventually([&] { return (*a)->getOutstandingSends() == 0; }))
      << "counted down right after the completion";
}

TEST_F(IpcLib, SecondSharedConnectOpensItsStreamOnTheSameLink) {
  auto server = makeLib();
  Acceptor acceptor;
  auto listener = listenAccepting(server, acceptor.callback());
  auto client = makeLib();
  Inbox in1, in2;
  auto s1 = connect(client, "first", in1);
  ASSERT_TRUE(s1.has_value()) << s1.error();
  auto s2 = connect(client, "second", in2);
  ASSERT_TRUE(s2.has_value()) << s2.error();
  (*s1)->completeConnect();
  (*s2)->completeConnect();
  EXPECT_EQ(client->getLinkCount(), 1u) << "one socket";
  EXPECT_EQ(server->getLinkCount(), 1u);
  // Sharing means the same link object, so the pointers themselves are compared and not just the
  // flags or ids.
  EXPECT_EQ((*s1)->getLink(), (*s2)->getLink());
  ASSERT_TRUE(acceptor.waitFor(2));
  EXPECT_EQ(acceptor.stream(1)->getName(), "second");
  EXPECT_EQ(acceptor.stream(0)->getLink(), acceptor.stream(1)->getLink());
  EXPECT_EQ(acceptor.stream(1)->getPeerProcessId(), static_cast<unsigned>(::getpid()));

  Completions done;
  // The sends go in the opposite order to the connects, so handing out messages by arrival instead
  // of by stream would put the texts in the wrong inboxes.
  ASSERT_TRUE(sendText(*s2, "to second", done));
  ASSERT_TRUE(sendText(*s1, "to first", done));
  ASSERT_TRUE(sendText(acceptor.stream(1), "from second", done));
  ASSERT_TRUE(acceptor.inbox(1).waitFor(1));
  ASSERT_TRUE(acceptor.inbox(0).waitFor(1));
  ASSERT_TRUE(in2.waitFor(1));
  EXPECT_EQ(acceptor.inbox(1).payloads(), std::vector<std::string>{"to second"});
  EXPECT_EQ(acceptor.inbox(0).payloads(), std::vector<std::string>{"to first"});
  EXPECT_EQ(in2.payloads(), std::vector<std::string>{"from second"});

  // Closing one stream leaves the other and the link.
  EXPECT_EQ((*s1)->close(), TvIpcStatusCode::Success);
  // Both ends are awaited before the next send, so "still here" travels over a link on which one
  // stream has already finished closing.
  ASSERT_TRUE(in1.waitForEnd());
  ASSERT_TRUE(acceptor.inbox(0).waitForEnd());
  ASSERT_TRUE(sendText(*s2, "still here", done));
  ASSERT_TRUE(acceptor.inbox(1).waitFor(2));
  EXPECT_EQ(client->getLinkCount(), 1u);
  // Closing the last stream of an outgoing link ends the link on both sides.
  EXPECT_EQ((*s2)->close(), TvIpcStatusCode::Success);
  EXPECT_TRUE(eventually([&] { return client->getLinkCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return server->getLinkCount() == 0; }));
  EXPECT_EQ(in2.ends(), 1u);
  EXPECT_EQ(acceptor.inbox(1).ends(), 1u);
}

TEST_F(IpcLib, ListenCallbackVerdictReachesTheClient) {
  auto server = makeLib();
  std::atomic<int> offered{0};
  // Decides by the name of the stream, which is known before any verdict is given. The EXPECT
  // lines run inside the callback, so a failure there is reported even if the client sees the
  // expected status.
  Acceptor acceptor([&](const std::shared_ptr<TvIpclibStream>& stream, const Inbox& inbox) {
    ++offered;
    if (stream->getName() == "refused") {
      EXPECT_EQ(stream->reject(TvIpcStatusCode::AccessDenied), TvIpcStatusCode::Success);
      // The first verdict is final; a second one finds the stream no longer waiting for a
      // decision.
      EXPECT_EQ(stream->reject(TvIpcStatusCode::AccessDenied), TvIpcStatusCode::InvalidState);
    } else if (stream->getName() == "undecided") {
      // neither accepts nor rejects
    } else {
      EXPECT_EQ(stream->accept({}, inbox.callback()), TvIpcStatusCode::Success);
    }
  });
  auto listener = listenAccepting(server, acceptor.callback());
  auto client = makeLib();
  Inbox inbox;
  // First streams of new links: the verdict travels in the handshake reply.
  auto refused = connect(client, "refused", inbox);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TvIpcStatusCode::AccessDenied);
  auto undecided = connect(client, "undecided", inbox);
  ASSERT_FALSE(undecided.has_value());
  // Returning from the callback without a verdict counts as a refusal. The client gets Unexpected
  // for it instead of a stream that stays half open.
  EXPECT_EQ(undecided.error(), TvIpcStatusCode::Unexpected);
  EXPECT_TRUE(eventually([&] { return client->getLinkCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return server->getLinkCount() == 0; }));
  // Further streams on a shared link: the verdict travels in an OpenAck.
  auto ok = connect(client, "ok", inbox);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto again = connect(client, "refused", inbox);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), TvIpcStatusCode::AccessDenied);
  // Refusing a further stream must not take the shared link down, since "ok" still runs over it.
  EXPECT_EQ(client->getLinkCount(), 1u);
  // Each connect reached the callback once, in the order refused, undecided, ok, refused. That
  // gives "ok" index 2, which is the inbox read below.
  EXPECT_EQ(offered.load(), 4);
  (*ok)->completeConnect();
  Completions done;
  ASSERT_TRUE(sendText(*ok, "alive", done));
  ASSERT_TRUE(acceptor.waitFor(4));
  ASSERT_TRUE(acceptor.inbox(2).waitFor(1));
  EXPECT_EQ(acceptor.inbox(2).payloads(), std::vector<std::string>{"alive"});
}

TEST_F(IpcLib, NoListenerOrAListenerNotYetAcceptingRefusesAtOnce) {
  auto client = makeLib();
  Inbox inbox;
  const auto start = std::chrono::steady_clock::now();
  auto none = connect(client, "s", inbox);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), TvIpcStatusCode::NotFound);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
      << "no waiting when there is no socket";
  EXPECT_EQ(client->getLinkCount(), 0u);

  auto server = makeLib();
  Acceptor acceptor;
  // Calls listen directly and leaves out accepting, so the socket exists while streams are still
  // being turned away.
  auto listener = server->listen(m_ep, flagsOf<TvIpclibListenerFlag>(0x20), acceptor.callback());
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ((*listener)->getState(), ListenerStateListening);
  auto early = connect(client, "s", inbox);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), TvIpcStatusCode::InvalidState);
  // The early connect was refused before the listen callback was asked, so the acceptor knows
  // nothing of it.
  EXPECT_EQ(acceptor.count(), 0u);
  EXPECT_EQ((*listener)->accepting(), TvIpcStatusCode::Success);
  EXPECT_EQ((*listener)->accepting(), TvIpcStatusCode::InvalidState);
  auto late = connect(client, "s", inbox);
  EXPECT_TRUE(late.has_value());
}

TEST_F(IpcLib, ListenerStatesAndASecondListenerOnOneEndpoint) {
  auto server = makeLib();
  auto first = server->listen(m_ep, flagsOf<TvIpclibListenerFlag>(0x20), nullptr);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(server->listen(m_ep, flagsOf<TvIpclibListenerFlag>(0x20), nullptr).error(),
            TvIpcStatusCode::AlreadyExists);
  // The failed second listen must not stay registered; the one counted is first.
  EXPECT_EQ(server->getListenerCount(), 1u);
  EXPECT_EQ((*first)->close(), TvIpcStatusCode::Success);
  EXPECT_EQ((*first)->getState(), ListenerStateClosed);
  // Closing a listener twice is an error, unlike closing a stream twice, which gives Success.
  EXPECT_EQ((*first)->close(), TvIpcStatusCode::InvalidState);
  EXPECT_EQ((*first)->accepting(), TvIpcStatusCode::InvalidState);
  EXPECT_EQ(server->getListenerCount(), 0u);
  // The test still holds the first listener, so this works only if close itself freed the
  // endpoint.
  auto second = server->listen(m_ep, flagsOf<TvIpclibListenerFlag>(0x20), nullptr);
  EXPECT_TRUE(second.has_value());

  // A folder the listener cannot trust fails the start and leaves no listener.
  _GUID other = testing::randomGuid();
  // folder holds the whole socket path, and cutting it at the last slash gives the directory, as
  // /a/b gives /a. That directory is made here before the listener gets to it, and listen then
  // ends in Unexpected.
  const std::string folder = endpointSocketPath(other);
  const std::string parent = folder.substr(0, folder.rfind('/'));
  ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
  auto refused = server->listen(other, flagsOf<TvIpclibListenerFlag>(0x20), nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TvIpcStatusCode::Unexpected);
  // The one listener left is second, which is still open on the other endpoint.
  EXPECT_EQ(server->getListenerCount(), 1u);
}

TEST_F(IpcLib, EachSideSeesTheEndOnceWhenOneCloses) {
  Acceptor acceptor;
  auto pair = connectPair(acceptor, "s");
  ASSERT_NE(pair.stream, nullptr);
  // These names refer to the members of pair and are not copies, so they are valid only while pair
  // exists.
  auto& [server, client, listener, inbox, s] = pair;
  ASSERT_TRUE(acceptor.waitFor(1));
  // The accepting side closes first here, so the client has to learn of the end from its peer. It
  // was the only stream, so both links must go with it.
  EXPECT_EQ(acceptor.stream(0)->close(), TvIpcStatusCode::Success);
  ASSERT_TRUE(inbox.waitForEnd());
  ASSERT_TRUE(acceptor.inbox(0).waitForEnd());
  EXPECT_TRUE(eventually([&] { return client->getLinkCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return server->getLinkCount() == 0; }));
  EXPECT_EQ(inbox.ends(), 1u);
  EXPECT_EQ(acceptor.inbox(0).ends(), 1u);
  EXPECT_EQ(s->getState(), StreamStateClosed);
  EXPECT_EQ(acceptor.stream(0)->getState(), StreamStateClosed);
  EXPECT_EQ(s->close(), TvIpcStatusCode::Success) << "closing a closed stream";
  Completions done;
  auto refused = sendText(s, "late", done);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TvIpcStatusCode::InvalidState);
  // The send was refused at once, so no completion is due later and a timeout of zero is enough to
  // look.
  EXPECT_FALSE(done.waitFor(1, std::chrono::milliseconds(0)));
}

TEST_F(IpcLib, BothSidesClosingAtOnceEachSeeTheEndOnce) {
  auto server = makeLib();
  Acceptor acceptor;
  auto listener = listenAccepting(server, acceptor.callback());
  auto client = makeLib();
  // One acceptor serves all rounds, so its streams pile up: the round with index 2 waits for three
  // streams and then takes stream 2.
  for (int round = 0; round < 5; ++round) {
    Inbox inbox;
    auto s = connect(client, "s", inbox);
    ASSERT_TRUE(s.has_value()) << s.error();
    (*s)->completeConnect();
    ASSERT_TRUE(acceptor.waitFor(round + 1));
    auto peer = acceptor.stream(round);
    // Races the server's close against the client's with no fixed order. Each call must return
    // Success whether or not the peer's close has come in first.
    std::thread other([&] { EXPECT_EQ(peer->close(), TvIpcStatusCode::Success); });
    EXPECT_EQ((*s)->close(), TvIpcStatusCode::Success);
    other.join();
    ASSERT_TRUE(inbox.waitForEnd());
    ASSERT_TRUE(acceptor.inbox(round).waitForEnd());
    // Waiting here keeps the old link out of the way of the next round's connect, and out of its
    // count.
    EXPECT_TRUE(eventually([&] { return client->getLinkCount() == 0; }));
    EXPECT_EQ(inbox.ends(), 1u);
    EXPECT_EQ(acceptor.inbox(round).ends(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return server->getLinkCount() == 0; }));
}

TEST_F(IpcLib, APeerMayStillAnswerAStreamThatIsClosing) {
  // The server answers the end of its stream with a last message, then closes.
  std::atomic<int> lastWord{-1};
  Acceptor acceptor([&](const std::shared_ptr<TvIpclibStream>& stream, const Inbox&) {
    EXPECT_EQ(stream->accept({},
                             [&](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> msg) {
                               if (msg->getSize() != 0)
                                 return;
                               auto s = msg->getStream();
                               Completions ignore;
                               lastWord = sendText(s, "goodbye", ignore).has_value() ? 1 : 0;
                               // The order matters: "goodbye" must be sent before this close,
                               // because the server's own close ends its right to send, as the
                               // next line checks.
                               EXPECT_EQ(s->close(), TvIpcStatusCode::Success);
                               EXPECT_FALSE(sendText(s, "too late", ignore).has_value());
                             }),
              TvIpcStatusCode::Success);
  });
  auto pair = connectPair(acceptor, "s");
  ASSERT_NE(pair.stream, nullptr);
  ASSERT_TRUE(acceptor.waitFor(1));
  EXPECT_EQ(pair.stream->close(), TvIpcStatusCode::Success);
  ASSERT_TRUE(pair.inbox.waitForEnd());
  EXPECT_EQ(lastWord.load(), 1) << "send works while the peer's close is unanswered";
  // What the closing side still takes: the answer, then the end.
  const auto entries = pair.inbox.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].payload, "goodbye");
  EXPECT_TRUE(entries[1].end);
}

TEST_F(IpcLib, AReceiveCallbackThatDoesNotCloseStillEndsItsStream) {
  Acceptor acceptor([](const std::shared_ptr<TvIpclibStream>& stream, const Inbox&) {
    // This callback is told not to close on the end, so the closed state checked below cannot come
    // from the test's own code.
    Inbox lazy(/*closeOnEnd=*/false);
    EXPECT_EQ(stream->accept({}, lazy.callback()), TvIpcStatusCode::Success);
  });
  auto pair = connectPair(acceptor, "s");
  ASSERT_NE(pair.stream, nullptr);
  auto& [server, client, listener, inbox, s] = pair;
  ASSERT_TRUE(acceptor.waitFor(1));
  EXPECT_EQ(s->close(), TvIpcStatusCode::Success);
  // The server never calls close: the library closes for it, answers the
  // peer, and both links go.
  ASSERT_TRUE(inbox.waitForEnd());
  EXPECT_TRUE(eventually([&] { return acceptor.stream(0)->getState() == StreamStateClosed; }));
  EXPECT_TRUE(eventually([&] { return server->getLinkCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return client->getLinkCount() == 0; }));
}

TEST_F(IpcLib, ThreeLargeMessagesArriveWholeAndInOrder) {
  Acceptor acceptor;
  auto pair = connectPair(acceptor, "bulk");
  ASSERT_NE(pair.stream, nullptr);
  auto& [server, client, listener, inbox, s] = pair;
  std::vector<std::string> sent;
  Completions done;
  for (int i = 0; i < 3; ++i) {
    // The pattern depends on both position and message: message 0 starts 0, 7, 14 and message 1
    // starts 13, 20, 27. Swapped messages therefore differ from the first byte on, as do pieces
    // that are lost or out of place, unless they are shifted by a multiple of 256. It also holds
    // zero bytes, so nothing may treat the payload as a C string.
    std::string m(40000, '\0');
    for (size_t k = 0; k < m.size(); ++k)
      m[k] = static_cast<char>((k * 7 + i * 13) & 0xFF);
    sent.push_back(m);
    ASSERT_TRUE(sendText(s, m, done));
  }
  ASSERT_TRUE(done.waitFor(3));
  EXPECT_EQ(done.statuses(), std::vector<TvIpcStatusCode>(3, TvIpcStatusCode::Success));
  ASSERT_TRUE(acceptor.waitFor(1));
  ASSERT_TRUE(acceptor.inbox(0).waitFor(3));
  EXPECT_EQ(acceptor.inbox(0).payloads(), sent);
  EXPECT_EQ(acceptor.stream(0)->getRecvUsefulBytes(), 120000u);
  // The full count adds a 36-byte header for each message: 120000 + 108 = 120108. One header per
  // message also means that a large payload is not split into several messages.
  EXPECT_EQ(acceptor.stream(0)->getRecvBytes(), 120000u + 3 * 36);
}

TEST_F(IpcLib, ManySmallMessagesKeepTheirOrderBothWays) {
  // The server echoes every message on the stream it came from.
  Acceptor acceptor([](const std::shared_ptr<TvIpclibStream>& stream, const Inbox&) {
    EXPECT_EQ(stream->accept({},
                             [](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> msg) {
                               // An empty message is the end of the stream and not text to echo.
                               // Sending it back would be refused for its size, so the answer is a
                               // close.
                               if (msg->getSize() == 0) {
                                 (void)msg->getStream()->close();
                                 return;
                               }
                               Completions ignore;
                               (void)sendText(
                                   msg->getStream(),
                                   std::string(reinterpret_cast<const char*>(msg->getBuffer()),
                                               msg->getSize()),
                                   ignore);
                             }),
              TvIpcStatusCode::Success);
  });
  auto pair = connectPair(acceptor, "echo");
  ASSERT_NE(pair.stream, nullptr);
  auto& [server, client, listener, inbox, s] = pair;
  constexpr int kCount = 3000;
  Completions done;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    // The number makes each text unique, so comparing the echoes with sent shows a loss, a repeat
    // or a swap on either leg of the trip.
    sent.push_back("m" + std::to_string(i));
    ASSERT_TRUE(sendText(s, sent.back(), done));
  }
  ASSERT_TRUE(inbox.waitFor(kCount));
  EXPECT_EQ(inbox.payloads(), sent);
  ASSERT_TRUE(done.waitFor(kCount));
  // The number of outstanding sends drops just after a completion has run, so reading it straight
  // away could still give 1. This waits up to a second for it to reach 0 and returns what is left.
  EXPECT_EQ(s->waitForSentMsgCompletion(0, std::chrono::milliseconds(1000)), 0u);
}

TEST_F(IpcLib, MessagesBeforeCompleteConnectAreDeliveredAfterIt) {
  auto server = makeLib();
  // The server greets, and for "bye" also closes at once.
  Acceptor acceptor([](const std::shared_ptr<TvIpclibStream>& stream, const Inbox& inbox) {
    EXPECT_EQ(stream->accept({}, inbox.callback()), TvIpcStatusCode::Success);
    Completions ignore;
    EXPECT_TRUE(sendText(stream, "one", ignore));
    EXPECT_TRUE(sendText(stream, "two", ignore));
    if (stream->getName() == "bye") {
      EXPECT_EQ(stream->close(), TvIpcStatusCode::Success);
    }
  });
  auto listener = listenAccepting(server, acceptor.callback());
  auto client = makeLib();
  for (const char* name : {"stay", "bye"}) {
    Inbox inbox;
    // 0x22 gives each name its own link, so the received bytes below belong to that stream's link
    // alone and the end of "bye" does not touch "stay".
    auto s = connect(client, name, inbox, 0x22);
    ASSERT_TRUE(s.has_value()) << s.error();
    // Let the greeting (and the close) arrive before delivery starts.
    auto link = (*s)->getLink();
    // Each greeting is a 36-byte header plus three characters, so two make 78 bytes. The close is
    // a bare header, which brings "bye" to 114.
    const uint64_t expected = 2 * (36 + 3) + (std::string(name) == "bye" ? 36 : 0);
    ASSERT_TRUE(eventually([&] { return link->getRecvBytes() >= expected; }));
    // The bytes have arrived on the link, yet nothing may reach the receive callback before
    // completeConnect. After it the held messages come out in order, followed by the end if there
    // is one.
    EXPECT_TRUE(inbox.entries().empty());
    EXPECT_EQ((*s)->completeConnect(), TvIpcStatusCode::Success) << name;
    ASSERT_TRUE(inbox.waitFor(2));
    EXPECT_EQ(inbox.payloads(), (std::vector<std::string>{"one", "two"})) << name;
    if (std::string(name) == "bye") {
      ASSERT_TRUE(inbox.waitForEnd());
      EXPECT_EQ(inbox.ends(), 1u);
    }
  }
  // The link that remains belongs to "stay". Its stream handle went out of scope without a close,
  // so dropping the handle does not end the stream.
  EXPECT_TRUE(eventually([&] { return client->getLinkCount() == 1; })) << "bye's link ended";
}

TEST_F(IpcLib, LosingThePeerEndsItsStreamsAndRefusesSends) {
  Acceptor acceptor;
  auto pair = connectPair(acceptor, "s");
  ASSERT_NE(pair.stream, nullptr);
  auto& [server, client, listener, inbox, s] = pair;
  ASSERT_TRUE(acceptor.waitFor(1));
  const auto start = std::chrono::steady_clock::now();
  // uninit has to finish its work before it returns: the server's counts below are read at once,
  // while the client's count needs eventually because it hears of the loss from its peer.
  EXPECT_EQ(server->uninit(), TvIpcStatusCode::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "a peer that answers lets uninit end without its waits";
  EXPECT_EQ(server->getListenerCount(), 0u);
  EXPECT_EQ(server->getLinkCount(), 0u);
  ASSERT_TRUE(inbox.waitForEnd());
  EXPECT_TRUE(eventually([&] { return client->getLinkCount() == 0; }));
  Completions done;
  EXPECT_FALSE(sendText(s, "nobody", done).has_value());
  // The endpoint can be served again by the same object.
  EXPECT_EQ(server->init(flagsOf<TvIpclibFlag>(2)), TvIpcStatusCode::Success);
  Acceptor again;
  // The old listener is still held through pair, so it is uninit, and not the release of the
  // handle, that must have freed the endpoint.
  auto relisten = listenAccepting(server, again.callback());
  Inbox inbox2;
  auto s2 = connect(client, "s", inbox2);
  EXPECT_TRUE(s2.has_value());
}

TEST_F(IpcLib, SharedConnectsFromManyThreadsShareOneLink) {
  auto server = makeLib();
  Acceptor acceptor;
  auto listener = listenAccepting(server, acceptor.callback());
  auto client = makeLib();
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  Inbox inbox;
  // Guards streams, which the threads fill together. The counter ok is atomic and is raised before
  // the lock is taken.
  std::mutex mutex;
  std::vector<std::shared_ptr<TvIpclibStream>> streams;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto s = connect(client, "t" + std::to_string(i), inbox);
      if (s) {
        ++ok;
        std::lock_guard<std::mutex> lock(mutex);
        streams.push_back(*s);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_TRUE(acceptor.waitFor(kThreads));
  // Concurrent first connects may each make a link; later ones share.
  EXPECT_GE(client->getLinkCount(), 1u);
  auto extra = connect(client, "later", inbox);
  ASSERT_TRUE(extra.has_value());
  // Six threads can have made at most six links. If they made that many, the later stream must
  // have joined one of them, or the count would now be seven.
  EXPECT_LE(client->getLinkCount(), static_cast<size_t>(kThreads));
}

TEST_F(IpcLib, ManyStreamsOpenTalkAndCloseFromBothSidesAtOnce) {
  // The server echoes, and itself closes every third stream after its first
  // message; clients close the others. Each stream ends exactly once on
  // each side, whoever closed it, and everything goes away.
  auto server = makeLib();
  std::atomic<int> serverEnds{0};
  Acceptor acceptor([&](const std::shared_ptr<TvIpclibStream>& stream, const Inbox&) {
    // Names end in id % 3, so the server closes ids 0, 3, 6 and so on, 8 of the 24 streams; the
    // clients close the other 16.
    const bool closesFirst = stream->getName().back() == '0';
    // The receive callback can run after this lambda has returned, so closesFirst, a local of this
    // lambda, is captured by value; a reference to it would dangle. The other captures refer to
    // variables of the test itself.
    EXPECT_EQ(stream->accept({},
                             [&, closesFirst](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> msg) {
                               auto s = msg->getStream();
                               if (msg->getSize() == 0) {
                                 // The side that closes first is also told of the end, so this
                                 // counts streams the server closed itself. For those the close
                                 // that follows is a second one, which is allowed.
                                 ++serverEnds;
                                 (void)s->close();
                                 return;
                               }
                               Completions ignore;
                               (void)sendText(
                                   s,
                                   std::string(reinterpret_cast<const char*>(msg->getBuffer()),
                                               msg->getSize()),
                                   ignore);
                               if (closesFirst)
                                 (void)s->close();
                             }),
              TvIpcStatusCode::Success);
  });
  auto listener = listenAccepting(server, acceptor.callback());
  auto client = makeLib();
  constexpr int kThreads = 4;
  constexpr int kStreamsPerThread = 6;
  std::vector<std::thread> threads;
  // Sized up front and never grown while the threads run, so each thread can use its own elements
  // by index without a lock and without their being moved.
  std::vector<Inbox> inboxes(kThreads * kStreamsPerThread);
  std::atomic<int> connected{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kStreamsPerThread; ++k) {
        // Ids run from 0 to 23. Thread 1 with k = 1 gets id 7, which is named stream1, connects
        // with 0x21 because it is odd, and is closed by the client.
        const int id = t * kStreamsPerThread + k;
        auto s =
            connect(client, "stream" + std::to_string(id % 3), inboxes[id], id % 2 ? 0x21 : 0x22);
        if (!s)
          continue;
        ++connected;
        (void)(*s)->completeConnect();
        Completions ignore;
        (void)sendText(*s, "hello " + std::to_string(id), ignore);
        // Ids divisible by 3 are left for the server to close. The others wait for their echo
        // first, so the server has already handled the message when the close comes.
        if (id % 3 != 0) {
          (void)inboxes[id].waitFor(1);
          (void)(*s)->close();
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  // A thread skips a connect that fails and carries on, so this count is where such a failure
  // becomes visible.
  EXPECT_EQ(connected.load(), kThreads * kStreamsPerThread);
  for (auto& inbox : inboxes) {
    EXPECT_TRUE(inbox.waitForEnd());
    EXPECT_EQ(inbox.ends(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return serverEnds.load() == kThreads * kStreamsPerThread; }));
  EXPECT_TRUE(eventually([&] { return client->getLinkCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return server->getLinkCount() == 0; }));
}

TEST_F(IpcLib, AStoppedClientStartsAgainWithAFreshSharedLink) {
  Acceptor acceptor;
  auto pair = connectPair(acceptor, "before");
  ASSERT_NE(pair.stream, nullptr);
  // Holding the old link keeps its object alive, so a new link cannot be given the same address.
  // The pointer comparison below depends on that.
  auto oldLink = pair.stream->getLink();
  EXPECT_EQ(pair.client->uninit(), TvIpcStatusCode::Success);
  // The link is already closed when uninit returns, so its state is read without waiting.
  EXPECT_EQ(oldLink->getState(), LinkStateClosed);
  ASSERT_EQ(pair.client->init(flagsOf<TvIpclibFlag>(2)), TvIpcStatusCode::Success);
  Inbox inbox;
  auto again = connect(pair.client, "after", inbox);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE((*again)->getLink(), oldLink) << "no stale shared link survives uninit";
  EXPECT_EQ(pair.client->getLinkCount(), 1u);
}

TEST_F(IpcLib, AListenerLetGoWhileOpenIsClosed) {
  auto executor = quelt::task::CreateGrandCentralDispatchExecutor(
      dispatch_queue_create(nullptr, DISPATCH_QUEUE_CONCURRENT));
  // Uses a listener on its own, with no library object that could close it in uninit, so only
  // letting go of it can end the listening.
  auto listener = TvIpclibListener::make(m_ep, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(listener->start(flagsOf<TvIpclibListenerFlag>(0x20), executor),
            TvIpcStatusCode::Success);
  ASSERT_EQ(listener->accepting(), TvIpcStatusCode::Success);
  listener.reset();  // open: closed on the way out, not left listening
  auto client = makeLib();
  Inbox inbox;
  auto s = connect(client, "anyone", inbox);
  ASSERT_FALSE(s.has_value());
  // The endpoint had a listener that went away, and that reads as AccessDenied here; an endpoint
  // where nobody has listened gives NotFound.
  EXPECT_EQ(s.error(), TvIpcStatusCode::AccessDenied) << "the socket no longer listens";
}

// Keeps the text of the log and counts nothing: each message becomes one line of logger name,
// space and text. The lock covers writing and reading, as messages may come from threads other
// than the test's, and text returns a copy that later messages cannot change.
class CountingSink : public quelt::log::Sink {
 public:
  void Log(const quelt::log::Message& m) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text += std::string(m.loggerName) + " " + std::string(m.NarrowText()) + "\n";
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }

 private:
  std::mutex m_mutex;
  std::string m_text;
};

TEST_F(IpcLib, EverythingCanBeTracedAndUninitTakesItsSinkAway) {
  auto sink = std::make_shared<CountingSink>();
  // Made directly, because this server needs its own sink and the Trace level.
  auto server = TvIpclib::makeTvIpclib(sink, quelt::log::Level::Trace);
  ASSERT_EQ(server->init(flagsOf<TvIpclibFlag>(2)), TvIpcStatusCode::Success);
  m_libs.push_back(server);
  Acceptor acceptor;
  auto listener = listenAccepting(server, acceptor.callback());
  auto client = makeLib();
  Inbox inbox;
  auto s = connect(client, "traced", inbox);
  ASSERT_TRUE(s.has_value());
  (*s)->completeConnect();
  // A second stream on the shared link sends the open of a further stream through the tracing code
  // too, not just the handshake of a new link.
  auto second = connect(client, "again", inbox);
  ASSERT_TRUE(second.has_value());
  Completions done;
  ASSERT_TRUE(sendText(*s, "x", done));
  ASSERT_TRUE(acceptor.waitFor(2));
  ASSERT_TRUE(acceptor.inbox(0).waitFor(1));
  EXPECT_EQ((*s)->close(), TvIpcStatusCode::Success);
  ASSERT_TRUE(inbox.waitForEnd());
  EXPECT_EQ(server->uninit(), TvIpcStatusCode::Success);
  const std::string text = sink->text();
  const std::string ep = fmt::format("{}", GuidTrace{m_ep});
  // Each entry is only a part of a trace line, because full ids are not known in advance: 0x4c and
  // 0x53 are just the top bytes of a link id and a stream id. The search does not check the order
  // of the lines.
  for (const std::string& line : std::vector<std::string>{
           "ipc::lib > state: Init",
           "ipc::lib < state: Started, status: Success",
           "ipc::lib > state: Started, ep: " + ep,
           "ipc::listener - ep: " + ep + ", receive peer linkID: 0x4c",
           "ipc::lib - ep: " + ep + ", clientPid: " + std::to_string(::getpid()),
           "ipc::stream > state: Init, streamId: 0x53",
           "ipc::msg > state: Connected, streamId: 0x53",
           "ipc::lib - Closing listeners",
           "ipc::lib < state: Init, status: Success",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Building a message by hand serves as a probe after the stop: if the sink were still attached,
  // any trace of it would make the text longer.
  const size_t before = sink->text().size();
  (void)TvIpclibMsg::makeReceived(StreamMsg, 0, TvIpcStatusCode::Success, 1, 2, 0);
  EXPECT_EQ(sink->text().size(), before) << "the server's sink left with its uninit";
  // uninit took the sink away, but the level is set back here by hand so that Trace does not stay
  // on for later tests.
  TvIpcTrace::get()->setLevel(quelt::log::Level::Info);
}

}  // namespace
}  // namespace quelt::ipc
