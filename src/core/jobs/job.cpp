#include "core/jobs/job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <system_error>

#include "core/error.hpp"

namespace varnelle::jobs {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kStates[] = {"queued", "running", "paused", "done", "failed"};

bool valid_utf8(std::string_view s) {
  static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string path_text(const fs::path& p) {
  if (!valid_utf8(p.native())) throw Error::json("path contains invalid UTF-8 characters");
  return p.native();
}

// The value a reader of the file gets back for a 32-bit fraction: its
// shortest decimal form (0.7, not 0.699999988079071). Not a number: 0.
double fraction_value(float f) {
  if (!std::isfinite(f)) return 0.0;
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

ojson to_record(const Job& job) {
  ojson inputs = ojson::array();
  for (const auto& p : job.inputs) inputs.push_back(path_text(p));
  ojson log = ojson::array();
  for (const auto& line : job.log_lines) log.push_back(ojson{{"at", line.at}, {"text", line.text}});
  ojson r = ojson::object();
  r["id"] = job.id;
  r["tool"] = tool_name(job.tool);
  r["dir"] = path_text(job.dir);
  r["inputs"] = std::move(inputs);
  r["output"] = job.output ? ojson(path_text(*job.output)) : ojson(nullptr);
  r["settings"] = ojson(job.settings);
  r["state"] = state_name(job.state);
  r["parts_done"] = job.parts_done;
  r["parts_total"] = job.parts_total;
  r["note"] = job.note;
  r["part_fraction"] = fraction_value(job.part_fraction);
  r["problems"] = job.problems;
  r["error"] = job.error ? ojson(*job.error) : ojson(nullptr);
  r["log"] = std::move(log);
  r["created_at"] = job.created_at;
  r["updated_at"] = job.updated_at;
  return r;
}

std::string dump(const ojson& j, int indent) {
  return j.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

// --- reading -------------------------------------------------------------

std::string describe(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case ojson::value_t::string: return "string " + v.dump();
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_integer: return "integer `" + v.dump() + "`";
    case ojson::value_t::number_float: return "floating point `" + v.dump() + "`";
    case ojson::value_t::array: return "sequence";
    case ojson::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void wrong_type(const ojson& v, std::string_view expected) {
  throw Error::json("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

std::string read_string(const ojson& v) {
  if (!v.is_string()) wrong_type(v, "a string");
  return v.get<std::string>();
}

template <class Uint>
Uint read_uint(const ojson& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<Uint>::max())
      throw Error::json("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
    return static_cast<Uint>(n);
  }
  if (v.is_number_integer())
    throw Error::json("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
  wrong_type(v, expected);
}

std::vector<fs::path> read_paths(const ojson& v) {
  if (!v.is_array()) wrong_type(v, "a sequence");
  std::vector<fs::path> out;
  for (const auto& p : v) out.emplace_back(read_string(p));
  return out;
}

// The parser's view of duplicate keys: the record itself and its log lines
// refuse a key given twice; the untyped settings keep the last one.
struct DuplicateKey {
  std::string key;
};

ojson parse_record(const std::string& text) {
  struct Frame {
    bool object;
    bool strict;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> stack;
  auto callback = [&](int, ojson::parse_event_t event, ojson& parsed) {
    switch (event) {
      case ojson::parse_event_t::object_start: {
        bool strict = stack.empty() ||
                      (stack.size() == 2 && stack[0].last_key == "log" && !stack[1].object);
        stack.push_back({true, strict, {}, {}});
        break;
      }
      case ojson::parse_event_t::array_start: stack.push_back({false, false, {}, {}}); break;
      case ojson::parse_event_t::object_end:
      case ojson::parse_event_t::array_end: stack.pop_back(); break;
      case ojson::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        auto& top = stack.back();
        if (top.strict && !top.keys.insert(key).second) throw DuplicateKey{key};
        top.last_key = std::move(key);
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return ojson::parse(text, callback);
  } catch (const DuplicateKey& d) {
    throw Error::json("duplicate field `" + d.key + "`");
  } catch (const ojson::parse_error& e) {
    std::string what = e.what();
    auto at = what.find("] ");
    throw Error::json(at == std::string::npos ? what : what.substr(at + 2));
  }
}

const ojson& field(const ojson& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) throw Error::json(std::string("missing field `") + key + "`");
  return *it;
}

std::optional<std::string> optional_string(const ojson& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return std::nullopt;
  return read_string(*it);
}

JobState read_state(const ojson& v) {
  auto name = read_string(v);
  for (int i = 0; i < 5; ++i)
    if (kStates[i] == name) return static_cast<JobState>(i);
  throw Error::json("unknown variant `" + name +
                    "`, expected one of `queued`, `running`, `paused`, `done`, `failed`");
}

Job from_record(const ojson& r) {
  if (!r.is_object()) wrong_type(r, "struct Job");
  Job job;
  // Required keys are looked up in the record's own order, so the first
  // missing one is the one named.
  static constexpr const char* kRequired[] = {"id", "tool", "dir", "inputs", "settings",
                                              "state", "parts_done", "parts_total", "note",
                                              "part_fraction", "problems", "log",
                                              "created_at", "updated_at"};
  for (const char* key : kRequired) field(r, key);

  job.id = read_string(field(r, "id"));
  if (!is_job_id(job.id))
    throw Error::json("invalid value: string " + field(r, "id").dump() + ", expected a job id");
  job.tool = parse_tool(read_string(field(r, "tool")));
  read_string(field(r, "dir"));  // checked, not used: the folder is where the file lies
  job.inputs = read_paths(field(r, "inputs"));
  if (auto out = optional_string(r, "output")) job.output = fs::path(*out);
  job.settings = nlohmann::json(field(r, "settings"));
  job.state = read_state(field(r, "state"));
  job.parts_done = read_uint<std::uint32_t>(field(r, "parts_done"), "u32");
  job.parts_total = read_uint<std::uint32_t>(field(r, "parts_total"), "u32");
  job.note = read_string(field(r, "note"));
  const auto& fraction = field(r, "part_fraction");
  if (!fraction.is_number()) wrong_type(fraction, "f32");
  job.part_fraction = static_cast<float>(fraction.get<double>());
  job.problems = read_uint<std::uint32_t>(field(r, "problems"), "u32");
  job.error = optional_string(r, "error");
  const auto& log = field(r, "log");
  if (!log.is_array()) wrong_type(log, "a sequence");
  for (const auto& line : log) {
    if (!line.is_object()) wrong_type(line, "struct LogLine");
    job.log_lines.push_back({read_uint<std::uint64_t>(field(line, "at"), "u64"),
                             read_string(field(line, "text"))});
  }
  job.created_at = read_uint<std::uint64_t>(field(r, "created_at"), "u64");
  job.updated_at = read_uint<std::uint64_t>(field(r, "updated_at"), "u64");
  return job;
}

std::string read_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::io(std::error_code(errno, std::system_category()));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = std::error_code(errno, std::system_category());
      ::close(fd);
      throw Error::io(ec);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Untyped values compare by value: objects as maps, numbers only within one
// kind (unsigned, negative, floating point), so 1 and 1.0 differ.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  auto kind = [](const nlohmann::json& v) {
    if (v.is_number_float()) return 2;
    if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? 1 : 0;
    return -1;
  };
  if (a.is_number() && b.is_number()) {
    if (kind(a) != kind(b)) return false;
    if (kind(a) == 2) return a.get<double>() == b.get<double>();
    if (kind(a) == 1) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Paths compare component by component: "a//b/" is "a/b".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

bool same_inputs(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (components(a[i]) != components(b[i])) return false;
  return true;
}

}  // namespace

std::string_view state_name(JobState state) { return kStates[static_cast<int>(state)]; }

bool is_job_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

fs::path Job::path(const fs::path& dir, std::string_view id) {
  if (!is_job_id(id)) throw Error::message("That is not a job.");
  return dir / ".work" / "jobs" / (std::string(id) + ".json");
}

fs::path Job::work_dir() const {
  if (!is_job_id(id)) throw Error::message("That is not a job.");
  return dir / ".work" / id;
}

Job Job::load(const fs::path& file) {
  Job job = from_record(parse_record(read_file(file)));
  job.dir = file.parent_path().parent_path().parent_path();
  return job;
}

void Job::save() const {
  auto file = path(dir, id);
  std::string text = pretty();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error::io(ec);
  write_atomic(file, text);
}

void Job::log(std::string text) {
  std::uint64_t at = now();
  updated_at = at;
  log_lines.push_back({at, std::move(text)});
  if (log_lines.size() > kMaxLog)
    log_lines.erase(log_lines.begin(), log_lines.end() - static_cast<std::ptrdiff_t>(kMaxLog));
}

std::string Job::pretty() const { return dump(to_record(*this), 2); }
std::string Job::compact() const { return dump(to_record(*this), -1); }

Job Job::resume_or_new(const fs::path& dir, std::string_view id, Tool tool,
                       std::vector<fs::path> inputs, nlohmann::json settings,
                       std::uint32_t parts_total) {
  auto file = path(dir, id);
  try {
    Job saved = load(file);
    if (saved.state != JobState::Done && same_value(saved.settings, settings) &&
        same_inputs(saved.inputs, inputs))
      return saved;
  } catch (const Error&) {
    // An unreadable record counts as none: the new one replaces it.
  }
  Job job;
  job.id = std::string(id);
  job.tool = tool;
  job.dir = dir;
  job.inputs = std::move(inputs);
  job.settings = std::move(settings);
  job.parts_total = parts_total;
  job.created_at = job.updated_at = now();

  std::error_code ec;
  fs::remove_all(job.work_dir(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw Error::io(ec);
  job.save();
  return job;
}

std::vector<Job> list(const fs::path& dir) {
  std::vector<Job> jobs;
  std::error_code ec;
  fs::directory_iterator it(dir / ".work" / "jobs", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    try {
      jobs.push_back(Job::load(it->path()));
    } catch (const Error&) {
      // Anything that is not a job record is left out of the list.
    }
  }
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job& a, const Job& b) { return a.updated_at > b.updated_at; });
  return jobs;
}

void mark_interrupted(const fs::path& dir) {
  for (auto& job : list(dir)) {
    if (job.state != JobState::Queued && job.state != JobState::Running) continue;
    job.state = JobState::Paused;
    job.note = "Paused when the app closed";
    job.log("Paused: the app closed while this was running");
    try {
      job.save();
    } catch (const Error&) {
      // One record that cannot be saved must not stop the others.
    }
  }
}

}  // namespace varnelle::jobs
