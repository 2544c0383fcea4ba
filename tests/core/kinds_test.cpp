/*
 * Checks that kind_of finds something for seven tools but nothing for Tool::Imported, and that
 * building a FakeApp is enough for jobs::run to reach transcription's own parts.
 */
#include "core/kinds.hpp"

#include <gtest/gtest.h>

#include "core/jobs/run.hpp"
#include "fakes/fake_shell.hpp"
#include "support/temp_home.hpp"

namespace varnelle::kinds_test {
namespace {

TEST(KindsTable, EveryKindButImportedHasItsParts) {
  for (Tool tool : {Tool::Download, Tool::Transcribe, Tool::Translate, Tool::Voice, Tool::Combine, Tool::Split,
                    Tool::Publish})
    EXPECT_TRUE(kind_of(tool)) << tool_display(tool);
  EXPECT_FALSE(kind_of(Tool::Imported)) << "an imported file is never a job";
}

TEST(KindsTable, MakingTheAppFillsThePartLoopsTable) {
  testing::FakeApp fake;
  // No kind is plugged in: these are transcription's own parts refusing the record.
  jobs::Job job = jobs::Job::resume_or_new(testing::temp_dir("film"), "transcribe-1", Tool::Transcribe, {},
                                           json::Value::object(), 1);
  // The refusal comes back in the returned job's state and error, not as an exception, and its
  // exact text shows which check refused the record.
  const jobs::Job ended = jobs::run(job, jobs::PauseSignal(), jobs::Report{});
  EXPECT_EQ(ended.state, jobs::JobState::Failed);
  EXPECT_EQ(ended.error, "The job has no input file.");
}

}  // namespace
}  // namespace varnelle::kinds_test
