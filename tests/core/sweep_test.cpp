#include "core/sweep.hpp"

#include <gtest/gtest.h>

#include "core/chain/chain.hpp"
#include "core/jobs/job.hpp"
#include "support/files.hpp"
#include "support/library.hpp"

namespace varnelle::sweep_test {
namespace {
using jobs::Job;
using jobs::JobState;
using testing::Library;
using testing::read_text;
using testing::save_job;
using testing::write_text;

TEST(JobsSweep, PausesWhatTheLastQuitInterrupted) {
  Library lib;
  const auto a = lib.film("A", 2), b = lib.film("B", 1);
  save_job(a, "run-1", JobState::Running, 5);
  save_job(b, "queue-1", JobState::Queued, 5);
  save_job(b, "done-1", JobState::Done, 5);
  const std::string done_before = read_text(Job::path(b, "done-1"));
  write_text(b / ".work/chain.json",
             R"({"state":{"state":"running","step":"translate"},"speakers_checked":true,"updated_at":3})");
  write_text(lib.dir / "Broken/film.json", "{");

  sweep_library(lib.fake.app);
  for (const auto& [dir, id] : {std::pair{a, "run-1"}, std::pair{b, "queue-1"}}) {
    const Job job = Job::load(Job::path(dir, id));
    EXPECT_EQ(job.state, JobState::Paused) << id;
    EXPECT_EQ(job.note, "Paused when the app closed") << id;
    ASSERT_FALSE(job.log_lines.empty());
    EXPECT_EQ(job.log_lines.back().text, "Paused: the app closed while this was running") << id;
  }
  EXPECT_EQ(read_text(Job::path(b, "done-1")), done_before);
  const auto c = chain::load(b);
  ASSERT_TRUE(c);
  ASSERT_TRUE(std::holds_alternative<chain::Paused>(c->state));
  EXPECT_EQ(std::get<chain::Paused>(c->state).step, chain::Step::Translate);

  lib.fake.shell.no_config = true;
  EXPECT_NO_THROW(sweep_library(lib.fake.app));
}

}  // namespace
}  // namespace varnelle::sweep_test
