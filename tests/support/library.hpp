// Test support: a fake app whose settings point at a library folder of the
// test's own, with films and saved jobs made in it.
#pragma once
#include <filesystem>
#include <string>

#include "core/jobs/job.hpp"
#include "core/settings.hpp"
#include "fakes/fake_shell.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::testing {

struct Library {
  FakeApp fake;
  std::filesystem::path dir;

  explicit Library(std::filesystem::path library = temp_dir("lib")) : dir(std::move(library)) {
    Settings s = Settings::defaults();
    s.library_dir = dir;
    s.save(fake.shell.config_dir());
  }
  // A film folder with only its manifest.
  std::filesystem::path film(const std::string& title, int created_at) {
    write_text(dir / title / "film.json", R"({"version":1,"title":")" + title + R"(","stem":"s","created_at":)" +
                                              std::to_string(created_at) + "}");
    return dir / title;
  }
};

// Saves a job record of two parts in `dir`, for the listings (never run).
inline jobs::Job save_job(const std::filesystem::path& dir, const std::string& id, jobs::JobState state,
                          std::uint64_t updated_at) {
  jobs::Job job;
  job.id = id;
  job.tool = Tool::Split;
  job.dir = dir;
  job.settings = json::Value::object();
  job.state = state;
  job.parts_total = 2;
  job.created_at = 1;
  job.updated_at = updated_at;
  job.save();
  return job;
}

}  // namespace varnelle::testing
