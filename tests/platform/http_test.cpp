#include <gtest/gtest.h>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/error.hpp"
#include "fakes/http_server.hpp"
#include "platform/http.hpp"
#include "support/pause_bound.hpp"
#include "support/stop_timing.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// path is returned. A request that reads the file straight away finds all its bytes.
std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
  auto path = testing::temp_dir("http") / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Makes bytes whose place can be told. i * 7 alone would repeat every 256 bytes; i / 251 shifts
// the pattern, so that byte 0 is 0 while byte 256 is (1792 + 1) & 0xFF = 1. A body read from an
// offset that is off by 256 therefore does not compare equal. The result also holds zero bytes and
// bytes above 0x7F, which a text-minded path would spoil.
std::string binary_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// Joins method, header and body with single spaces, and a missing header reads as empty. So a GET
// without a body answers "GET one " with a space at its end, and a POST without x-test answers
// "POST  " with two spaces before the body.
void echo(const httplib::Request& req, httplib::Response& res) {
  res.set_content(req.method + " " + req.get_header_value("x-test") + " " + req.body, "text/plain");
}

// No case sets Content-Type among its headers: the type the server sees must come from the body,
// and a request without a body must show none.
TEST(HttpSend, EachVerbCarriesItsHeadersAndBody) {
  FakeServer fake;
  fake.routes().Get("/echo", echo).Post("/echo", echo).Put("/echo", echo);
  fake.start();

  struct Case { http::Method method; http::Body body; std::string content_type; std::string reply; };
  // The JSON body is given as b, then a, and expected as a, then b, so the order of its keys on
  // the wire is checked too. The last case is a POST with no body at all, which must still arrive
  // with its header.
  const Case cases[] = {
      {http::Method::Get, {}, "", "GET one "},
      {http::Method::Post, http::Body::json({{"b", 2}, {"a", "x"}}), "application/json", "POST one {\"a\":\"x\",\"b\":2}"},
      {http::Method::Put, http::Body::bytes("raw", "text/plain"), "text/plain", "PUT one raw"},
      {http::Method::Post, {}, "", "POST one "},
  };
  for (const auto& c : cases) {
    http::Response r = http::send({c.method, fake.url("/echo"), {{"X-Test", "one"}}, c.body});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
    // The sends run one after another, so the last recorded request is the one just answered.
    EXPECT_EQ(fake.requests().back().header("Content-Type"), c.content_type) << c.reply;
  }
}

TEST(HttpSend, AnswersStatusHeadersAndBytes) {
  FakeServer fake;
  fake.routes().Get("/r", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.set_header("X-Request-Id", "abc");
    // The length is all nine bytes: three for "ok ", two that are not valid UTF-8, four for "
    // end".
    res.set_content(std::string("ok \xFF\xFE end", 9), "application/octet-stream");
  });
  fake.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/r"); });
  fake.start();

  http::Response r = http::send({http::Method::Get, fake.url("/moved")});
  // A 418 comes back as a Response and not as an exception: the transport throws for a failed
  // exchange, not for a status it may dislike. ok() is what tells the two apart. The status is
  // that of /r, so the redirect was followed.
  EXPECT_EQ(r.status, 418);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.header("x-request-id"), "abc");
  EXPECT_EQ(r.header("X-REQUEST-ID"), "abc");
  EXPECT_EQ(r.header("location"), std::nullopt) << "headers of the redirect are not kept";
  EXPECT_EQ(r.body, std::string("ok \xFF\xFE end", 9));
  // body keeps the raw bytes, while text() must be valid UTF-8: 0xFF and 0xFE each become one
  // U+FFFD.
  EXPECT_EQ(r.text(), "ok \uFFFD\uFFFD end");
}

