// A Khmer subtitle file and its translation state, read and changed as one.
// Every step that writes a Khmer line goes through here: the editor's saves
// and keep, the texts typed on the Voice screen, and the finish of every
// translation run.
// A change writes the state first, naming the bytes of the Khmer file it goes
// with and keeping the state it replaces with the bytes that one went with;
// the Khmer file follows. A reader takes the state that goes with the Khmer
// file it read (State::load), so a crash before any write of a change leaves
// it the whole change or none of it, and there is nothing to replay.
// A change may take other files with it (the Voice plan saved with its typed
// lines): the state's first write holds their text too, they are written
// after the Khmer file, and the change is then settled, the state written
// again without them. Until it is, a reader takes them from the state once
// the Khmer file holds the change (read_with), and the next opening writes
// them out. Nothing else ties them to the Khmer file's bytes, so a later
// change of the lines, back to earlier ones included, leaves them as they are.
// Thread-safe: the changes of one Khmer file in this process take turns (a
// lock keyed by its path, held while a KhmerFile lives), so that none is lost
// or mixed with another. Blocking file work.
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/media/srt.hpp"
#include "core/translate/result.hpp"

namespace varnelle::translate {

class KhmerFile {
 public:
  // Takes the file's turn and reads it, with the state that goes with it.
  // Throws Error::io when it cannot be read, a missing file included.
  static KhmerFile open(const std::filesystem::path& km_srt);
  // The same, a missing file read as one without cues, for a run to write.
  static KhmerFile open_or_new(const std::filesystem::path& km_srt);

  std::vector<srt::Cue> cues;  // as read, for the change to edit
  State state;                 // the state that goes with them, likewise

  // The file's bytes as read; none when there was no file.
  const std::optional<std::string>& bytes() const { return bytes_; }

  enum class History { Keep, None };
  // Writes the change: the state, then the cues when their text is not the
  // file's, after a history copy of the old file with History::Keep. Throws
  // Error::io or Error::json; a failed write leaves the change out whole.
  void write(History history);
  // Writes a change of the state alone; the file stays as it is.
  void write_state();

  // Makes `file`, to hold `bytes` (text), part of the change that write()
  // writes. Nothing is written yet.
  void write_with(std::filesystem::path file, std::string bytes);
  // Writes the files given to write_with alone, each whole: the Khmer file
  // and its state stay as they are. Throws Error::io.
  void write_aside();

  // The bytes of `file` as the changes of `km_srt` leave them: those a change
  // gave it while that change, its Khmer file written, is not yet settled,
  // else the file's own; none when it is missing. Throws Error::io when it
  // cannot be read.
  static std::optional<std::string> read_with(const std::filesystem::path& km_srt, const std::filesystem::path& file);

 private:
  KhmerFile(const std::filesystem::path& km_srt, bool missing_ok);

  std::filesystem::path path_;
  std::unique_lock<std::mutex> turn_;
  std::optional<std::string> bytes_;
  State read_;  // the state as read, which a change keeps until its file is written
  std::map<std::filesystem::path, std::string> with_;  // the other files of the change
};

}  // namespace varnelle::translate
