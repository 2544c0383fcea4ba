// The resumable upload against the fake site, both ways, with its retries'
// waits recorded instead of waited.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/publish/client.hpp"
#include "fakes/site.hpp"
#include "fakes/sleeps.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/pause_bound.hpp"
#include "support/temp_home.hpp"

namespace varnelle::publish {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_text;
using testing::FakeSite;
using Fault = FakeSite::Fault;

constexpr std::uint64_t kMiB = 1 << 20;

// The `i / 4093` term keeps the bytes from repeating every 256, which would hide a chunk stored at
// the wrong offset, since chunk sizes are multiples of 256. Byte 0 is 0, while byte 8388608 gets 0
// from the first term and 2049 & 0xFF = 1 from the second.
std::string pattern(std::uint64_t n) {
  std::string out(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + i / 4093) & 0xFF);
  return out;
}

// A signed-in client, a file of `size` bytes and what the upload reported.
struct Upload {
  // Declared before `client`, whose initialiser signs in to it. That makes the sign-in the first
  // request the site records, before any upload starts.
  FakeSite site;
  Client client = Client::login(site.url(), site.email, site.password);
  fs::path file = testing::temp_dir("up") / "episode.mp4";
  std::string bytes;
  fakes::Sleeps sleeps;
  std::vector<float> progress;

  explicit Upload(std::uint64_t size = 20 * kMiB) : bytes(pattern(size)) { testing::write_text(file, bytes); }

  // `progress` is not cleared here, so a second run on the same Upload appends to what the first
  // one reported.
  std::string run(std::stop_token stop = {}) {
    return client.upload("video", file, [this](float f) { progress.push_back(f); }, stop, sleeps.sleeper());
  }
  std::string error() {
    return error_text([this] { run(); });
  }
  std::vector<std::uint64_t> chunk_offsets() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : site.received()) out.push_back(r.offset);
    return out;
  }
  // Turns seconds into the milliseconds that the recorded waits are kept in: {2, 4} becomes 2000
  // ms and 4000 ms. An empty list means no wait at all.
  std::vector<std::chrono::milliseconds> waits(std::initializer_list<int> seconds) const {
    std::vector<std::chrono::milliseconds> out;
    for (int s : seconds) out.push_back(std::chrono::seconds(s));
    return out;
  }
  // Counts since the site started, so a test that makes asks of its own has to subtract them.
  std::size_t asks() const { return site.requests("GET", "/api/upload").size(); }
};

