/*
 * Checks the line protocol at three levels: the JSON text of answers and events, the parsing of a
 * request line, and the cutting of a byte stream into lines. The first two work on strings alone.
 * The last runs over a connected socket pair, where one end writes and the other reads through a
 * buffer that the caller keeps between calls.
 */
#include "internal/api/local/lineio.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <limits>

namespace drovantis::api {
namespace {

using base::Json;

TEST(LineEncoding, AnswerAndEventBytes) {
  struct Case {
    const char* name;
    LocalResponse resp;
    const char* want;
  };
  Json nested = Json::object();
  nested["z"] = Json{{"b", Json::array({1, Json{{"d", nullptr}, {"c", true}}})}};
  nested["a"] = Json::array();
  // The envelope keeps the order id, result, error, while the keys inside a result are sorted. A
  // whole double loses its fraction, 100.0 giving 100, and 1e21 and 1e-7 take an exponent where
  // 0.000001 does not. Two invalid UTF-8 bytes in a row give two replacement characters, not one.
  const Case cases[] = {
      {"success", {7, Json{{"ok", true}}, ""}, R"({"id":7,"result":{"ok":true},"error":""})"},
      {"failure", {-3, nullptr, "boom"}, R"({"id":-3,"result":null,"error":"boom"})"},
      {"html and separators escaped",
       {1, Json{{"s", "<a href=\"x\">&\u2028\u2029</a>"}}, ""},
       R"({"id":1,"result":{"s":"\u003ca href=\"x\"\u003e\u0026\u2028\u2029\u003c/a\u003e"},"error":""})"},
      {"invalid utf-8 replaced", {2, nullptr, "bad \xff\xfe end"}, R"({"id":2,"result":null,"error":"bad \ufffd\ufffd end"})"},
      {"control characters", {3, nullptr, "a\tb\nc\x01"}, R"({"id":3,"result":null,"error":"a\tb\nc\u0001"})"},
      {"keys sorted at every level", {4, nested, ""}, R"({"id":4,"result":{"a":[],"z":{"b":[1,{"c":true,"d":null}]}},"error":""})"},
      {"numbers",
       {5,
        Json{{"f", 1.5},
             {"whole", 100.0},
             {"big", 1e21},
             {"tiny", 1e-7},
             {"micro", 0.000001},
             {"max", std::numeric_limits<int64_t>::max()},
             {"neg", -42}},
        ""},
       R"({"id":5,"result":{"big":1e+21,"f":1.5,"max":9223372036854775807,"micro":0.000001,"neg":-42,"tiny":1e-7,"whole":100},"error":""})"},
      {"utf-8 kept", {6, Json{{"msg", "подключено"}}, ""}, R"({"id":6,"result":{"msg":"подключено"},"error":""})"},
  };
  for (const auto& c : cases) {
    auto got = encodeResponse(c.resp);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  auto ev = encodeEvent("cluster.up", Json{{"cluster", "eu-1"}});
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, R"({"data":{"cluster":"eu-1"},"event":"cluster.up"})");
  auto hb = encodeEvent("heartbeat", Json::object());
  ASSERT_TRUE(hb);
  EXPECT_EQ(*hb, R"({"data":{},"event":"heartbeat"})");

  // NaN has no JSON form, so the encoder must fail instead of putting null or broken text on the
  // line.
  auto nan = encodeResponse({1, Json{{"x", std::nan("")}}, ""});
  EXPECT_FALSE(nan);
}

TEST(ParseRequest, AcceptedForms) {
  struct Case {
    const char* line;
    int64_t id;
    const char* method;
    const char* params;  // EncodeJSON of the params
  };
  // Field names match whatever their case, even with ſ for s, and the last one given wins: ids 1,
  // 2 and 4 in one line leave 4. A missing id is 0, and missing or null params become an empty
  // object. Inside params case counts, so keep and Keep stay two keys.
  const Case cases[] = {
      {R"({"id":1,"method":"status","params":{"a":1}})", 1, "status", R"({"a":1})"},
      {R"({"method":"status"})", 0, "status", "{}"},
      {R"({"id":2,"method":"status","params":null})", 2, "status", "{}"},
      {R"({"ID":3,"Method":"x","PARAMS":{"k":"v"}})", 3, "x", R"({"k":"v"})"},
      {R"({"id":1,"ID":2,"method":"a","METHOD":"b","id":4})", 4, "b", "{}"},
      {R"({"Id":9,"id":8,"method":"m"})", 8, "m", "{}"},
      {R"({"paramſ":{"q":true},"method":"m"})", 0, "m", R"({"q":true})"},
      {"{\"id\":5,\"method\":\"m\",\"extra\":[1,2]}\r", 5, "m", "{}"},
      {R"({"method":"m","params":{"n":12345678901234567890,"s":"\ud83d\ude00 \ud800"}})", 0, "m",
       R"({"n":12345678901234567000,"s":"😀 �"})"},
      {"{\"method\":\"m\",\"params\":{\"bad\":\"a\xff\"}}", 0, "m", "{\"bad\":\"a\xEF\xBF\xBD\"}"},
      {R"({"method":"m","params":{"keep":"Case","Keep":1}})", 0, "m", R"({"Keep":1,"keep":"Case"})"},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
    EXPECT_EQ(r->Id, c.id) << c.line;
    EXPECT_EQ(r->Method, c.method) << c.line;
    auto p = base::EncodeJSON(r->Params);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.params) << c.line;
  }
  // Numbers inside params are doubles whatever their literal.
  auto r = parseRequest(R"({"method":"m","params":{"n":7,"l":[1]}})");
  ASSERT_TRUE(r);
  // The encoded text can't show this, as 7.0 is written as 7, so the type is checked directly.
  EXPECT_TRUE(r->Params["n"].is_number_float());
  EXPECT_TRUE(r->Params["l"][0].is_number_float());
}

