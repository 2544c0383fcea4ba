// The one door for answers a service billed for: a transcript or its id at
// the service, finished pieces, a translation batch, an alternative line, a
// voice clip, a guess, a picture. Each is kept before anything reads it, as
// the file "<shelf>/<name>", where the name is made from the key of the
// request it answers (key_of), on a shelf that no rebuild of a job empties.
// When the disk refuses the file, the answer is held in memory under that
// same file, and the next keep(), find() or has() of it writes it. An answer
// is given back only under the name it was kept under, and never moves: a
// crash at any moment leaves it where it was, or leaves nothing that was paid.
// Held answers go with the process, so the studio's close writes them
// (write_held) and tells the user of those the disk still refuses, by the
// words each was kept with.
// Thread-safe: one process-wide table of held answers with its own mutex.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace varnelle::paid {

// 32 hex digits of the SHA-256 of the compact text of `request`: what a
// kept answer is named by. Objects are keyed in byte order, so the same
// question gives the same key whatever order it was built in.
std::string key_of(const json::Value& request);

// `what`, the words that name a kept answer ("the engine's reply for cue 3"),
// as the start of a sentence: its first letter a capital.
std::string sentence_start(std::string_view what);

// The error of an answer held in memory because the disk refused `refusal`:
// "<lead> could not be saved: <why>. It is held until a resume saves it, so
// <so>: free some space and resume before quitting the studio."
Error held_until_resume(std::string_view lead, const Error& refusal, std::string_view so);

// How the loss of a paid answer is told, wherever it is told (a job's record
// at a start, or at once in the run that lost it, or a command's answer):
// "<What> was paid for, but <why>, so it is lost. Try again to ask for it
// again; it is billed again."
std::string lost_words(std::string_view what, std::string_view why);
// The error of a paid request that was never sent, because the note that
// goes before it could not be written (`refusal`): "Nothing was sent for
// <what>, so nothing was billed: the note the studio keeps of each paid
// request could not be saved (<why>). Free some space, then try again."
Error not_asked(std::string_view what, const Error& refusal);
// Whether `told` tells the loss of the answer named `what`, in lost_words()
// of it alone or of several named together ("a; b"), whatever the why.
bool tells_lost(std::string_view told, std::string_view what);
// Whether `told` tells the loss of any paid answer.
bool tells_a_loss(std::string_view told);

// An answer held in memory only: the file it waits to be written to, the
// words it was kept with (none when its keeper gave none), and the number of
// this hold, new each time an answer comes to be held (another answer held
// later under the same file, in the same words, has another), so each is told
// of by its own identity.
struct Held {
  std::filesystem::path file;
  std::string what;
  std::uint64_t serial = 0;
};

// Writes every answer held in memory that the disk takes now, and answers
// those it still refuses, by file.
std::vector<Held> write_held();