TEST(PublishUpload, RefusesAnEmptyOrMissingFileBeforeAnyRequest) {
  Upload up(0);
  EXPECT_EQ(up.error(), up.file.string() + " is empty.");
  fs::remove(up.file);
  EXPECT_EQ(up.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(up.asks(), 0u);
  EXPECT_EQ(up.site.requests().size(), 1u) << "only the sign-in";
}

// The literal id pins the whole-seconds form. A change to how it is computed would lose touch with
// uploads the site already holds under such ids.
TEST(PublishUpload, TheIdFollowsPathSizeAndModificationTime) {
  EXPECT_EQ(upload_id("/films/ep 1.mp4", 1048576, 1700000000), "b3bf312200d8066cea174d78b86240d3");
  Upload up(1000);
  up.run();
  up.run();
  const auto asked = up.site.requests("GET", "/api/upload");
  // The first run asks twice, under its own id and then the earlier form, as the site holds
  // nothing yet. The second finds the file under its own id and asks once, so `asked[2]` is the
  // second run's. The count relies on the new file's modification time having a fraction of a
  // second.
  ASSERT_EQ(asked.size(), 3u) << "a new upload asks under the id's earlier form too";
  EXPECT_EQ(asked[0].target, asked[2].target) << "an unchanged file asks under the same id";
  EXPECT_NE(asked[0].target.find("kind=video&id="), std::string::npos);
  EXPECT_NE(asked[0].target.find("&total=1000"), std::string::npos);

  // The two entries are the access and the modification time, here a quarter of a second past the
  // whole second.
  const timeval later[2] = {{1800000000, 250000}, {1800000000, 250000}};
  ASSERT_EQ(::utimes(up.file.c_str(), later), 0);
  up.run();
  EXPECT_NE(up.site.requests("GET", "/api/upload").back().target, asked[0].target) << "a touched file is new";

  // Written again within the same second at the same size: another upload,
  // whose bytes the site then holds.
  std::string again = up.bytes;
  // Flipping one bit changes the content but not the size, so size cannot tell the two files
  // apart.
  again[0] = static_cast<char>(again[0] ^ 1);
  testing::write_text(up.file, again);
  // Set after the write, which would otherwise leave the current time. Only the fraction moves,
  // from .25 to .5, so both contents share one whole-seconds id and differ only in the id that
  // includes the fraction.
  const timeval same_second[2] = {{1800000000, 500000}, {1800000000, 500000}};
  ASSERT_EQ(::utimes(up.file.c_str(), same_second), 0);
  EXPECT_EQ(up.site.stored(up.run()), again) << "not the site's copy of the earlier bytes";
}

// A file the site holds under the id an earlier version gave it (its
// modification time in whole seconds) is not sent again: the upload goes on
// under that id from what the site holds there. What the site holds under
// the file's own id comes first, and a file whose time has no fraction has
// one id and one ask.
TEST(PublishUpload, GoesOnUnderTheIdAnEarlierVersionGaveTheFile) {
  // Less than one 8 MiB chunk, so whatever the site lacks fits in a single request.
  constexpr std::uint64_t kSize = 3 * kMiB;
  struct Case {
    const char* name;
    long ns;                       // the fraction of the file's modification time
    std::uint64_t earlier, own;    // bytes the site holds under each id
    std::size_t asks;
    bool under_earlier;            // the name is the earlier id's
    std::uint64_t sent;            // bytes sent by the upload
  };
  // In the second row the own id holds nothing, so a second ask goes out under the earlier id,
  // finds 1 MiB, and the remaining 2 MiB are sent. In the third the own id already holds 2 MiB, so
  // the earlier one is not asked about and 1 MiB is sent.
  const Case cases[] = {
      {"held whole under the earlier id", 250000000, kSize, 0, 2, true, 0},
      {"held in part under the earlier id", 250000000, kMiB, 0, 2, true, kSize - kMiB},
      {"held under both: its own id first", 250000000, kMiB, 2 * kMiB, 1, false, kSize - 2 * kMiB},
      {"held nowhere", 250000000, 0, 0, 2, false, kSize},
      {"a time in whole seconds: one id", 0, kSize, 0, 1, true, 0},
      {"a time in whole seconds, held nowhere: one ask", 0, 0, 0, 1, false, kSize},
  };
  for (const Case& c : cases) {
    Upload up(kSize);
    const timespec times[2] = {{1800000000, c.ns}, {1800000000, c.ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, up.file.c_str(), times, 0), 0);
    const std::string earlier = upload_id(up.file, kSize, 1800000000);
    // A zero fraction yields the same id as the three-argument form. The rows in whole seconds
    // depend on that.
    const std::string own = upload_id(up.file, kSize, 1800000000, static_cast<std::uint32_t>(c.ns));
    // What an upload under `id` left on the site: its first `n` bytes.
    const auto hold = [&](const std::string& id, std::uint64_t n) {
      // Returning before the ask leaves the site without any trace of an id that should hold
      // nothing.
      if (n == 0) return;
      const std::string address = fmt::format("/api/upload?kind=video&id={}&total={}", id, kSize);
      up.client.send(up.client.req(http::Method::Get, address));
      http::Request chunk = up.client.req(http::Method::Post, address + "&offset=0");
      chunk.body = http::Body::bytes(up.bytes.substr(0, n));
      up.client.send(chunk);
    };
    hold(earlier, c.earlier);
    // Without a fraction both ids are one, and it has been prepared already.
    if (c.ns) hold(own, c.own);
    // Both baselines are taken after `hold`, whose own asks and bytes would otherwise count as the
    // upload's.
    const std::size_t asks_before = up.asks();
    const std::uint64_t bytes_before = up.site.bytes_received();

    const std::string name = up.run();
    EXPECT_EQ(name, "video/" + (c.under_earlier ? earlier : own)) << c.name;
    EXPECT_EQ(up.site.stored(name), up.bytes) << c.name;
    EXPECT_EQ(up.asks() - asks_before, c.asks) << c.name;
    EXPECT_EQ(up.site.bytes_received() - bytes_before, c.sent) << c.name;
    if (c.under_earlier) {
      // With a fraction, nothing may have been stored under the own id as well. Without one, `own`
      // is the earlier id and so names the whole file.
      EXPECT_EQ(up.site.stored("video/" + own), c.ns ? "" : up.bytes) << c.name << ": one copy";
    }
  }
}

TEST(PublishUpload, SendsChunksOfEightMebibytesAndReportsEach) {
  Upload up(20 * kMiB);
  const std::string name = up.run();
  EXPECT_EQ(up.site.stored(name), up.bytes);
  // 20 MiB splits into 8, 8 and a last chunk of 4, so the reported fractions are 8/20, 16/20 and
  // 20/20.
  EXPECT_EQ(up.chunk_offsets(), (std::vector<std::uint64_t>{0, 8 * kMiB, 16 * kMiB}));
  EXPECT_EQ(up.site.received().back().bytes, 4 * kMiB);
  EXPECT_EQ(up.progress, (std::vector<float>{0.4f, 0.8f, 1.0f}));
  for (const auto& chunk : up.site.requests("POST", "/api/upload")) {
    EXPECT_FALSE(chunk.has_header("Content-Type")) << chunk.target;
    EXPECT_EQ(chunk.header("Cookie"), "rb_session=tok-1");
    EXPECT_EQ(chunk.header("Origin"), up.site.url());
  }
  EXPECT_TRUE(up.sleeps.waits.empty());
}

TEST(PublishUpload, ASiteHoldingTheWholeFileGetsOneEmptyChunk) {
  Upload up(3000);
  // The injected ask claims all 3000 bytes are held. There is nothing left to send, but the stored
  // name comes only in a chunk's reply, so an empty chunk is posted at offset 3000 to get it.
  up.site.inject(Fault::answer("GET", "/api/upload", 200, R"({"offset":3000})"));
  up.site.inject(Fault::answer("POST", "/api/upload", 200, R"({"name":"video/held"})"));
  EXPECT_EQ(up.run(), "video/held");
  ASSERT_EQ(up.site.received().size(), 1u);
  EXPECT_EQ(up.site.received()[0].offset, 3000u);
  EXPECT_EQ(up.site.received()[0].bytes, 0u);
}

TEST(PublishUpload, GoesOnFromTheOffsetTheSiteNamesEvenBackwards) {
  Upload up(20 * kMiB);
  // The second chunk is answered 409 with an offset before it; the site then
  // refuses that offset and names its own.
  up.site.inject(Fault::answer("POST", "/api/upload", 409, R"({"offset":0})", 1, 1));
  // The upload obeys the injected 0 and sends the first chunk again. The site, which already has 8
  // MiB, refuses it and names 8 MiB, from where the upload finishes. A 409 that names an offset is
  // a direction, not a failure, so no wait is recorded.
  const std::string name = up.run();
  EXPECT_EQ(up.site.stored(name), up.bytes);
  EXPECT_EQ(up.chunk_offsets(), (std::vector<std::uint64_t>{0, 8 * kMiB, 0, 8 * kMiB, 16 * kMiB}));
  EXPECT_TRUE(up.sleeps.waits.empty());
}

TEST(PublishUpload, RetriesTransientFailuresAfterAskingAgain) {
  {
    Upload up(20 * kMiB);
    // The last arguments are how many requests the fault hits and how many it lets through first.
    // Two failures before the first accepted chunk give waits of 2 and 4 s; four in a row after it
    // give 2, 4, 8 and 16 s.
    up.site.inject(Fault::of(Fault::Kind::Drop, "POST", "/api/upload", 2));
    up.site.inject(Fault::of(Fault::Kind::CutBody, "POST", "/api/upload", 4, 1));
    const std::string name = up.run();
    EXPECT_EQ(up.site.stored(name), up.bytes);
    EXPECT_EQ(up.sleeps.waits, up.waits({2, 4, 2, 4, 8, 16})) << "the count starts again after an accepted chunk";
    EXPECT_EQ(up.asks(), 8u) << "the first ask, under the id and its earlier form, and one after each wait";
  }
  {
    Upload up(1000);
    // A 502 counts as passing trouble and is tried again after 2 s, while the 400 in the next
    // block is final and ends the upload without a wait.
    up.site.inject(Fault::answer("POST", "/api/upload", 502, ""));
    up.run();
    EXPECT_EQ(up.sleeps.waits, up.waits({2}));
  }
  {
    Upload up(1000);
    up.site.inject(Fault::answer("POST", "/api/upload", 400, ""));
    EXPECT_EQ(up.error(), "The site answered 400 Bad Request.");
    EXPECT_TRUE(up.sleeps.waits.empty());
  }
  {
    Upload up(1000);
    up.site.inject(Fault::of(Fault::Kind::Drop, "POST", "/api/upload", 6));
    // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
    // transport's own wording open.
    EXPECT_EQ(up.error().rfind("Could not reach the site: ", 0), 0u);
    EXPECT_EQ(up.sleeps.waits, up.waits({2, 4, 8, 16, 32})) << "the sixth failure in a row is the last";
  }
  {
    Upload up(1000);
    up.site.inject(Fault::of(Fault::Kind::Drop, "POST", "/api/upload"));
    up.site.inject(Fault::answer("GET", "/api/upload", 400, "", 1, 1));
    EXPECT_EQ(up.error(), "The site answered 400 Bad Request.") << "a failed ask after a wait ends the upload";
  }
}

// A chunk's answer lost after the site kept it, in each way a network loses
// it, at the first, a middle and the last chunk. Chunks share the kept
// connection, so one closed before a byte of the answer is sent again by the
// transport at once; the site answers the repeat with the offset it wants
// next (for the last chunk the file's size, whose empty chunk gets the
// name). Either way the site ends with one stored file, the right bytes.
TEST(PublishUpload, AChunkWhoseAnswerWasLostIsStoredOnce) {
  const std::vector<std::uint64_t> chunks = {0, 8 * kMiB, 16 * kMiB};
  for (const testing::Fate fate : {testing::Fate::Closed, testing::Fate::BadGateway, testing::Fate::Cut}) {
    for (std::size_t lost = 0; lost < chunks.size(); ++lost) {
      const std::string name = fmt::format("{}, chunk {}", testing::fate_name(fate), lost + 1);
      Upload up(20 * kMiB);
      // The site does the work first and then loses the answer, once, after letting `lost` chunks
      // pass normally.
      up.site.fail_after_work("POST", "/api/upload", fate, 1, static_cast<int>(lost));
      const std::string stored = up.run();
      EXPECT_EQ(up.site.stored_names(), std::vector<std::string>{stored}) << name;
      // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 20 MiB.
      EXPECT_TRUE(up.site.stored(stored) == up.bytes) << name;
      EXPECT_EQ(up.progress.back(), 1.0f) << name;

      const bool resent = fate == testing::Fate::Closed;
      std::vector<std::uint64_t> offsets = chunks;
      // With the middle chunk lost to a closed connection the offsets in MiB are 0, 8, 8, 16. With
      // the last one lost they are 0, 8, 16, 16, 20, the final 20 being the empty chunk added
      // below.
      if (resent) offsets.insert(offsets.begin() + static_cast<std::ptrdiff_t>(lost), chunks[lost]);
      if (lost + 1 == chunks.size()) offsets.push_back(20 * kMiB);  // the file's size: the name
      EXPECT_EQ(up.chunk_offsets(), offsets) << name;
      // A resend by the transport is invisible to the upload's retry count, so nothing is waited.
      // The other two fates reach the upload as failures, and it waits 2 s before asking where to
      // go on.
      EXPECT_EQ(up.sleeps.waits, resent ? up.waits({}) : up.waits({2})) << name;
      for (const auto& chunk : up.site.requests("POST", "/api/upload")) {
        if (chunk.failed) EXPECT_TRUE(chunk.kept) << name << ": the chunk went on the kept connection";
      }
    }
  }
}

TEST(PublishUpload, ASiteThatNeverMovesOnEndsTheUpload) {
  {
    Upload up(20 * kMiB);
    // The first chunk passes, then up to 100 answers repeat the offset. That is far more than the
    // upload tolerates, so its own limit ends it, not the fault running out.
    up.site.inject(Fault::of(Fault::Kind::RepeatOffset, "POST", "/api/upload", 100, 1));
    EXPECT_EQ(up.error(), "The site's upload reply made no sense.");
    // One chunk at 0, then six attempts at 8 MiB.
    std::vector<std::uint64_t> sent(7, 8 * kMiB);
    sent[0] = 0;
    EXPECT_EQ(up.chunk_offsets(), sent) << "the sixth answer in a row that does not move on is the last";
    EXPECT_TRUE(up.sleeps.waits.empty());
  }
  {
    Upload up(1000);
    // A negative offset, or one past the end as in the next block, ends the upload at the first
    // reply instead of being tried again.
    up.site.inject(Fault::answer("POST", "/api/upload", 200, R"({"offset":-1})"));
    EXPECT_EQ(up.error(), "The site's upload reply made no sense.");
    EXPECT_EQ(up.site.received().size(), 1u);
  }
  {
    Upload up(1000);
    up.site.inject(Fault::answer("POST", "/api/upload", 200, R"({"offset":5000})"));
    EXPECT_EQ(up.error().rfind("the site asked for bytes past the end of the file", 0), 0u);
  }
}

TEST(PublishUpload, TheStorageWayPutsSignedParts) {
  // A part size that is absent, zero or not a number falls back to 16 MiB, so 40 MiB goes up as
  // 16, 16 and 8.
  for (const auto& part_size : {std::optional<json::Value>(), std::optional<json::Value>(0),
                                std::optional<json::Value>("big")}) {
    Upload up(40 * kMiB);
    up.site.use_storage(part_size);
    const std::string name = up.run();
    EXPECT_EQ(name, "stored-1");
    EXPECT_EQ(up.site.stored(name), up.bytes);
    std::vector<std::uint64_t> sizes;
    for (const auto& r : up.site.received()) sizes.push_back(r.bytes);
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{16 * kMiB, 16 * kMiB, 8 * kMiB}));
    EXPECT_EQ(up.progress, (std::vector<float>{1.0f / 3, 2.0f / 3, 1.0f}));

    const auto r2 = up.site.requests("POST", "/api/upload/r2");
    // One create, a sign for each of the three parts, and one complete.
    ASSERT_EQ(r2.size(), 5u);
    std::string head;
    // The cast is needed because `char` may be signed: byte 5 is 155 and would print as -101.
    for (int i = 0; i < 12; ++i) head += (i ? "," : "") + std::to_string(static_cast<unsigned char>(up.bytes[i]));
    EXPECT_EQ(r2[0].body, R"({"action":"create","head":[)" + head + R"(],"total":41943040})");
    EXPECT_EQ(r2[1].body, R"({"action":"sign","name":"stored-1","part":1,"uploadId":"up-1"})");
    EXPECT_EQ(r2[4].body, R"({"action":"complete","name":"stored-1","total":41943040,"uploadId":"up-1"})");
    for (const auto& call : up.site.requests()) {
      if (call.method != "GET") EXPECT_FALSE(call.kept) << call.target << ": a connection of its own";
    }
    for (const auto& put : up.site.requests("PUT", "/storage/up-1/1")) {
      EXPECT_FALSE(put.has_header("Cookie"));
      EXPECT_FALSE(put.has_header("Origin"));
      EXPECT_FALSE(put.has_header("Content-Type"));
    }
  }
  // A file shorter than 12 bytes sends all it has as the head. These five are 0, 31, 62, 93 and
  // 124, which fit a signed `char`, so no cast is needed below.
  Upload small(5);
  small.site.use_storage(json::Value(16));
  small.site.complete_without_name();
  EXPECT_EQ(small.run(), "stored-1") << "the create reply's name when the complete reply has none";
  EXPECT_EQ(small.site.requests("POST", "/api/upload/r2")[0].body, R"({"action":"create","head":[)" +
                                                                        std::to_string(small.bytes[0]) + "," +
                                                                        std::to_string(small.bytes[1]) + "," +
                                                                        std::to_string(small.bytes[2]) + "," +
                                                                        std::to_string(small.bytes[3]) + "," +
                                                                        std::to_string(small.bytes[4]) +
                                                                        R"(],"total":5})");
}

