#include "dbus1/transport/auth.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth_cookie.h"
#include "dbus1/wire/fd.h"
#include "err_checks.h"
#include "socket_io.h"

namespace dbus1 {
namespace {

// Our end of a socket pair, as a transport that authentication can use.
class pairTransport : public transport {
 public:
  pairTransport(int fd, bool fds) : fd_(fd), fds_(fds) {}
  Err Close() override { return socketShutdown(fd_.get()); }
  void EnableUnixFDs() override { enabled = true; }
  Err Read(uint8_t* buf, size_t n, size_t& got) override { return socketRead(fd_.get(), buf, n, got); }
  std::pair<Message, Err> ReadMessage() override { return {Message(), Err::plain("unused")}; }
  Err SendMessage(Message&) override { return Err::plain("unused"); }
  Err SendNullByte() override {
    size_t w;
    uint8_t z = 0;
    return socketWrite(fd_.get(), &z, 1, w);
  }
  bool SupportsUnixFDs() override { return fds_; }
  Err Write(const uint8_t* buf, size_t n, size_t& written) override { return socketWrite(fd_.get(), buf, n, written); }

  bool enabled = false;

 private:
  UniqueFD fd_;
  bool fds_;
};

// A server that answers the client's lines from a script: after the i-th client line it
// sends replies[i] as it stands (line ends included; it may hold several lines). When the script runs out it hangs up.
// It records every line the client sent, without the CR LF.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {}

  // Runs one authentication with `methods` (null: defaults) and returns its error.
  Err run(const AuthList* methods, bool fds = true, authResult* out = nullptr) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // A script that does not fit the client ends in a read timeout, not a hang.
    timeval tv{5, 0};
    for (int fd : sv) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    UniqueFD server(sv[1]);
    pairTransport client(sv[0], fds);
    std::thread t([&] { serve(server); });
    authResult r;
    Err e = authenticate(client, methods, r);
    (void)client.Close();  // teardown: a failed close does not concern the test
    t.join();
    enabled = client.enabled;
    if (out) *out = r;
    return e;
  }

  std::vector<std::string> lines;
  bool nullByte = false;
  bool enabled = false;

 private:
  void serve(UniqueFD& fd) {
    uint8_t b = 1;
    size_t got = 0;
    if (socketRead(fd.get(), &b, 1, got) || b != 0) return;
    nullByte = true;
    std::string buf;
    size_t next = 0;
    for (;;) {
      size_t crlf;
      while ((crlf = buf.find("\r\n")) == std::string::npos) {
        char chunk[256];
        if (socketRead(fd.get(), reinterpret_cast<uint8_t*>(chunk), sizeof(chunk), got)) return;
        buf.append(chunk, got);
      }
      lines.push_back(buf.substr(0, crlf));
      buf.erase(0, crlf + 2);
      if (next >= replies_.size()) {
        (void)socketShutdown(fd.get());  // the client may have gone already
        continue;  // keep recording what the client still sends
      }
      const std::string& reply = replies_[next++];
      size_t w;
      // A client that hung up reads no more: the script just ends.
      (void)socketWrite(fd.get(), reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), w);
    }
  }

  std::vector<std::string> replies_;
};

// A mechanism that follows a script and records the challenges it saw.
class FakeMech : public Auth {
 public:
  FakeMech(std::string name, AuthStatus first) : name_(std::move(name)), first_(first) {}
  std::tuple<std::string, std::string, AuthStatus> FirstData() override { return {name_, "6869", first_}; }
  std::pair<std::string, AuthStatus> HandleData(const std::string& data) override {
    seen.push_back(data);
    if (answers.empty()) return {"", AuthError};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<std::pair<std::string, AuthStatus>> answers;
  std::vector<std::string> seen;

 private:
  std::string name_;
  AuthStatus first_;
};

// The identity EXTERNAL sends by default: the effective user, as libdbus and sd-bus send it.
std::string uidHex() { return hexEncode(std::to_string(::geteuid())); }

TEST(Auth, ExternalWithDescriptorPassing) {
  ScriptedServer s({"REJECTED EXTERNAL\r\n", "OK 0123456789abcdef\r\n", "AGREE_UNIX_FD\r\n"});
  authResult r;
  ASSERT_FALSE(s.run(nullptr, true, &r));
  EXPECT_TRUE(s.nullByte);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"AUTH", "AUTH EXTERNAL " + uidHex(), "NEGOTIATE_UNIX_FD", "BEGIN"}));
  EXPECT_EQ(r.uuid, "0123456789abcdef");
  EXPECT_TRUE(r.unixFD);
  EXPECT_TRUE(s.enabled);
}