// The rule under test: a redirect to another origin is followed just for a GET with no body and no
// headers beyond Accept and Content-Type. Otherwise the client stops at the redirect and returns
// it as the reply, without an error. Within one origin it follows in all these cases.
TEST(HttpSend, RedirectsLeaveTheirOriginOnlyForAPlainGet) {
  // Two services on 127.0.0.1: the same host, but another port is another origin.
  FakeServer here, elsewhere;
  const auto landing = [](const char* who) {
    return [who](const httplib::Request&, httplib::Response& res) { res.set_content(who, "text/plain"); };
  };
  here.routes().Get("/landing", landing("here")).Post("/landing", landing("here"));
  elsewhere.routes().Get("/landing", landing("elsewhere")).Post("/landing", landing("elsewhere"));
  // The handler takes its own copy of the target, as it runs on the server's side long after the
  // string passed in here is gone.
  const auto moved_to = [](std::string to, int status) {
    return [to, status](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, status); };
  };
  here.routes().Get("/same", moved_to("/landing", 302));
  // The address of the other server is asked for before either is started, so a FakeServer must
  // know its port before start().
  here.routes().Get("/away", moved_to(elsewhere.url("/landing"), 302));
  here.routes().Post("/away", moved_to(elsewhere.url("/landing"), 307));
  here.routes().Post("/back", moved_to(here.url("/landing"), 307));
  here.routes().Get("/back", moved_to(here.url("/landing"), 307));
  here.routes().Get("/by-name", moved_to("http://localhost:" + std::to_string(here.port()) + "/landing", 301));
  // Nothing speaks TLS on this port. Were the redirect followed, the send would throw instead of
  // giving back the 308.
  here.routes().Get("/to-https", moved_to("https://127.0.0.1:" + std::to_string(here.port()) + "/landing", 308));
  // Two hops: a 303 within the origin, then the 302 of /away that leaves it. The reply expected
  // for a request with a key is 302, not 303, which shows that the first hop is followed and the
  // rule is applied again at the second.
  here.routes().Get("/via-same", moved_to("/away", 303));
  here.start();
  elsewhere.start();

  const http::Body password = http::Body::bytes(R"({"email":"a@b.c","password":"pw"})", "application/json");
  // reply is the body expected: the name of the server whose /landing answered, or empty when the
  // client stops at the redirect, as set_redirect gives it no content.
  struct Case { const char* name; http::Method method; const char* path; http::Headers headers; http::Body body;
                long status; const char* reply; };
  const Case cases[] = {
      {"key, same origin", http::Method::Get, "/same", {{"xi-api-key", "k1"}}, {}, 200, "here"},
      {"key, back home", http::Method::Get, "/back", {{"x-goog-api-key", "k1"}}, {}, 200, "here"},
      {"password in the body, back home", http::Method::Post, "/back", {}, password, 200, "here"},
      {"key, away", http::Method::Get, "/away", {{"xi-api-key", "k1"}}, {}, 302, ""},
      {"key, away after a hop at home", http::Method::Get, "/via-same", {{"xi-api-key", "k1"}}, {}, 302, ""},
      {"key with content headers, away", http::Method::Get, "/away",
       {{"authorization", "k1"}, {"content-type", "application/json"}}, {}, 302, ""},
      {"password in the body, away", http::Method::Post, "/away", {}, password, 307, ""},
      {"empty post, away", http::Method::Post, "/away", {}, {}, 307, ""},
      {"key, another name for the host", http::Method::Get, "/by-name", {{"xi-api-key", "k1"}}, {}, 301, ""},
      {"key, another scheme", http::Method::Get, "/to-https", {{"xi-api-key", "k1"}}, {}, 308, ""},
      {"plain get, away", http::Method::Get, "/away", {}, {}, 200, "elsewhere"},
      {"plain get with content headers, away", http::Method::Get, "/away",
       {{"Accept", "text/plain"}, {"Content-Type", "text/plain"}}, {}, 200, "elsewhere"},
  };
  for (const auto& c : cases) {
    const auto r = http::send({c.method, here.url(c.path), c.headers, c.body});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    // A status other than 200 means the redirect was handed back. Its Location must still be
    // there, so that a caller can see where it pointed.
    if (c.status != 200) {
      EXPECT_TRUE(r.header("location")) << c.name << ": the redirect itself is the reply";
    }
  }
  for (const auto& seen : elsewhere.requests()) {
    EXPECT_EQ(seen.method, "GET") << "nothing with a body left its host";
    EXPECT_FALSE(seen.has_header("xi-api-key") || seen.has_header("authorization")) << "a key left its host";
  }
  // The two are the cases named "plain get". A third request here would mean that one of the held
  // redirects was followed even if its reply looked right.
  EXPECT_EQ(elsewhere.requests().size(), 2u) << "only the plain requests went elsewhere";
  for (const auto& seen : here.requests()) {
    // The 307 of /back keeps the method, so the password arrives at /landing as a POST with its
    // body unchanged.
    if (seen.path == "/landing" && seen.method == "POST") {
      EXPECT_EQ(seen.body, R"({"email":"a@b.c","password":"pw"})") << "a redirect home keeps the body";
    }
  }
}

TEST(HttpSend, NoRedirectNumberTakesASecretAway) {
  // Every 3xx with a Location is a redirect, the named numbers and the rest:
  // each must keep a password, a key and an upload at home.
  const int statuses[] = {300, 301, 302, 303, 307, 308, 399};
  FakeServer here, elsewhere;
  const auto landing = [](const char* who) {
    return [who](const httplib::Request&, httplib::Response& res) { res.set_content(who, "text/plain"); };
  };
  here.routes().Get("/landing", landing("here")).Post("/landing", landing("here")).Put("/landing", landing("here"));
  elsewhere.routes()
      .Get("/landing", landing("elsewhere"))
      .Post("/landing", landing("elsewhere"))
      .Put("/landing", landing("elsewhere"));
  // One handler serves all the numbers: the last segment of the path is the status to send and the
  // first tells where to. "/away/307" answers 307 with the other server's /landing, "/home/307"
  // with this server's own.
  const auto moved = [&](const httplib::Request& req, httplib::Response& res) {
    const std::string to = req.path.starts_with("/away/") ? elsewhere.url("/landing") : here.url("/landing");
    res.set_redirect(to, std::stoi(req.path.substr(req.path.rfind('/') + 1)));
  };
  here.routes().Get(R"(/(away|home)/\d+)", moved).Post(R"(/(away|home)/\d+)", moved).Put(R"(/(away|home)/\d+)", moved);
  here.start();
  elsewhere.start();

  const std::string password = R"({"email":"a@b.c","password":"pw"})";
  const auto upload = write_file("chunk.bin", "the film's bytes");
  // Three places where something private can travel: a POST body, a header of a GET, and a file
  // sent by PUT. Each is tried with each status, once towards the other server and once back home.
  struct Secret { const char* name; http::Method method; http::Headers headers; http::Body body; };
  const Secret secrets[] = {
      {"sign-in", http::Method::Post, {}, http::Body::bytes(password, "application/json")},
      {"key header", http::Method::Get, {{"xi-api-key", "k1"}}, {}},
      {"upload", http::Method::Put, {}, http::Body::file({upload, "application/octet-stream"})},
  };
  for (const int status : statuses) {
    for (const Secret& s : secrets) {
      const std::string name = fmt::format("{} {}", status, s.name);
      const auto away = http::send({s.method, here.url(fmt::format("/away/{}", status)), s.headers, s.body});
      EXPECT_EQ(away.status, status) << name << ": the redirect itself is the reply";
      EXPECT_TRUE(away.header("location")) << name;
      // At home it is followed.
      const auto home = http::send({s.method, here.url(fmt::format("/home/{}", status)), s.headers, s.body});
      EXPECT_EQ(home.status, 200) << name;
      EXPECT_EQ(home.body, "here") << name;
    }
    // The counterpart of the held cases: without it, a client that followed no redirect to another
    // origin at all would pass the checks above.
    const auto plain = http::send({http::Method::Get, here.url(fmt::format("/away/{}", status))});
    EXPECT_EQ(plain.body, "elsewhere") << status << ": a plain GET may leave";
  }
  // One plain GET for each of the seven statuses. Any request beyond them would be one of the
  // secrets.
  EXPECT_EQ(elsewhere.requests().size(), std::size(statuses)) << "only the plain requests went elsewhere";
  for (const auto& seen : elsewhere.requests()) {
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.body, "");
    EXPECT_FALSE(seen.has_header("xi-api-key"));
  }
  // At home, a 303 (and a 301 or 302 to a POST) asks again with a GET;
  // every other redirect sends the same request again, body and all.
  for (const auto& seen : here.requests()) {
    // Requests to /away and /home are the ones the client was told to send; those to /landing are
    // the ones it made by following. A GET there has no body to compare, whether it began as a GET
    // or was turned into one.
    if (seen.path != "/landing" || seen.method == "GET") continue;
    EXPECT_EQ(seen.body, seen.method == "POST" ? password : "the film's bytes") << seen.method;
  }
  // Counts what reached /landing with its method unchanged, adding 1 for a match and 0 otherwise.
  // Of seven statuses, 301, 302 and 303 turn the POST into a GET, leaving 4; for the PUT just 303
  // does, leaving 6. The away requests do not count, as they end at /away.
  std::size_t posts = 0, puts = 0;
  for (const auto& seen : here.requests()) {
    posts += seen.path == "/landing" && seen.method == "POST";
    puts += seen.path == "/landing" && seen.method == "PUT";
  }
  EXPECT_EQ(posts, 4u) << "300, 307, 308 and 399 keep a POST";
  EXPECT_EQ(puts, 6u) << "only a 303 turns a PUT into a GET";
}