TEST(ParseRequest, Refused) {
  const char* bad = "local: неверный запрос: ";
  struct Case {
    std::string line;
    std::string prefix;  // the error starts with it
  };
  // An id has to be an integer literal that fits int64: 5.0, 1e3 and 9223372036854775808 all fail.
  // The 20000 nested brackets must end in an error, not exhaust the stack. A bare null parses as a
  // request with no fields set, so it fails later, on the empty method.
  const Case cases[] = {
      {"", bad},
      {"   ", bad},
      {"{", bad},
      {"[1,2]", bad},
      {"\"status\"", bad},
      {R"({"id":"1","method":"m"})", bad},
      {R"({"id":5.0,"method":"m"})", bad},
      {R"({"id":1e3,"method":"m"})", bad},
      {R"({"id":9223372036854775808,"method":"m"})", bad},
      {R"({"method":5})", bad},
      {R"({"method":"m","params":[1]})", bad},
      {R"({"method":"m","params":"x"})", bad},
      {R"({"method":"m","params":{"n":1e400}})", bad},
      {R"({"method":"m"} {})", bad},
      {std::string(20000, '[') + std::string(20000, ']'), bad},
      {R"({"id":5,"method":""})", "local: пустой method"},
      {R"({"id":5})", "local: пустой method"},
      {"null", "local: пустой method"},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.line);
    ASSERT_FALSE(r) << c.line.substr(0, 60);
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << c.line.substr(0, 60) << " -> " << r.error().Message();
  }
  EXPECT_EQ(parseRequest(R"({"id":5,"method":""})").error().Message(), "local: пустой method");
}

struct Pair {
  std::unique_ptr<LineConn> a, b;
};
Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_unique<LineConn>(fds[0], "a"), std::make_unique<LineConn>(fds[1], "b")};
}

TEST(ReadLine, FramingAndEnd) {
  auto p = socketPair();
  // Two lines and a tail in one write; a carriage return stays in the line.
  std::string long_line(1000, 'x');
  ASSERT_TRUE(p.b->WriteAll("first\r\n" + long_line + "\n\ntail"));
  // Shuts the writing side, which is how the reader comes to see the end of the stream after tail.
  p.b->CloseWrite();
  // Holds bytes read past the current line for the next call, so all five calls must share it.
  std::string buf;
  auto l1 = readLine(*p.a, buf);
  ASSERT_TRUE(l1);
  EXPECT_EQ(l1->line, "first\r");
  EXPECT_FALSE(l1->eof);
  auto l2 = readLine(*p.a, buf);
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->line, long_line);
  auto l3 = readLine(*p.a, buf);
  ASSERT_TRUE(l3);
  EXPECT_EQ(l3->line, "");
  // An empty line and the end of the stream both give empty text; eof is what tells them apart.
  EXPECT_FALSE(l3->eof);
  auto l4 = readLine(*p.a, buf);
  ASSERT_TRUE(l4);
  EXPECT_EQ(l4->line, "tail");
  // Text without a line feed is still handed over at the end, with eof set, and one more read
  // gives empty text, not an error.
  EXPECT_TRUE(l4->eof);
  auto l5 = readLine(*p.a, buf);
  ASSERT_TRUE(l5);
  EXPECT_EQ(l5->line, "");
  EXPECT_TRUE(l5->eof);
}

TEST(ReadLine, DeadlineAndLimit) {
  auto p = socketPair();
  std::string buf;
  p.a->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(30));
  auto r = readLine(*p.a, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout));
  EXPECT_TRUE(r.error().Message().starts_with("local: read: ")) << r.error().Message();

  // The limit is exact, whether or not the line feed came in the same read.
  for (size_t len : {201u, 230u, 300u}) {
    // A fresh pair each time, and the buffer cleared below, keep what is left of a refused line
    // out of the next case.
    auto q = socketPair();
    ASSERT_TRUE(q.b->WriteAll(std::string(len, 'y') + "\n"));
    buf.clear();
    auto over = readLine(*q.a, buf, 200);
    ASSERT_FALSE(over) << len;
    EXPECT_EQ(over.error().Message(), kLineTooLong);
  }
  // The line feed doesn't count toward the limit: 200 bytes plus the feed pass with a limit of
  // 200, while 201 fail.
  auto q = socketPair();
  ASSERT_TRUE(q.b->WriteAll(std::string(200, 'z') + "\n"));
  buf.clear();
  auto fits = readLine(*q.a, buf, 200);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->line.size(), 200u);
}

}  // namespace
}  // namespace drovantis::api