TEST(Auth, DescriptorNegotiation) {
  {  // refused: passing stays off, BEGIN still goes out
    ScriptedServer s({"REJECTED EXTERNAL\r\n", "OK g\r\n", "ERROR\r\n"});
    authResult r;
    ASSERT_FALSE(s.run(nullptr, true, &r));
    EXPECT_EQ(s.lines.back(), "BEGIN");
    EXPECT_FALSE(r.unixFD);
    EXPECT_FALSE(s.enabled);
  }
  {  // anything else is a protocol error
    ScriptedServer s({"REJECTED EXTERNAL\r\n", "OK g\r\n", "OK g\r\n"});
    EXPECT_EQ(s.run(nullptr).message(), "dbus: authentication protocol error");
    EXPECT_EQ(s.lines.back(), "NEGOTIATE_UNIX_FD");
  }
  {  // a transport without descriptor passing does not ask
    ScriptedServer s({"REJECTED EXTERNAL\r\n", "OK g\r\n"});
    ASSERT_FALSE(s.run(nullptr, false));
    EXPECT_EQ(s.lines, (std::vector<std::string>{"AUTH", "AUTH EXTERNAL " + uidHex(), "BEGIN"}));
  }
}

TEST(Auth, FirstReplyMustListMechanisms) {
  struct Case {
    std::string reply;
    std::string err;
  } cases[] = {
      {"REJECTED\r\n", "dbus: authentication protocol error"},
      {"OK abc\r\n", "dbus: authentication protocol error"},
      {"DATA\r\n", "dbus: authentication protocol error"},
      {"REJECTED FOO BAR\r\n", "dbus: authentication failed"},
      // a bare LF stays part of the last word: "EXTERNAL\n" names no known mechanism
      {"REJECTED EXTERNAL\n", "dbus: authentication failed"},
      {"", "EOF"},  // server hangs up
  };
  for (const auto& c : cases) {
    ScriptedServer s(c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reply});
    EXPECT_EQ(s.run(nullptr).message(), c.err) << c.reply;
    EXPECT_EQ(s.lines, std::vector<std::string>{"AUTH"}) << c.reply;
  }
}

TEST(Auth, ServerOrderDecidesAndRejectionMovesOn) {
  auto a = std::make_shared<FakeMech>("A", AuthOk);
  auto b = std::make_shared<FakeMech>("B", AuthOk);
  AuthList methods{a, b};
  // The server lists B first, so B goes first; B's rejection does not re-read the list.
  ScriptedServer s({"REJECTED B A\r\n", "REJECTED A\r\n", "OK guid\r\n", "AGREE_UNIX_FD\r\n"});
  ASSERT_FALSE(s.run(&methods));
  EXPECT_EQ(s.lines, (std::vector<std::string>{"AUTH", "AUTH B 6869", "AUTH A 6869", "NEGOTIATE_UNIX_FD", "BEGIN"}));

  // Everything rejected.
  ScriptedServer r({"REJECTED B A\r\n", "REJECTED\r\n", "REJECTED\r\n"});
  EXPECT_EQ(r.run(&methods).message(), "dbus: authentication failed");
  EXPECT_EQ(r.lines.size(), 3u);
}