TEST(HttpSend, RedirectsEndAfterTen) {
  FakeServer fake;
  // Hop n redirects to hop n + 1 on the same server, so the chain has no end and the rule about
  // origins does not come into play.
  fake.routes().Get(R"(/hop/(\d+))", [&fake](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(fake.url("/hop/" + std::to_string(std::stoi(req.matches[1]) + 1)), 302);
  });
  fake.start();
  try {
    http::send({http::Method::Get, fake.url("/hop/0")});
    ADD_FAILURE() << "an endless chain of redirects ended";
  } catch (const http::Failure& f) {
    // Too many redirects count as Unreachable although the server answered each time: no final
    // reply was reached.
    EXPECT_EQ(f.kind(), http::Failure::Kind::Unreachable) << f.what();
  }
  // The paths run from /hop/0 to /hop/10. The answer to /hop/10 is the eleventh redirect, which is
  // no longer followed.
  EXPECT_EQ(fake.requests().size(), 11u) << "the first request and ten redirects";
}

TEST(HttpAddress, OriginsAndPathSegments) {
  struct Origin { const char* url; std::optional<std::string> origin; };
  // An origin comes out in one form, so that two can be compared as strings: scheme and host in
  // lower case and the port written out even when it is the default, 443 for https and 80 for
  // http. Path and query are dropped. Anything that is not an http or https address here has no
  // origin.
  const Origin origins[] = {
      {"https://Space.Example.org/file=x", "https://space.example.org:443"},
      {"http://127.0.0.1:8080/a?b", "http://127.0.0.1:8080"},
      {"HTTP://localhost/", "http://localhost:80"},
      {"file:///etc/passwd", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : origins) EXPECT_EQ(http::origin(c.url), c.origin) << c.url;

  struct Segment { const char* text; const char* encoded; };
  // Letters, digits and - _ . ~ stay as they are and other bytes become % with two upper-case hex
  // digits. A slash is encoded too, so text from outside stays one segment: "../files/x" cannot
  // climb to another path. The encoding goes by bytes, so the two-byte é gives two groups.
  const Segment segments[] = {
      {"abc-DEF_1.2~", "abc-DEF_1.2~"},
      {"../files/x?y#z", "..%2Ffiles%2Fx%3Fy%23z"},
      {"a b%", "a%20b%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : segments) EXPECT_EQ(http::path_segment(c.text), c.encoded) << c.text;
}

TEST(HttpSend, MultipartFormStreamsFileParts) {
  FakeServer fake;
  fake.routes().Post("/upload", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  fake.start();
  const std::string audio = binary_bytes(70000);
  auto wav = write_file("take 1.wav", audio);
  auto other = write_file("notes.unknownext", "n");

  // A part made from a file takes its name from the path, here notes.unknownext. Setting filename
  // afterwards replaces the name that is sent and leaves the file that is read as it was.
  http::Part renamed = http::Part::from_file("other", other);
  renamed.filename = "given.bin";
  // A plain field can be given a type of its own, as a service may want JSON inside a form.
  http::Part meta = http::Part::field("meta", "{\"a\":1}");
  meta.content_type = "application/json";
  http::send({http::Method::Post, fake.url("/upload"), {},
              http::Body::form({http::Part::field("model", "scribe"), http::Part::from_file("file", wav), renamed, meta})});

  auto files = fake.requests().at(0).files;
  EXPECT_EQ(files.find("model")->second.content, "scribe");
  const auto& file = files.find("file")->second;
  // The whole content is compared, zero bytes included, so a part that is cut at a NUL or loses a
  // block is noticed. The type audio/wav was not given by the test: it follows from the file's
  // extension, while the unknown one falls back to application/octet-stream.
  EXPECT_EQ(file.content, audio);
  EXPECT_EQ(file.filename, "take 1.wav");
  EXPECT_EQ(file.content_type, "audio/wav");
  EXPECT_EQ(files.find("other")->second.filename, "given.bin");
  EXPECT_EQ(files.find("other")->second.content_type, "application/octet-stream");
  EXPECT_EQ(files.find("meta")->second.content_type, "application/json");
}

TEST(HttpSend, StreamsFileBodiesWithTheirLengthAndReportsProgress) {
  FakeServer fake;
  fake.routes().Put("/put", [](const httplib::Request&, httplib::Response&) {});
  fake.start();
  const std::string bytes = binary_bytes(300000);
  auto path = write_file("film.mp4", bytes);

  std::uint64_t last_sent = 0, last_total = 0;
  http::Request whole{http::Method::Put, fake.url("/put"), {}, http::Body::file({path, "video/mp4"})};
  // The callback runs during send(), so the two values can be compared once it has returned. A
  // repeated count is allowed, a falling one is not, and the last call must report 300000 of
  // 300000.
  whole.on_upload = [&](std::uint64_t sent, std::uint64_t total) {
    EXPECT_GE(sent, last_sent);
    last_sent = sent;
    last_total = total;
  };
  EXPECT_EQ(http::send(whole).status, 200);
  // Sends part of the file: 5000 bytes from offset 1000, that is bytes 1000 to 5999.
  // Content-Length must be the length of that range and not of the file.
  http::send({http::Method::Put, fake.url("/put"), {}, http::Body::file({path, "", 1000, 5000})});

  auto seen = fake.requests();
  EXPECT_EQ(seen[0].header("Content-Length"), "300000");
  EXPECT_EQ(seen[0].header("Content-Type"), "video/mp4");
  EXPECT_EQ(seen[0].body, bytes);
  EXPECT_EQ(last_sent, bytes.size());
  EXPECT_EQ(last_total, bytes.size());
  EXPECT_EQ(seen[1].header("Content-Length"), "5000");
  EXPECT_EQ(seen[1].body, bytes.substr(1000, 5000));
}

TEST(HttpSend, UnreadableBodyFileIsAnIoErrorAndNothingIsSent) {
  FakeServer fake;
  fake.routes().Post("/x", [](const httplib::Request&, httplib::Response&) {});
  fake.start();
  auto missing = testing::temp_dir("http") / "gone.wav";
  // The same missing file, once as the whole body and once inside a form. Both must fail in the
  // same way, as they may be opened by different paths through the client.
  const http::Body bodies[] = {http::Body::file({missing}), http::Body::form({http::Part::from_file("f", missing)})};
  for (const auto& body : bodies) {
    try {
      http::send({http::Method::Post, fake.url("/x"), {}, body});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The caller gets the system's own reason for the file, not a transport failure, which would
      // suggest that trying again could help.
      EXPECT_EQ(e.kind(), Error::Kind::Io);
      EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
    }
  }
  // The failure must come before the request goes out: a server that had seen half of it might
  // already have begun the work.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpLines, ServerSentEventsArriveLineByLine) {
  FakeServer fake;
  fake.routes().Get("/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      // The pieces break where lines do not: inside the first event's data, inside the word
      // "data", and between a line's end and the blank line after it. The client has to join them
      // again. The last line has no newline and must still be delivered when the reply ends.
      for (const char* piece : {"data: {\"a\"", ":1}\r\n\r\nda", "ta: b\n", "\nevent: end"}) {
        sink.write(piece, std::strlen(piece));
        // The pause lets a piece go out before the next is written, so that the breaks are likely
        // to reach the client as breaks.
        std::this_thread::sleep_for(5ms);
      }
      sink.done();
      return true;
    });
  });
  fake.routes().Get("/refused", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("{\"error\":\"bad key\"}\n", "application/json");
  });
  fake.start();

  std::vector<std::string> lines;
  // Copies each line into a string, so that the list does not depend on how long the view's bytes
  // live.
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  http::Response ok = http::send_lines({http::Method::Get, fake.url("/events")}, collect);
  EXPECT_EQ(ok.status, 200);
  // "\r\n" and "\n" both end a line and neither is part of it. The blank lines are delivered as
  // well, because in server-sent events they mark the end of an event.
  EXPECT_EQ(lines, (std::vector<std::string>{"data: {\"a\":1}", "", "data: b", "", "event: end"}));
  EXPECT_EQ(ok.body, "");

  // Emptied so that the check below speaks of the refused request alone.
  lines.clear();
  http::Response refused = http::send_lines({http::Method::Get, fake.url("/refused")}, collect);
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(lines.empty());
  // A refusal is not a stream of events: its body skips the reader and is kept whole, final
  // newline included, so the caller can read the reason.
  EXPECT_EQ(refused.body, "{\"error\":\"bad key\"}\n");
}

