// JSON nested far deeper than any record, wherever the studio reads JSON
// from: each is refused as a fault of that one thing, and nothing crashes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/call.hpp"
#include "core/engines/gemini_client.hpp"
#include "core/jobs/job.hpp"
#include "core/settings.hpp"
#include "fakes/http_server.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"

namespace varnelle {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

// Far above the 256 levels the reader accepts, so no case here depends on the exact limit.
constexpr std::size_t kLevels = 10000;

// Built once and shared by reference, with every bracket closed: the text is valid JSON, and depth
// is the only thing wrong with it.
const std::string& deep_text() {
  static const std::string text = std::string(kLevels, '[') + std::string(kLevels, ']');
  return text;
}

// Built level by level: copying a value this deep would itself recurse once per level.
json::Value deep_value() {
  json::Value v = json::Value::array();
  // Counting starts at 1 because the innermost array is already the first level.
  for (std::size_t i = 1; i < kLevels; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// Writes a small valid job through the real save, so the list has one good entry to keep beside
// the damaged one.
void save_job(const fs::path& dir, const std::string& id) {
  jobs::Job job;
  job.id = id;
  job.tool = Tool::Split;
  job.dir = dir;
  job.settings = json::Value::object();
  job.parts_total = 1;
  job.save();
}

}  // namespace

TEST(DeepJson, FilesNestedTooDeepReadAsDamaged) {
  testing::LibraryApp lib;
  const fs::path film = lib.film("Kept", 1);
  save_job(film, "kept-1");
  write_text(jobs::Job::path(film, "deep-1"), deep_text());
  write_text(lib.dir / "Deep" / "film.json", deep_text());

  const auto films = lib.ok("list_films");
  ASSERT_EQ(films.size(), 1u) << "the film whose film.json is too deep is left out";
  EXPECT_EQ(films[0]["title"], "Kept");
  const auto jobs = lib.ok("list_jobs");
  ASSERT_EQ(jobs.size(), 1u) << "the job file that is too deep is left out";
  EXPECT_EQ(jobs[0]["id"], "kept-1");
  // Loading the file directly does throw, where the list just leaves it out. The text is one line
  // of brackets, so the first one past the limit of 256 stands in column 257.
  EXPECT_EQ(testing::error_text([&] { jobs::Job::load(jobs::Job::path(film, "deep-1")); }),
            "could not read JSON: nested more than 256 levels deep at line 1 column 257");

  write_text(lib.fake.shell.config_dir() / "settings.json", deep_text());
  EXPECT_EQ(lib.ok("get_settings")["library_dir"], (fs::path(std::getenv("HOME")) / "Movies" / "Varnelle").string())
      << "a settings file that is too deep gives the defaults";
}

TEST(DeepJson, ServiceRepliesNestedTooDeepAreFaults) {
  testing::FakeServer server;
  server.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(deep_text(), "application/json");
  });
  server.routes().Get("/refused", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"error\":" + deep_text() + "}", "application/json");
  });
  server.start();
  try {
    // A good status with an unreadable body must end as a Json error. The 500 reply below takes
    // another way: its message is made from the status and the raw text.
    gemini_stt::json(http::Request(http::Method::Get, server.url("/ok")), {});
    ADD_FAILURE() << "a reply this deep was read";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Json);
  }
  // The quote is 200 characters long: the 9 of {"error": and then 191 brackets.
  EXPECT_EQ(testing::error_text([&] { gemini_stt::json(http::Request(http::Method::Get, server.url("/refused")), {}); }),
            "Gemini answered 500 Internal Server Error ({\"error\":" + std::string(191, '[') +
                "). Resume to try again.")
      << "an error reply too deep to read is quoted by its first characters";
}

TEST(DeepJson, ArgumentsNestedTooDeepAreArgumentErrors) {
  testing::LibraryApp lib;
  const std::string settings_before = testing::read_text(lib.fake.shell.config_dir() / "settings.json");
  struct Case { const char* command; const char* key; };
  const Case cases[] = {
      {"set_settings", "settings"},  // a sync command, its argument read as a record
      {"list_jobs", "dir"},          // an async command, under a key it never reads
  };
  for (const auto& c : cases) {
    json::Value args = json::Value::object();
    // The value is moved into place and then on into the call, so the test itself makes no deep
    // copy.
    args[c.key] = deep_value();
    const auto answer = testing::call(lib.fake.app, c.command, std::move(args));
    EXPECT_FALSE(answer.ok) << c.command;
    // The depth is found in a value that was already built, not in text, so this message has no
    // line or column. The parse only takes the quotes off the answer.
    EXPECT_EQ(json::parse(answer.json),
              fmt::format("invalid args `{}` for command `{}`: nested more than 256 levels deep", c.key, c.command));
  }
  // The refused set_settings must not have touched the saved file.
  EXPECT_EQ(testing::read_text(lib.fake.shell.config_dir() / "settings.json"), settings_before);
}

}  // namespace varnelle