// A folder of kept answers. A job's is jobs::Job::shelf(), beside its work
// folder and not in it; answers asked outside a job have shelves of their own.
// Several requests may share one shelf: a run's view of it (made with a
// `used` folder of the run's own) notes there the name of every answer the
// run keeps or is given, so that forget_used() forgets those and no others.
class Shelf {
 public:
  explicit Shelf(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Shelf(std::filesystem::path dir, std::filesystem::path used) : dir_(std::move(dir)), used_(std::move(used)) {}

  const std::filesystem::path& dir() const { return dir_; }
  // "<dir>/<name>". Throws Error::message for a name that is empty, starts
  // with "." or holds a "/".
  std::filesystem::path file(std::string_view name) const;

  // Keeps `answer` under `name`, the shelf made when missing. When the file
  // cannot be written, the answer is held in memory under it and the write's
  // error is rethrown: the caller may stop, and the next run finds it.
  // `what` names the answer for the user while it is held, in words that can
  // follow "Dock Talk: " ("the engine's reply for cue 3").
  void keep(std::string_view name, std::string answer, std::string_view what = {}) const;
  // keep(), for an answer asked outside any job: a refusal is told as a
  // message that `what` is held, so asking again pays nothing, and that room
  // must be made before the studio quits.
  void keep_or_tell(std::string_view name, std::string answer, std::string_view what) const;
  // The answer under `name`: one held in memory is written first (and given
  // back even when its write fails again, still held); else the file's
  // bytes; none when there is neither or the file cannot be read. An answer
  // given back counts as used.
  std::optional<std::string> find(std::string_view name) const;
  // find() of `name` on `other`, another shelf of the same film folder that
  // keeps the answer to the very same request; an answer given back counts
  // as used by this view's run, so that no other run's forgetting drops it
  // while this run is unfinished (forget_used). Nothing moves.
  std::optional<std::string> find_on(const Shelf& other, std::string_view name) const;
  // Whether an answer is under `name` (a held one is written first). A look
  // only: it does not count as used.
  bool has(std::string_view name) const;
  // The names of the answers on the shelf, written or held, in byte order;
  // none when it cannot be listed. A look only.
  std::vector<std::string> names() const;
  // The names this view's run noted as used, in byte order.
  std::vector<std::string> used() const;
  // What `read` makes of `answer`, the answer kept under `name`. One that
  // `read` refuses (it throws) says nothing usable, so it is worthless: it is
  // forgotten, and the refusal rethrown, so the next ask asks anew. (A file
  // that cannot be removed is refused again then.)
  template <class Read>
  auto read_or_forget(std::string_view name, const std::string& answer, Read&& read) const {
    try {
      return read(answer);
    } catch (...) {
      try {
        forget(name);
      } catch (const Error&) {
        // The refusal is what to tell.
      }
      throw;
    }
  }
  // Notes that a request whose answer will be kept under `name` is being
  // sent, with the words `what` that name that answer, before it is sent:
  // a studio that ends before the answer is kept (a kill, or a close on a
  // full disk) leaves the note, and the next start tells the user the paid
  // answer is lost (lost()) instead of resuming as if nothing were; one
  // held in memory only is not kept yet (drop_asked_once_kept()). Throws
  // Error::io when the note cannot be written: a request nobody could
  // account for is not sent. An answer kept under any of `settled_by` (the
  // finished form of the same work) settles the note as well.
  void note_asked(std::string_view name, std::string_view what,
                  const std::vector<std::string>& settled_by = {}) const;
  // Drops the note that `name` was asked, once its answer is kept: a note
  // left behind by a failure here is settled by the answer all the same.
  void drop_asked(std::string_view name) const noexcept;
  // drop_asked() once the keeper of `name`'s answer has returned, unless
  // that answer, or one the note names as settling it, is held in memory
  // only, with none of them written: a crash would take it, so the note
  // stands until it is written (which drops the note) or its loss is told.
  // A keeper that kept nothing found the answer worthless: the note goes.
  void drop_asked_once_kept(std::string_view name) const noexcept;
  // An answer noted as asked whose file is not on the shelf.
  struct Lost {
    std::string name;
    std::string what;
  };
  // Every answer noted as asked that is not on the shelf, nor held in memory:
  // what a studio that ended had been paid for and lost. Only the start-up
  // sweep may ask, while no call of this process is under way. forget() of
  // its name drops the note.
  std::vector<Lost> lost() const;
  // The note of `name` as lost() would name it, when it stands: a call that
  // was asked and whose answer is neither kept nor held. Ask only while no
  // call of this process under that name is under way.
  std::optional<Lost> standing(std::string_view name) const;
  // Drops the notes of the answers whose loss `told` tells (tells_lost), once
  // the record that tells it is saved: told, they are asked again only by
  // the user's Try again. Notes it does not name stay, to be told. Reads
  // only the notes: no answer held in memory is written by it.
  void drop_told(std::string_view told) const noexcept;
  // Drops the answer under `name`, held or written, and its note as asked: only for one known to be
  // worthless (a reply the service's own check refused, or one its finished
  // product records). Throws Error::io when the file stays.
  void forget(std::string_view name) const;
  // Drops every answer of the shelf.
  void clear() const;
  // Drops the answers noted as used by this view's run, and the notes: a
  // finished run's, which what it made records, when the very same request
  // is run again and is to ask anew. Answers other requests left on the
  // shelf stay, and so do those named in `needed`: the answers other runs
  // that are not finished noted as used, which their resume still reads.
  // Throws Error::io when an answer's file stays.
  void forget_used(const std::set<std::string>& needed = {}) const;

 private:
  // Notes `name` as used. A note that cannot be written only leaves the
  // answer kept at the next run again: it never costs a second request.
  void note_used(std::string_view name) const;

  std::filesystem::path dir_;
  std::filesystem::path used_;  // empty: nothing is noted
};

}  // namespace varnelle::paid