TEST(HttpLines, AnExceptionFromTheReaderEndsTheTransfer) {
  FakeServer fake;
  fake.routes().Get("/events", [](const httplib::Request&, httplib::Response& res) { res.set_content("a\nb\nc\n", "text/event-stream"); });
  fake.start();
  int calls = 0;
  // The reader's exception has to come out of send_lines as it was thrown, though it starts inside
  // the client's receiving. The reply holds three lines and the count of one shows that the reader
  // is not called again after it threw.
  EXPECT_THROW(http::send_lines({http::Method::Get, fake.url("/events")},
                                [&](std::string_view) {
                                  ++calls;
                                  throw Error::message("bad event");
                                }),
               Error);
  EXPECT_EQ(calls, 1);
}

TEST(HttpFailure, TransportFailuresHaveKinds) {
  FakeServer fake;
  fake.routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 100000 bytes and sends 14, so the client can tell that the reply is not complete.
    res.set_content_provider(100000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("only the start", 14);
      return false;  // drops the connection mid-body
    });
  });
  fake.start();

  // `sent`: whether the request may have reached the server.
  struct Case { std::string url; http::Failure::Kind kind; bool sent; };
  // sent() matters to a caller deciding whether to try again: false promises that the server did
  // no work for the request. A refused connection and an address that cannot be used are both
  // false; a reply that broke off is true.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/", http::Failure::Kind::Unreachable, false},
      {fake.url("/cut"), http::Failure::Kind::CutOff, true},
      {"file:///etc/passwd", http::Failure::Kind::BadAddress, false},
      {"not an address", http::Failure::Kind::BadAddress, false},
  };
  for (const auto& c : cases) {
    try {
      http::send({http::Method::Get, c.url});
      ADD_FAILURE() << c.url << " succeeded";
    } catch (const http::Failure& f) {
      EXPECT_EQ(f.kind(), c.kind) << c.url << ": " << f.what();
      EXPECT_EQ(f.sent(), c.sent) << c.url << ": " << f.what();
      EXPECT_STRNE(f.what(), "") << c.url;
    }
  }
}