// The state table, row by row: replies to a mechanism that starts waiting for data (X)
// or waiting for OK (K), and what the client writes back.
TEST(Auth, StateTable) {
  struct Case {
    const char* name;
    AuthStatus first;
    std::vector<std::pair<std::string, AuthStatus>> answers;
    std::vector<std::string> replies;  // after "AUTH" and "AUTH M 6869"
    std::vector<std::string> expectLines;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"data ok with response", AuthContinue, {{"7265", AuthOk}}, {"DATA 00\r\n", "OK g\r\n"}, {"DATA 7265", "BEGIN"}, ""},
      {"data continue, empty response writes nothing",
       AuthContinue,
       {{"", AuthContinue}, {"aa", AuthOk}},
       {"DATA 01\r\nDATA 02\r\n", "OK g\r\n"},  // nothing is written between the two
       {"DATA aa", "BEGIN"},
       ""},
      {"data error writes ERROR, state unchanged",
       AuthContinue,
       {{"", AuthError}, {"bb", AuthOk}},
       {"DATA 01\r\n", "DATA 02\r\n", "OK g\r\n"},
       {"ERROR", "DATA bb", "BEGIN"},
       ""},
      {"DATA with three words", AuthContinue, {}, {"DATA a b\r\n", "OK g\r\n"}, {"ERROR", "BEGIN"}, ""},
      {"DATA alone", AuthContinue, {}, {"DATA\r\n", "OK g\r\n"}, {"ERROR", "BEGIN"}, ""},
      {"unknown word while waiting for data", AuthContinue, {}, {"FOO\r\n", "OK g\r\n"}, {"ERROR", "BEGIN"}, ""},
      {"ERROR while waiting for data cancels", AuthContinue, {}, {"ERROR\r\n", "REJECTED\r\n"}, {"CANCEL"}, "dbus: authentication failed"},
      {"REJECTED while waiting for data", AuthContinue, {}, {"REJECTED\r\n"}, {}, "dbus: authentication failed"},
      {"OK without GUID cancels", AuthContinue, {}, {"OK\r\n", "REJECTED\r\n"}, {"CANCEL"}, "dbus: authentication failed"},
      {"OK with two words cancels", AuthOk, {}, {"OK a b\r\n", "REJECTED\r\n"}, {"CANCEL"}, "dbus: authentication failed"},
      {"OK straight away while waiting for data", AuthContinue, {}, {"OK g\r\n"}, {"BEGIN"}, ""},
      {"DATA while waiting for OK cancels", AuthOk, {}, {"DATA 00\r\n", "REJECTED\r\n"}, {"CANCEL"}, "dbus: authentication failed"},
      {"ERROR while waiting for OK cancels", AuthOk, {}, {"ERROR\r\n", "REJECTED\r\n"}, {"CANCEL"}, "dbus: authentication failed"},
      {"unknown word while waiting for OK", AuthOk, {}, {"AGREE_UNIX_FD\r\n", "OK g\r\n"}, {"ERROR", "BEGIN"}, ""},
      {"REJECTED while waiting for OK", AuthOk, {}, {"REJECTED\r\n"}, {}, "dbus: authentication failed"},
      {"anything but REJECTED after CANCEL", AuthOk, {}, {"ERROR\r\n", "OK g\r\n"}, {"CANCEL"}, "dbus: authentication protocol error"},
      {"bare LF hides the command", AuthOk, {}, {"OK\n", "OK g\r\n"}, {"ERROR", "BEGIN"}, ""},
      {"hang-up mid exchange", AuthContinue, {}, {}, {}, "EOF"},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<FakeMech>("M", c.first);
    for (const auto& a : c.answers) m->answers.push_back(a);
    AuthList methods{m};
    std::vector<std::string> replies{"REJECTED M\r\n"};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    ScriptedServer s(replies);
    Err e = s.run(&methods, false);
    EXPECT_EQ(e.message(), c.err) << c.name;
    std::vector<std::string> expect{"AUTH", "AUTH M 6869"};
    expect.insert(expect.end(), c.expectLines.begin(), c.expectLines.end());
    EXPECT_EQ(s.lines, expect) << c.name;
  }
}

TEST(Auth, GuidIsTakenAsItComes) {
  auto m = std::make_shared<FakeMech>("M", AuthOk);
  AuthList methods{m};
  ScriptedServer s({"REJECTED M\r\n", "OK not-hex!\r\n"});
  authResult r;
  ASSERT_FALSE(s.run(&methods, false, &r));
  EXPECT_EQ(r.uuid, "not-hex!");
}

// A mechanism that cannot be used in this process (the cookie mechanism in a privileged
// one) starts with AuthError: it is skipped, the next one is tried, and when none succeeds
// the error says why it was skipped.
TEST(Auth, MechanismStartingWithErrorIsSkippedAndNamed) {
  {
    auto refusing = std::make_shared<FakeMech>("M", AuthError);
    auto working = std::make_shared<FakeMech>("N", AuthOk);
    AuthList methods{refusing, working};
    ScriptedServer s({"REJECTED M N\r\n", "OK 0123456789abcdef\r\n"});
    ASSERT_NO_ERR(s.run(&methods, false));
    EXPECT_EQ(s.lines, (std::vector<std::string>{"AUTH", "AUTH N 6869", "BEGIN"}));
  }
  {
    auto refusing = std::make_shared<FakeMech>("M", AuthError);
    AuthList methods{refusing};
    ScriptedServer s({"REJECTED M\r\n"});
    Err e = s.run(&methods, false);
    EXPECT_EQ(e.message(), "dbus: authentication failed (M: 6869)");
    EXPECT_EQ(s.lines, (std::vector<std::string>{"AUTH"}));  // nothing of M went out
  }
}

TEST(AuthLines, WordsAndLineEnds) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pairTransport t(sv[0], false);
  UniqueFD peer(sv[1]);
  std::string data = "A  B\r\nC\nD\r\r\n\r\nE F";
  size_t w;
  ASSERT_NO_ERR(socketWrite(peer.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), w));
  peer.reset();
  authLineReader in(t);
  using W = std::vector<std::string>;
  EXPECT_EQ(authReadLine(in).first, (W{"A", "", "B"}));
  EXPECT_EQ(authReadLine(in).first, (W{"C\n"}));
  EXPECT_EQ(authReadLine(in).first, (W{"D\r"}));
  EXPECT_EQ(authReadLine(in).first, (W{""}));
  auto [last, err] = authReadLine(in);  // the end of the stream before LF drops the partial line
  EXPECT_EQ(err.message(), "EOF");
  EXPECT_TRUE(last.empty());
}