TEST(PublishUpload, SendsTheFileItOpenedWhenAnotherIsRenamedOverIt) {
  // An episode cut again while it goes up: the new cut is renamed over it
  // while the site holds its answer to the first chunk or part.
  struct Case { const char* name; bool storage; const char* method; const char* path; };
  const Case cases[] = {
      {"in chunks", false, "POST", "/api/upload"},
      {"to storage", true, "PUT", "/storage"},
  };
  for (const auto& c : cases) {
    Upload up(3000);
    if (c.storage)
      up.site.use_storage(json::Value(1000));
    else
      up.site.accept_at_most(1000);
    up.site.hold(c.method, c.path);
    auto sent = std::async(std::launch::async, [&] { return up.run(); });
    // The result is kept and asserted only after the release. Leaving the test here would destroy
    // the future, which blocks until the upload ends, while the site still holds its answer.
    const bool held = up.site.held();
    if (held) {
      const fs::path cut = up.file.parent_path() / "episode.cut.mp4";
      // Differs in size and content, so a piece read through the path after the rename would spoil
      // the stored bytes. The descriptor opened earlier still refers to the replaced file.
      testing::write_text(cut, std::string(4000, 'N'));
      fs::rename(cut, up.file);
    }
    up.site.release();
    const std::string name = sent.get();
    ASSERT_TRUE(held) << c.name;
    EXPECT_EQ(up.site.received().size(), 3u) << c.name << ": three pieces, two of them after the rename";
    EXPECT_TRUE(up.site.stored(name) == up.bytes) << c.name << ": the site holds the original whole";
  }
}