// A line break in a value would end the header and let the rest pass as another one, and a NUL
// would cut the value short. The client refuses all three values before it sends, and its message
// names the header but does not show the value, which may be a key.
TEST(HttpFailure, AHeaderThatWouldBreakTheBlockIsNeverSent) {
  FakeServer fake;
  fake.routes().Get("/", [](const httplib::Request&, httplib::Response&) {});
  fake.start();
  // The third value is built with its length, as the constructor that takes just the text would
  // stop at the NUL and give a harmless "a".
  for (const std::string& value : {std::string("a\r\nx-extra: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    try {
      http::send({http::Method::Get, fake.url("/"), {{"x-key", value}}});
      ADD_FAILURE() << "sent";
    } catch (const http::Failure& f) {
      EXPECT_EQ(f.kind(), http::Failure::Kind::Unreachable);
      EXPECT_STREQ(f.what(), "the header `x-key` holds a character that cannot be sent");
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

// A reply that never ends: one byte every 20 ms until the client goes or the server stops.
void slow_route(FakeServer& fake) {
  fake.routes().Get("/slow", [&fake](const httplib::Request&, httplib::Response& res) {
    // The loop keeps no count, so it ends when the server stops, the client has gone or a write
    // fails. Returning false then gives up the reply without a proper end.
    res.set_chunked_content_provider("text/plain", [&fake](size_t, httplib::DataSink& sink) {
      while (!fake.stopping() && sink.is_writable() && sink.write("x\n", 2)) std::this_thread::sleep_for(20ms);
      return false;
    });
  });
}

// Replies that go quiet until the server stops: one that never begins, and
// one whose body begins with a line and then halts.
void quiet_routes(FakeServer& fake) {
  // Not even the status line goes out before the loop ends, since the reply is sent after the
  // handler returns. The client is left waiting for a first byte.
  fake.routes().Get("/silent", [&fake](const httplib::Request&, httplib::Response& res) {
    while (!fake.stopping()) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  fake.routes().Get("/halts", [&fake](const httplib::Request&, httplib::Response& res) {
    // Here the headers and one whole line do reach the client, so the same silence falls in the
    // middle of a body. Clients treat the two cases differently: this one is a reply cut off, the
    // other no reply.
    res.set_chunked_content_provider("text/plain", [&fake](size_t, httplib::DataSink& sink) {
      sink.write("begun\n", 6);
      while (!fake.stopping() && sink.is_writable()) std::this_thread::sleep_for(10ms);
      return false;
    });
  });
}

// A listener on 127.0.0.1 that never accepts and never reads. A connection
// to it completes in the system and what is sent to it is buffered until the
// buffers are full, but no byte ever comes back. With a full queue the system
// drops every further attempt to connect, so the attempt waits.
class SilentListener {
 public:
  // Open takes connections into its queue, for a client that should connect and then stall; Full
  // is for a client that should not get as far as a connection.
  enum class Queue { Open, Full };

  // addr_ starts zeroed, so bind asks for port 0 and the system picks a free one. getsockname then
  // writes the chosen port back into addr_, where url() reads it.
  explicit SilentListener(Queue queue) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0 ||
        ::listen(fd_, queue == Queue::Full ? 0 : 16) != 0)
      throw std::runtime_error("no listener on 127.0.0.1");
    if (queue == Queue::Open) return;
    // With a backlog of 0 a few connections fill the queue. The sockets do not block, because the
    // connects that find no room would otherwise hang right here. Their results are not looked at:
    // a connect still in progress is the expected outcome.
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), len);
      queued_.push_back(fd);
    }
    // Gives those connects time to take their places before the test makes its own attempt.
    std::this_thread::sleep_for(50ms);
  }
  ~SilentListener() {
    for (int fd : queued_) ::close(fd);
    ::close(fd_);
  }
  // The object owns its descriptors, and a copy would close them a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)) + "/"; }

 private:
  int fd_;
  sockaddr_in addr_{};
  // Kept open for the listener's whole life, so that the queue stays full until the destructor
  // closes them.
  std::vector<int> queued_;
};

TEST(PausableHttp, StopDuringASlowTransferEndsItAtOnce) {
  FakeServer fake;
  slow_route(fake);
  fake.start();

  // Whole replies and line-by-line ones are both tried. The stop source is made anew inside the
  // loop, since a stop once requested cannot be taken back.
  for (bool lines : {false, true}) {
    std::stop_source stop;
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      // The time is noted before the stop is requested, so it is already there when the client
      // sees the stop, and the measured wait covers the whole way from the request to the return.
      stopped_at = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    try {
      if (lines)
        http::send_lines({http::Method::Get, fake.url("/slow")}, [](std::string_view) {}, stop.get_token());
      else
        http::send({http::Method::Get, fake.url("/slow")}, stop.get_token());
      ADD_FAILURE() << "the transfer ended by itself";
    } catch (const Error& e) {
      EXPECT_TRUE(e.is_paused()) << e.text();
    }
    // Taken before the join, so that the time the stopper thread needs to end is not counted as
    // the client's.
    auto waited = std::chrono::steady_clock::now() - stopped_at;
    stopper.join();
    EXPECT_LT(waited, varnelle::testing::kPauseBound) << "lines: " << lines;
    // The two ways record under different names, as a second value under the same name would
    // replace the first in the test's report.
    RecordProperty(lines ? "stop_to_return_us_lines" : "stop_to_return_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
  }
}

// Nothing moves once the stop comes: no byte arrives or can leave, and no
// limit is set. Only the stop's wakeup ends the client's wait early; without
// it the wait runs to its own end, seconds past the bound.
TEST(PausableHttp, AStopWakesATransferWaitingOnASilentServer) {
  FakeServer fake;
  quiet_routes(fake);
  fake.start();
  // full keeps a client in the connecting stage. unread lets it connect and then reads nothing, so
  // an upload halts once the buffers of both ends are full.
  const SilentListener full(SilentListener::Queue::Full), unread(SilentListener::Queue::Open);

  // Set by the client as the body arrives and as the upload goes out; read
  // by the stopper.
  std::atomic<bool> body_begun{false};
  std::atomic<std::uint64_t> sent{0}, total{0};
  // Far more than the system buffers of both ends hold.
  http::Request upload{http::Method::Post, unread.url(), {}, http::Body::bytes(std::string(32 << 20, 'x'))};
  // Shows how far the upload got: above zero means that the stage was reached, and below the total
  // of 33554432 bytes means that it was still going on when the stop came.
  upload.on_upload = [&](std::uint64_t s, std::uint64_t t) {
    sent = s;
    total = t;
  };

  // Each stop comes once the stage has surely begun, and late enough that
  // the client is back in its wait.
  struct Case { const char* stage; const http::Request* request; bool lines; std::function<bool()> begun; };
  const http::Request connect{http::Method::Get, full.url()}, answer{http::Method::Get, fake.url("/silent")},
      body{http::Method::Get, fake.url("/halts")};
  // The first two stages give the client nothing to report, so they have no condition and rely on
  // the delay alone. The other two name one: the first line has arrived, or some bytes have left.
  const Case cases[] = {
      {"connecting", &connect, false, nullptr},
      {"waiting for the answer", &answer, false, nullptr},
      {"reading the body", &body, true, [&] { return body_begun.load(); }},
      {"sending the body", &upload, false, [&] { return sent > 0; }},
  };
  for (const Case& c : cases) {
    const auto took = testing::time_to_stop(
        300ms,
        [&](std::stop_token stop) {
          // Reading the body goes through send_lines because its reader is called while the
          // transfer still runs. With send() the test would learn of the body after it was
          // complete.
          if (c.lines)
            http::send_lines(*c.request, [&](std::string_view line) { body_begun = line == "begun"; }, stop);
          else
            http::send(*c.request, stop);
        },
        c.begun);
    EXPECT_LT(took, testing::kPauseBound) << c.stage;
  }
  // These guard the test itself: without them a stop that came too early, in another stage, would
  // pass as a quick one.
  EXPECT_TRUE(body_begun.load()) << "the body had begun when the stop came";
  EXPECT_GT(sent.load(), 0u) << "the upload had begun when the stop came";
  EXPECT_LT(sent.load(), total.load()) << "the upload was not done when the stop came";
}

// The token is checked before anything leaves. For a request that costs money, a stop that came
// first must mean that the service never heard of it.
TEST(PausableHttp, AStoppedTokenSendsNothing) {
  FakeServer fake;
  fake.routes().Post("/x", [](const httplib::Request&, httplib::Response&) {});
  fake.start();
  std::stop_source stop;
  stop.request_stop();
  try {
    http::send({http::Method::Post, fake.url("/x"), {}, http::Body::bytes("paid work")}, stop.get_token());
    ADD_FAILURE() << "sent";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_paused());
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpFailure, ATimeLimitEndsTheWholeRequestAsATransportFailure) {
  FakeServer fake;
  slow_route(fake);
  fake.routes().Get("/late", [&fake](const httplib::Request&, httplib::Response& res) {
    // At most 100 waits of 20 ms, about 2 s, against a limit of 300 ms. If the limit did not work,
    // "late" would arrive and the test would report it instead of hanging.
    for (int i = 0; i < 100 && !fake.stopping(); ++i) std::this_thread::sleep_for(20ms);  // not a bound: the answer's pace
    res.set_content("late", "text/plain");
  });
  fake.routes().Get("/quick", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  fake.start();

  struct Case { const char* path; http::Failure::Kind kind; };
  // A reply that keeps coming is cut off, one that never starts is unreachable.
  for (const Case& c : {Case{"/slow", http::Failure::Kind::CutOff}, Case{"/late", http::Failure::Kind::Unreachable}}) {
    http::Request request{http::Method::Get, fake.url(c.path)};
    // Counts for the request as a whole. /slow sends two bytes every 20 ms and so never falls
    // quiet, yet it has to end.
    request.time_limit = 300ms;
    auto began = std::chrono::steady_clock::now();
    try {
      http::send(request);
      ADD_FAILURE() << c.path << " ended by itself";
    } catch (const http::Failure& f) {
      EXPECT_EQ(f.kind(), c.kind) << c.path << ": " << f.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, testing::scaled(3s)) << c.path;
  }
  // A limit that is not reached changes nothing: the reply comes back as usual.
  http::Request quick{http::Method::Get, fake.url("/quick")};
  quick.time_limit = 5s;
  EXPECT_EQ(http::send(quick).body, "ok");
}

TEST(HttpFailure, AStallLimitEndsAQuietRequestButNotASlowOne) {
  FakeServer fake;
  quiet_routes(fake);
  fake.routes().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      // 25 bytes, 100 ms apart, take 2.5 s. That is longer than the stall limit of 2 s used below,
      // though no single gap comes near it, so a limit that measured the whole request would fail
      // here.
      for (int i = 0; i < 25; ++i) {  // not a bound: the trickle's pace
        std::this_thread::sleep_for(100ms);
        if (!sink.write("x", 1)) return false;
      }
      sink.done();
      return true;
    });
  });
  fake.routes().Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  fake.start();

  // Neither reply ends by itself, so only the limit ends the request. A reply
  // that began ("/halts" answers at once) is cut off; but a machine too busy
  // to answer within the limit leaves a reply that never began, which says
  // nothing of a cut-off one: such a try is made again.
  struct Case { const char* path; http::Failure::Kind kind; };
  for (const Case& c : {Case{"/silent", http::Failure::Kind::Unreachable}, Case{"/halts", http::Failure::Kind::CutOff}}) {
    // The loop has no condition of its own: the break at its end leaves it after the checks. Just
    // the cut-off case can go round again, when no line had arrived, and no more than four times:
    // the fifth try is judged whatever happened.
    for (int tries = 1;; ++tries) {
      http::Request request{http::Method::Get, fake.url(c.path)};
      request.limits.stall = 300ms;
      bool began = false;
      const auto start = std::chrono::steady_clock::now();
      try {
        // The reader sets the flag at the first line, which is how the test knows that a reply had
        // begun.
        http::send_lines(request, [&](std::string_view) { began = true; });
        ADD_FAILURE() << c.path << " ended by itself";
      } catch (const http::Failure& f) {
        if (c.kind == http::Failure::Kind::CutOff && !began && tries < 5) continue;
        EXPECT_EQ(f.kind(), c.kind) << c.path;
        EXPECT_STREQ(f.what(), "nothing came or went for 0.3 s") << c.path;
      }
      // The lower bound shows that the request ended because of the limit and not earlier for some
      // other reason.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << c.path;
      break;
    }
  }

  // Slow but alive, in either direction: a byte every 100 ms for 2.5 s, and a
  // body of several megabytes, pass a limit of 2 s (room for a loaded machine).
  http::Request trickle{http::Method::Get, fake.url("/trickle")};
  trickle.limits.stall = 2s;
  EXPECT_EQ(http::send(trickle).body, std::string(25, 'x'));
  // 8 << 20 is 8388608 bytes. The server answers with the size it received, so an upload ended too
  // early cannot pass.
  http::Request upload{http::Method::Post, fake.url("/upload"), {}, http::Body::bytes(binary_bytes(8 << 20))};
  upload.limits.stall = 2s;
  EXPECT_EQ(http::send(upload).body, std::to_string(8 << 20));
}

