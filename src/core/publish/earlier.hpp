// A publish job that an earlier version failed while it asked the site to
// make something, and whose answer it lost. That version let go of its ask
// on any answer of the site's, a gateway's 5xx included, so nothing records
// that the site may hold what it asked for, and asking again would post it
// twice. Such a record is an unknown outcome: its ask is made again from
// the record, without what that version did not keep (the series listed
// before a series, an episode's count and uploaded video), its answer lost
// when the record says the run failed, and the job's next part settles it
// as a lost answer (job.hpp): by the site's listing, the count or the
// user's choice, never by posting blind.
// What tells such a record: the job failed at the part that makes the series
// (its note "Creating the series") or adds an episode ("Adding episode n");
// the first failure of its last run is a 5xx without the site's own words
// ("The site answered 5…") or the site not reached ("Could not reach the
// site: …", which a cut answer reads as too); and no marker or ask stands for
// what it was making. An answer in the site's own words is the site's own
// refusal, as that version took it.
// This version keeps each ask until the site settles it, so a failure of its
// own needs none of this: its first run of a job says so in the work folder
// ("asks-kept.json") before any part runs, and a record with that note is
// left alone. (A request this version never sent, refused or never got to
// the site, leaves the same words and no ask; it must not be taken for one.)
// Thread-safe: reads and writes the job's files.
#pragma once
#include "core/jobs/job.hpp"
#include "core/publish/request.hpp"

namespace varnelle::publish {

// Makes the ask again for the job's record `job` of `request` when an
// earlier version failed it as above, then notes that this version runs it.
// Throws the write's error when the ask cannot be written (the note is not
// needed: without it the next look does the same again).
void settle_earlier_failure(const jobs::Job& job, const Settings& request);

}  // namespace varnelle::publish