TEST(PublishUpload, StorageRefusalsAreRetriedWithANewSignature) {
  Upload up(1000);
  up.site.use_storage();
  up.site.inject(Fault::answer("PUT", "/storage", 403, "", 6));
  EXPECT_EQ(up.error(), "Storage refused part 1: 403 Forbidden.");
  EXPECT_EQ(up.sleeps.waits, up.waits({2, 4, 8, 16, 32}));
  // Six refusals mean six signs. No complete follows, since the part never went up.
  EXPECT_EQ(up.site.requests("POST", "/api/upload/r2").size(), 7u) << "one create and a sign per attempt";
}

TEST(PublishUpload, OnlyAWebAddressIsPutToAndNoneIsShown) {
  const std::string secret = "?X-Amz-Signature=topsecret";
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/bucket/part" + secret;
  for (const std::string& signed_url :
       std::vector<std::string>{"", "ftp://127.0.0.1/part" + secret, "file:///etc/passwd", closed}) {
    Upload up(1000);
    up.site.use_storage();
    up.site.sign_with(signed_url);
    const std::string text = up.error();
    EXPECT_EQ(text.rfind("Could not reach the site: ", 0), 0u) << signed_url << ": " << text;
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    // An address that cannot be used is treated like an unreachable site and gets the full set of
    // retries.
    EXPECT_EQ(up.sleeps.waits, up.waits({2, 4, 8, 16, 32})) << signed_url;
    EXPECT_TRUE(up.site.received().empty());
  }
}