TEST(HttpFailure, AConnectLimitEndsAConnectionNobodyTakes) {
  const SilentListener listener(SilentListener::Queue::Full);
  http::Request request{http::Method::Get, listener.url()};
  // The connection attempt has its own, shorter limit. No byte can move before there is a
  // connection, so a working stall limit alone would end this request too, but only after 5 s.
  request.limits.connect = 300ms;
  request.limits.stall = 5s;  // longer: only the connect limit may end it
  const auto began = std::chrono::steady_clock::now();
  try {
    http::send(request);
    ADD_FAILURE() << "connected";
  } catch (const http::Failure& f) {
    EXPECT_EQ(f.kind(), http::Failure::Kind::Unreachable) << f.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, testing::scaled(3s));
}

TEST(PausableHttp, AReplyCompleteWhenTheStopComesIsKept) {
  FakeServer fake;
  fake.routes().Get("/done", [](const httplib::Request&, httplib::Response& res) { res.set_content("one\ntwo\n", "text/plain"); });
  fake.start();
  std::stop_source stop;
  std::vector<std::string> lines;
  // The stop arrives while the last bytes of the reply are being read.
  http::Response r = http::send_lines({http::Method::Get, fake.url("/done")},
                                      [&](std::string_view line) {
                                        // Requests the stop from inside the reader, at the first
                                        // of two lines. The second line must still be delivered
                                        // and the Response returned: a reply that is already
                                        // there, and perhaps paid for, is not thrown away for a
                                        // pause.
                                        lines.emplace_back(line);
                                        stop.request_stop();
                                      },
                                      stop.get_token());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(HttpSession, KeepsOneConnectionAcrossRequestsAndAStop) {
  FakeServer fake;
  // Lets the server answer many requests on one connection, so that a new connection would be the
  // client's doing and not the server's.
  fake.routes().set_keep_alive_max_count(100);
  fake.routes().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    // Answers with the port at the client's end. Two equal answers mean one connection, as a new
    // one would get another port.
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  fake.routes().Post("/echo", echo);
  slow_route(fake);
  fake.start();

  http::Session session;
  const auto port = [&] { return session.send({http::Method::Get, fake.url("/port")}).body; };
  const std::string first = port();
  const auto body = binary_bytes(300000);
  const auto file = write_file("body.bin", body);
  // Five bytes from offset 1000 of the file. The gap after POST is two spaces because the request
  // has no x-test header. The port is asked for again afterwards, to show that an upload in
  // between does not cost the session its kept connection.
  EXPECT_EQ(session.send({http::Method::Post, fake.url("/echo"), {}, http::Body::file({file, "", 1000, 5})}).body,
            "POST  " + body.substr(1000, 5));
  EXPECT_EQ(port(), first) << "the same connection serves every request";

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  try {
    session.send({http::Method::Get, fake.url("/slow")}, stop.get_token());
    ADD_FAILURE() << "the transfer ended by itself";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_paused()) << e.text();
  }
  stopper.join();
  // Just that an answer comes is checked, not its port: the connection of a transfer broken off
  // halfway may have to be given up.
  EXPECT_FALSE(port().empty()) << "a stopped transfer leaves the session usable";
}