TEST(AuthLines, EndlessLineIsAProtocolError) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pairTransport t(sv[0], false);
  UniqueFD peer(sv[1]);
  // A line of the limit's length still reads; a longer one does not, though the peer keeps
  // the connection open.
  std::string data = std::string(kMaxAuthLine - 2, 'A') + "\r\n" + std::string(kMaxAuthLine + 8192, 'B');
  size_t w;
  ASSERT_NO_ERR(socketWrite(peer.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), w));
  authLineReader in(t);
  EXPECT_EQ(authReadLine(in).first, (std::vector<std::string>{std::string(kMaxAuthLine - 2, 'A')}));
  auto [words, err] = authReadLine(in);
  EXPECT_EQ(err.message(), "dbus: authentication protocol error");
  EXPECT_TRUE(words.empty());
}

// ---- DBUS_COOKIE_SHA1 ----------------------------------------------------------------

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-cookie-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    home = tmpl;
    std::filesystem::create_directories(home + "/.dbus-keyrings/sub");
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  void keyring(const std::string& context, const std::string& content) {
    std::ofstream(home + "/.dbus-keyrings/" + context) << content;
  }
  // The mechanism's answer to a challenge, decoded: client challenge and digest.
  std::pair<std::string, AuthStatus> answer(const std::string& plainChallenge) {
    authCookieSha1 m("1000", home);
    auto [resp, st] = m.HandleData(hexEncode(plainChallenge));
    return {hexDecode(resp).value_or("<bad hex>"), st};
  }
  std::string home;
};

TEST_F(CookieTest, Sha1AndHexHelpers) {
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hexEncode("1000"), "31303030");
  EXPECT_EQ(hexDecode("4a6B"), "Jk");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  auto c1 = authCookieSha1::generateChallenge(), c2 = authCookieSha1::generateChallenge();
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->size(), 32u);
  EXPECT_EQ(c1->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*c1, *c2);
}

TEST_F(CookieTest, AnswersWithDigestOverChallengesAndCookie) {
  authCookieSha1 m("1000", home);
  auto [name, first, st] = m.FirstData();
  EXPECT_EQ(name, "DBUS_COOKIE_SHA1");
  EXPECT_EQ(first, "31303030");
  EXPECT_EQ(st, AuthContinue);

  keyring("ctx", "1 1700000000 aaaa\n7 1700000001 s3cret\n");
  auto [resp, status] = answer("ctx 7 srvchallenge");
  ASSERT_EQ(status, AuthOk);
  size_t blank = resp.find(' ');
  ASSERT_EQ(blank, 32u);
  std::string client = resp.substr(0, blank);
  EXPECT_EQ(resp.substr(blank + 1), sha1Hex("srvchallenge:" + client + ":s3cret"));
}

TEST_F(CookieTest, MechanismFailuresAnswerError) {
  keyring("ctx", "1 1700000000 one\nbroken line\n2 1700000000 two\n3 0 three");
  std::ofstream(home + "/.dbus-keyrings/sub/x") << "1 0 nested\n";
  std::ofstream(home + "/.dbus-keyrings/dotted.x") << "1 0 dotted\n";
  struct Case {
    std::string challenge;
    bool ok;
  } cases[] = {
      {"ctx 1 c", true},
      {"ctx 2 c", false},         // hidden behind a malformed line
      {"ctx 3 c", false},         // a last line without LF is not examined
      {"ctx 1700000000 c", false},  // matched on the first field only
      {"missing 1 c", false},     // no keyring file
      {"sub/x 1 c", false},       // context names hold no slash
      {"dotted.x 1 c", false},    // nor a period
      {"ctx 1", false},           // two parts
      {"ctx 1 c d", false},       // four parts
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.challenge).second, c.ok ? AuthOk : AuthError) << c.challenge;

  authCookieSha1 m("1000", home);
  EXPECT_EQ(m.HandleData("abc").second, AuthError);  // odd hex
  EXPECT_EQ(m.HandleData("zz").second, AuthError);
  EXPECT_EQ(m.HandleData("").second, AuthError);
}

TEST(HomeDir, ComputedOnceFromHome) {
  std::string first = getHomeDir();
  const char* env = std::getenv("HOME");
  if (env && *env) {
    EXPECT_EQ(first, env);
  }
  ::setenv("HOME", "/elsewhere", 1);
  EXPECT_EQ(getHomeDir(), first);
  if (env) ::setenv("HOME", first.c_str(), 1);
}

}  // namespace
}  // namespace dbus1
