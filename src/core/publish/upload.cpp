// The resumable upload. The site picks one of two ways per file:
// - chunks: the file goes to the site in chunks of at most 8 MiB, each with
//   its offset; the site answers with the next offset it wants, so an upload
//   cut off anywhere goes on from what the site holds;
// - storage: the site opens a multipart upload on a storage service and signs
//   one address per part; the parts go there and the site completes it.
// A file the site holds nothing of under its id is asked for under the ids
// earlier versions gave it, so an upload begun or finished before an update
// goes on there and is never sent again.
// The file is opened once, at the start, and every byte sent is read from that
// open file: a file renamed over its path meanwhile (an episode cut again)
// cannot mix into an upload under way. It is streamed a chunk or part at a
// time, never read whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/utf8.hpp"
#include "core/publish/client.hpp"
#include "core/publish/fnv.hpp"

namespace varnelle::publish {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kChunk = 8ULL << 20;
constexpr std::uint64_t kDefaultPart = 16ULL << 20;
constexpr std::size_t kHead = 12;
constexpr int kAttempts = 6;  // the first and five retries

[[noreturn]] void throw_os_error(int err) { throw Error::io(std::error_code(err, std::system_category())); }

// The wait before retry `k` (from 1): 2, 4, 8, 16, 32 seconds.
std::chrono::milliseconds backoff(int k) { return std::chrono::seconds(1LL << k); }

// A member that is a whole JSON number from 0 up, else none.
std::optional<std::uint64_t> whole(const json::Value& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Whether the site's answer to an ask chooses the storage way.
bool direct(const json::Value& reply) { return reply.is_object() && reply.value("direct", json::Value()) == true; }

std::optional<std::string> text(const json::Value& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An open file that closes itself.
struct Opened {
  int fd = -1;
  explicit Opened(const fs::path& file) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) throw_os_error(errno);
  }
  ~Opened() { ::close(fd); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

constexpr const char* kMadeNoSense = "The site's upload reply made no sense.";

// The facts of a file that its upload id is made from.
struct Stamp {
  const fs::path& file;
  std::uint64_t size;
  std::uint64_t modified_s;
  std::uint32_t modified_ns;
};

// An id that an earlier version of the studio gave the same file, so the
// site may hold the file's bytes under it: `of` gives it, or none where that
// version gave this one's.
struct EarlierForm {
  const char* change;  // what this version makes otherwise
  std::optional<std::string> (*of)(const Stamp& stamp);
};

// Every change to how an upload id is made, one line each, the latest last.
constexpr EarlierForm kEarlierForms[] = {
    {"the modification time counts to the nanosecond, where it counted in whole seconds",
     [](const Stamp& s) -> std::optional<std::string> {
       if (s.modified_ns == 0) return std::nullopt;
       return upload_id(s.file, s.size, s.modified_s);
     }},
};

}  // namespace

std::string upload_id(const fs::path& file, std::uint64_t size, std::uint64_t modified_s, std::uint32_t modified_ns) {
  std::string first = fmt::format("{}|{}|{}", utf8::lossy(file.native()), size, modified_s);
  if (modified_ns) first += fmt::format(".{:09}", modified_ns);
  return hex16(fnv(first)) + hex16(fnv("varnelle|" + first));
}

std::string Client::upload(std::string_view kind, const fs::path& file, const Progress& progress,
                           std::stop_token stop, const engines::Sleeper& sleep) const {
  const Opened opened(file);  // what every chunk or part is read from
  struct stat facts {};
  if (::fstat(opened.fd, &facts) != 0) throw_os_error(errno);
  if (S_ISDIR(facts.st_mode)) throw_os_error(EISDIR);
  const auto size = static_cast<std::uint64_t>(facts.st_size);
  if (size == 0) throw Error::message(fmt::format("{} is empty.", utf8::lossy(file.native())));
  const bool dated = facts.st_mtim.tv_sec > 0;
  const std::uint64_t modified = dated ? static_cast<std::uint64_t>(facts.st_mtim.tv_sec) : 0;
  const std::uint32_t modified_ns = dated ? static_cast<std::uint32_t>(facts.st_mtim.tv_nsec) : 0;

  const auto address_of = [&](std::string_view id) {
    return fmt::format("/api/upload?kind={}&id={}&total={}", kind, id, size);
  };
  const std::string address = address_of(upload_id(file, size, modified, modified_ns));
  const Answer asked = send(req(http::Method::Get, address), stop);
  if (direct(asked.json)) return to_storage(opened.fd, size, progress, stop, sleep);
  const std::uint64_t offset = whole(asked.json, "offset").value_or(0);
  // Nothing held under this id: the site may hold the file under the id an
  // earlier version gave it, and then goes on there (a whole file is
  // answered with its size, and its one empty chunk then gets the name).
  if (offset == 0) {
    const Stamp stamp{file, size, modified, modified_ns};
    for (const EarlierForm& form : kEarlierForms) {
      const std::optional<std::string> id = form.of(stamp);
      if (!id) continue;
      const std::string earlier = address_of(*id);
      const Answer held = send(req(http::Method::Get, earlier), stop);
      const std::uint64_t there = direct(held.json) ? 0 : whole(held.json, "offset").value_or(0);
      if (there > 0) return in_chunks(earlier, opened.fd, size, there, progress, stop, sleep);
    }
  }
  return in_chunks(address, opened.fd, size, offset, progress, stop, sleep);
}

std::string Client::in_chunks(const std::string& address, int fd, std::uint64_t size, std::uint64_t offset,
                              const Progress& progress, std::stop_token stop, const engines::Sleeper& sleep) const {
  // Failures in a row: failed calls, and answers that do not move past the
  // offset just sent (a site repeating one offset must not be asked forever).
  int failures = 0;
  for (;;) {
    if (offset > size) throw Error::io("the site asked for bytes past the end of the file");
    const std::uint64_t length = std::min(kChunk, size - offset);
    http::Request chunk = req(http::Method::Post, fmt::format("{}&offset={}", address, offset));
    chunk.body = http::Body::file(http::Body::File::opened(fd, offset, length));
    // The site takes a chunk only at the offset it names and answers one it
    // already holds with the offset it wants next (the file's size once it
    // holds it all, where the empty chunk gets the name it stored it under):
    // sent twice, a chunk stores nothing twice. So chunks may share the kept
    // connection instead of opening one each.
    chunk.safe_to_repeat = true;
    Answer answer;
    try {
      answer = send(chunk, stop);
    } catch (const Error& e) {
      if (e.is_paused() || failures + 1 >= kAttempts || !is_transient(e)) throw;
      ++failures;
      sleep(backoff(failures), stop);
      const Answer asked = send(req(http::Method::Get, address), stop);
      offset = whole(asked.json, "offset").value_or(offset);
      continue;
    }
    if (auto name = text(answer.json, "name")) {
      progress(1.0f);
      return *name;
    }
    const auto next = whole(answer.json, "offset");
    if (!next) throw Error::message(kMadeNoSense);
    if (*next > offset)
      failures = 0;
    else if (++failures >= kAttempts)
      throw Error::message(kMadeNoSense);
    offset = *next;
    progress(static_cast<float>(offset) / static_cast<float>(size));
  }
}

std::string Client::to_storage(int fd, std::uint64_t size, const Progress& progress, std::stop_token stop,
                              const engines::Sleeper& sleep) const {
  json::Value head = json::Value::array();
  unsigned char bytes[kHead];
  const ssize_t got = ::pread(fd, bytes, kHead, 0);
  if (got < 0) throw_os_error(errno);
  for (ssize_t i = 0; i < got; ++i) head.push_back(bytes[i]);
  const Answer created = post_json("/api/upload/r2", {{"action", "create"}, {"head", head}, {"total", size}}, stop);
  const std::string name = text(created.json, "name").value_or("");
  const std::string upload = text(created.json, "uploadId").value_or("");
  std::uint64_t part_size = whole(created.json, "partSize").value_or(0);
  if (part_size == 0) part_size = kDefaultPart;

  const std::uint64_t parts = size / part_size + (size % part_size ? 1 : 0);
  for (std::uint64_t p = 1; p <= parts; ++p) {
    const std::uint64_t start = (p - 1) * part_size;
    const std::uint64_t length = std::min(part_size, size - start);
    for (int failures = 0;;) {
      // Every attempt is signed afresh: a signed address may have expired.
      const Answer signed_part = post_json(
          "/api/upload/r2", {{"action", "sign"}, {"name", name}, {"part", p}, {"uploadId", upload}}, stop);
      const std::string url = text(signed_part.json, "url").value_or("");
      std::optional<long> status;
      std::string why;
      // Only a web address is ever sent to; anything else counts as no answer.
      if (!url.starts_with("http://") && !url.starts_with("https://")) {
        why = "the site signed no usable storage address";
      } else {
        try {
          http::Request put(http::Method::Put, url, {}, http::Body::file(http::Body::File::opened(fd, start, length)));
          put.limits = limits_;
          status = http_->send(put, stop).status;
        } catch (const http::Failure& failure) {
          // The signed address is a credential: it never reaches a message.
          why = engines::transport_text(failure, url);
        }
      }
      if (status && *status >= 200 && *status <= 299) break;
      if (++failures >= kAttempts) {
        if (status) throw Error::message(fmt::format("Storage refused part {}: {}.", p, engines::status_words(*status)));
        throw reach(why);
      }
      sleep(backoff(failures), stop);
    }
    progress(static_cast<float>(p) / static_cast<float>(parts));
  }

  const Answer completed =
      post_json("/api/upload/r2", {{"action", "complete"}, {"name", name}, {"total", size}, {"uploadId", upload}}, stop);
  return text(completed.json, "name").value_or(name);
}

}  // namespace varnelle::publish