// Every way an answer fails after the service did the work, as the transport
// tells it: a gateway's page is an answer of its status; a connection closed
// before a byte, or silent past the stall limit, is no reply; a cut body is
// a reply cut off. The work is done once, whatever the fate, also when the
// session holds a kept connection.
TEST(HttpFailure, AnAnswerLostAfterTheWorkIsToldAndTheWorkIsDoneOnce) {
  // A status of 0 says that send() should throw a Failure of the given kind. For the two gateway
  // fates kind is left at its default and is not looked at, since an answer comes back.
  struct Case {
    testing::Fate fate;
    long status;  // 0: a transport failure
    http::Failure::Kind kind;
  };
  const Case cases[] = {
      {testing::Fate::BadGateway, 502, {}},
      {testing::Fate::GatewayTimeout, 504, {}},
      {testing::Fate::Closed, 0, http::Failure::Kind::Unreachable},
      {testing::Fate::Cut, 0, http::Failure::Kind::CutOff},
      {testing::Fate::Stall, 0, http::Failure::Kind::Unreachable},
  };
  for (const bool kept : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = std::string(testing::fate_name(c.fate)) + (kept ? ", kept connection" : "");
      FakeServer fake;
      fake.routes().set_keep_alive_max_count(100);
      // Atomic because the handler adds to it on one of the server's threads while the test reads
      // it on its own.
      std::atomic<int> made{0};
      fake.routes().Get("/look", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
      });
      fake.routes().Post("/make", [&](const httplib::Request&, httplib::Response& res) {
        // Counts the work itself. The fate strikes after the handler has run, so a client that
        // quietly sent the request again would bring this to 2.
        ++made;
        res.set_content(R"({"id":42,"made":"a thing with a longer answer"})", "application/json");
      });
      fake.fail_after_work("POST", "/make", c.fate);
      fake.start();
      http::Session session;
      // Leaves an idle connection in the session, the situation in which a client is tempted to
      // reuse it and to repeat the request when it turns out closed.
      if (kept) session.send({http::Method::Get, fake.url("/look")});
      http::Request make{http::Method::Post, fake.url("/make"), {}, http::Body::json({{"a", 1}})};
      // Needed for the Stall fate, which would otherwise leave the client waiting; 300 ms of
      // silence ends it.
      make.limits.stall = 300ms;
      try {
        const http::Response reply = session.send(make);
        EXPECT_EQ(reply.status, c.status) << name;
        EXPECT_NE(reply.text().find("Gateway"), std::string::npos) << name;
      } catch (const http::Failure& failure) {
        // Reached by a gateway case, this fails because its status is not 0; a transport case that
        // returned a reply fails above in the same way. So neither outcome can stand in for the
        // other.
        EXPECT_EQ(c.status, 0) << name << ": " << failure.what();
        EXPECT_EQ(failure.kind(), c.kind) << name << ": " << failure.what();
        EXPECT_TRUE(failure.sent()) << name << ": the request reached the service";
      }
      EXPECT_EQ(made, 1) << name << ": the request reached the service once";
      const auto seen = fake.requests();
      // With a kept connection the GET to /look comes first, hence 2. It is an ASSERT because
      // back() below needs at least one request.
      ASSERT_EQ(seen.size(), kept ? 2u : 1u) << name;
      EXPECT_FALSE(seen.back().kept) << name << ": a post goes out on a connection of its own";
      EXPECT_EQ(seen.back().failed, c.fate) << name;
      EXPECT_EQ(fake.failed_after_work(), 1) << name;
    }
  }
}

