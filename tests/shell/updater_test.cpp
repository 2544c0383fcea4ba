/*
 * Checks the updater against HTTP servers on the loopback interface, from comparing versions to
 * putting a signed program in place. A test gives a listing's address to updater::check, and the
 * install tests pass the release that comes back to download_and_install, with a public key and a
 * small file as the installed program. A Signer makes the keys and signatures, so a test can pair
 * bytes, signature and key that do or do not belong together.
 */
#ifdef VARNELLE_SHELL_TESTS
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/error.hpp"
#include "shell/minisign.hpp"
#include "shell/updater.hpp"
#include "signer.hpp"
#include "support/temp_home.hpp"

namespace varnelle::shell {
namespace {
namespace fs = std::filesystem;
using testing::Signer;

// An update server on 127.0.0.1 with one release: latest.json and the program.
class UpdateServer {
 public:
  UpdateServer(std::string version, std::string program, std::string signature) : program_(std::move(program)) {
    // The port must be known before the listing is built: base() reads port_ for the release's
    // url.
    port_ = server_.bind_to_any_port("127.0.0.1");
    nlohmann::json listing = {
        {"version", version},
        {"notes", "Faster voices."},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{updater::platform_target(), {{"url", base() + "/downloads/varnelle"}, {"signature", signature}}}}}};
    // The listing is a local of this constructor, so the handler keeps a copy of its own.
    server_.Get("/downloads/latest.json", [listing](const httplib::Request&, httplib::Response& res) {
      res.set_content(listing.dump(), "application/json");
    });
    server_.Get("/downloads/varnelle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(program_, "application/octet-stream");
    });
    // listen_after_bind blocks until the server stops, hence the thread. The wait below holds the
    // constructor until the server runs, so the first request and the destructor's stop() both
    // find it running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateServer() {
    // Stopping makes the listening call return, which join() waits for; a std::thread destroyed
    // while joinable would end the program.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return base() + "/downloads/latest.json"; }

 private:
  httplib::Server server_;
  std::string program_;
  int port_ = 0;
  std::thread thread_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path installed_program() {
  fs::path program = varnelle::testing::temp_dir("app") / "varnelle";
  // The unnamed stream closes at the end of this statement, so the text is in the file before the
  // permissions are set.
  std::ofstream(program) << "old program";
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(UpdaterVersions, ComparesAsReleaseNumbers) {
  struct Case { const char* a; const char* b; int order; };
  // As text, 0.10.0 would come before 0.9.9, since '1' sorts before '9'; as numbers, 10 is above
  // 9. A beta comes before its release, what follows '+' does not count, and a missing part counts
  // as 0.
  const Case cases[] = {
      {"0.2.0", "0.2.0", 0}, {"0.2.1", "0.2.0", 1}, {"0.10.0", "0.9.9", 1}, {"1.2.9", "1.2.10", -1},
      {"v0.3.0", "0.2.0", 1}, {"0.3.0-beta.1", "0.3.0", -1}, {"0.3.0+build7", "0.3.0", 0}, {"1.0", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    int got = updater::compare_versions(c.a, c.b);
    // Only the sign is compared: a result of 5 gives 1 - 0 = 1, and one of -3 gives 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
}

TEST(UpdaterCheck, FindsANewerReleaseOnly) {
  Signer signer;
  UpdateServer server("0.3.0", "new", signer.sign("new"));
  auto release = updater::check(server.endpoint(), "0.2.0");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "0.3.0");
  EXPECT_EQ(release->notes, "Faster voices.");
  EXPECT_EQ(release->url, server.base() + "/downloads/varnelle");
  EXPECT_FALSE(updater::check(server.endpoint(), "0.3.0"));
  EXPECT_FALSE(updater::check(server.endpoint(), "0.4.0"));
}

TEST(UpdaterCheck, AnAnswerNestedTooDeepCannotBeRead) {
  // A listing that would offer a release, but with notes nested 10,000 levels deep.
  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string notes = std::string(10000, '[') + std::string(10000, ']');
  server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"9.9.9","notes":)" + notes + "}", "application/json");
  });
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  try {
    updater::check("http://127.0.0.1:" + std::to_string(port) + "/latest.json", "0.2.0");
    // FAIL() would return from the test here and skip the join below; ADD_FAILURE() records the
    // failure and goes on.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "The update server's answer could not be read.");
  }
  server.stop();
  thread.join();
}

TEST(UpdaterCheck, UnreachableServerIsAClearError) {
  // A port that was free a moment ago: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  int port = ntohs(addr.sin_port);
  try {
    updater::check("http://127.0.0.1:" + std::to_string(port) + "/downloads/latest.json", "0.2.0");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(e.text().find("Could not reach the update server"), std::string::npos) << e.text();
  }
}

TEST(UpdaterInstall, AGoodUpdateReplacesTheProgramWithProgress) {
  Signer signer;
  const std::string program_bytes(200000, 'x');
  UpdateServer server("0.3.0", program_bytes, signer.sign(program_bytes));
  fs::path program = installed_program();
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  // The second callback must get the size of each piece, not a running total: the sum has to come
  // to 200,000.
  updater::Progress progress{[&](std::optional<std::uint64_t> t) { total = t; }, [&](std::uint64_t n) { received += n; }};

  updater::download_and_install(*updater::check(server.endpoint(), "0.2.0"), signer.public_key(), program, progress);

  EXPECT_EQ(read(program), program_bytes);
  EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(total, program_bytes.size());
  EXPECT_EQ(received, program_bytes.size());
  EXPECT_FALSE(fs::exists(program.string() + ".update~"));
}

TEST(UpdaterInstall, RefusesWhatTheTrustedKeyDidNotSign) {
  Signer signer, stranger;
  struct Case { const char* name; std::string signature; std::string key; const char* error; };
  // The first case has the right key but a signature over other bytes. The next two mismatch the
  // keys from either side, and the last is valid base64 that holds no signature.
  const Case cases[] = {
      {"signature of other bytes", signer.sign("something else"), signer.public_key(), "signature is not valid"},
      {"another key", stranger.sign("new program"), signer.public_key(), "signed with another key"},
      {"another configured key", signer.sign("new program"), stranger.public_key(), "signed with another key"},
      {"not a signature", minisign::base64_encode("garbage"), signer.public_key(), "could not be read"},
  };
  for (const auto& c : cases) {
    UpdateServer server("0.3.0", "new program", c.signature);
    fs::path program = installed_program();
    try {
      updater::download_and_install(*updater::check(server.endpoint(), "0.2.0"), c.key, program);
      ADD_FAILURE() << c.name << ": installed";
    } catch (const Error& e) {
      EXPECT_NE(e.text().find(c.error), std::string::npos) << c.name << ": " << e.text();
    }
    // A refused update must leave the installed program as it was.
    EXPECT_EQ(read(program), "old program") << c.name;
  }
}

TEST(UpdaterSignature, TheTrustedCommentIsCovered) {
  Signer signer;
  std::string file = minisign::base64_decode(signer.sign("data", "timestamp:1"));
  // Both comments are 11 characters long, and only the last one changes. The signature of the data
  // itself stays intact, so verify must notice the comment.
  std::string tampered = file.replace(file.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_THROW(minisign::verify("data", minisign::base64_encode(tampered), signer.public_key()), Error);
  // The same comment left unedited passes, which ties the failure above to the edit.
  EXPECT_NO_THROW(minisign::verify("data", signer.sign("data", "timestamp:1"), signer.public_key()));
}

}  // namespace
}  // namespace varnelle::shell
#endif