TEST(PausableUpload, AStopEndsAChunkOrAWaitAtOnce) {
  Upload up(1000);
  up.site.hold("POST", "/api/upload");
  std::stop_source stop;
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    up.site.held();
    // Set before the stop is requested, so it is in place by the time the upload can see the stop
    // and the main thread reads it.
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  const std::string text = error_text([&] { up.run(stop.get_token()); });
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  stopper.join();
  // Released only after the upload has returned, so it was the stop that ended it and not the
  // site's answer.
  up.site.release();
  EXPECT_EQ(text, "paused");
  EXPECT_LT(took, testing::kPauseBound);

  // The wait before a retry is pausable too.
  Upload waiting(1000);
  waiting.site.inject(Fault::of(Fault::Kind::Drop, "POST", "/api/upload"));
  std::stop_source stop2;
  std::thread later([&] {
    // Long enough for the dropped chunk to fail, and well within the first wait of 2 s, so the
    // stop lands during that wait.
    std::this_thread::sleep_for(300ms);
    stopped_at = std::chrono::steady_clock::now();
    stop2.request_stop();
  });
  const std::string text2 = error_text([&] {
    // The real sleeper is needed here, because the recording one returns without waiting and
    // leaves nothing to interrupt.
    waiting.client.upload("video", waiting.file, [](float) {}, stop2.get_token(), engines::real_sleeper());
  });
  const auto took2 = std::chrono::steady_clock::now() - stopped_at;
  later.join();
  EXPECT_EQ(text2, "paused");
  EXPECT_LT(took2, testing::kPauseBound);
}

}  // namespace
}  // namespace varnelle::publish