// A kept connection that the server closes before a byte of the answer: a
// request that is not safe to repeat is never sent again by the transport,
// whatever its body, and the lost answer is a transport failure. One its
// caller marks safe to repeat (an upload's chunk) goes out on the kept
// connection, and curl sends it again for its answer; the mark holds only
// at the address the caller sent it to, not where a redirect moves it.
TEST(HttpSession, ARequestNotSafeToRepeatIsNeverSentTwice) {
  struct Case {
    const char* name;
    http::Method method;
    // A function, so that a case builds its body when its turn comes.
    std::function<http::Body()> body;
    bool safe = false;
    const char* path = "/make";
  };
  const auto file = write_file("part.bin", binary_bytes(5000));
  // Bytes 1000 to 2999 of a 5000-byte file, as one chunk of an upload. The server answers with the
  // size of the body, so "2000" means that the chunk arrived whole.
  const auto chunk = [&] { return http::Body::file({file, "", 1000, 2000}); };
  const Case cases[] = {
      {"a JSON post", http::Method::Post, [] { return http::Body::json({{"title", "Low Tide"}}); }},
      {"a form post", http::Method::Post, [] { return http::Body::form({http::Part::field("title", "Low Tide")}); }},
      {"a file post", http::Method::Post, [&] { return http::Body::file({file}); }},
      {"a put", http::Method::Put, [&] { return http::Body::file({file}); }},
      {"a chunk marked safe to repeat", http::Method::Post, chunk, true},
      {"a chunk marked safe to repeat, moved by a 307", http::Method::Post, chunk, true, "/moved"},
  };
  for (const Case& c : cases) {
    FakeServer fake;
    fake.routes().set_keep_alive_max_count(100);
    fake.routes().Get("/look", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
    const auto made = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    };
    fake.routes().Post("/make", made);
    fake.routes().Put("/make", made);
    fake.routes().Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/make", 307); });
    // Set for one request to /make, under the method the case uses. The handler runs, the
    // connection closes without an answer, and a second request to /make would be answered
    // normally.
    fake.fail_after_work(c.method == http::Method::Put ? "PUT" : "POST", "/make", testing::Fate::Closed);
    fake.start();
    http::Session session;
    // Gives the session a kept connection before the request under test, so the client has the
    // choice of using it or opening another.
    session.send({http::Method::Get, fake.url("/look")});
    http::Request make{c.method, fake.url(c.path), {}, c.body()};
    make.safe_to_repeat = c.safe;
    // Two conditions: the request is marked and it goes straight to /make. The chunk that is moved
    // there by a 307 carries the mark but is expected to fail like the unmarked ones. std::string
    // makes this a comparison of text and not of pointers.
    const bool repeated = c.safe && c.path == std::string("/make");
    if (repeated) {
      const http::Response reply = session.send(make);
      EXPECT_EQ(reply.status, 200) << c.name;
      // The first attempt had already read the file range, so the repeat has to go back to offset
      // 1000 and read it again.
      EXPECT_EQ(reply.body, "2000") << c.name << ": the body went again whole";
    } else {
      EXPECT_THROW(session.send(make), http::Failure) << c.name;
    }
    std::vector<testing::SeenRequest> sent;
    // Looks at /make alone: the GETs and the request to /moved would otherwise add to the count of
    // attempts.
    for (const auto& seen : fake.requests())
      if (seen.path == "/make") sent.push_back(seen);
    ASSERT_EQ(sent.size(), repeated ? 2u : 1u) << c.name;
    // The two go together: a kept connection may have been closed by the server unnoticed, so a
    // request that must not be repeated goes on a new one.
    EXPECT_EQ(sent[0].kept, repeated) << c.name << ": only a request safe to repeat goes on the kept connection";
    // The session goes on: the next request gets its answer.
    EXPECT_EQ(session.send({http::Method::Get, fake.url("/look")}).status, 200) << c.name;
  }
}

}  // namespace
}  // namespace varnelle
