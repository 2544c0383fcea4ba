/*
 * Reads a release listing, decides whether it offers something newer, and replaces the program
 * file with the signed download. check() fills a Release that download_and_install() takes; both
 * fetch through get(), which holds the whole body in memory. The signature is verified before
 * anything reaches the disk, and the new file is written beside the program and renamed over it
 * last. Failures are thrown as Error::message.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
#include <cctype>
#include <memory>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "shell/minisign.hpp"

namespace varnelle::shell::updater {
namespace fs = std::filesystem;

namespace {

// Shared by get() and on_body() during one request. `curl` is borrowed from get(), and `progress`
// is null for the listing.
struct Transfer {
  std::string body;
  const Progress* progress = nullptr;
  bool started = false;
  CURL* curl = nullptr;
};

// curl calls this for each piece of the body; returning anything but `n` would make it abort the
// transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->progress && !t->started) {
    t->started = true;
    // Asked at the first piece, when the headers are already in. curl reports -1 for an unknown
    // length, which is passed on as no total.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (t->progress->started)
      t->progress->started(length > 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
  }
  t->body.append(data, n);
  if (t->progress && t->progress->chunk) t->progress->chunk(n);
  return n;
}

// Addresses handed out by the endpoint are fetched only over http or https.
void check_scheme(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    throw Error::message(fmt::format("The update address {} is not an http or https address.", url));
}

std::string get(const std::string& url, const Progress* progress, long timeout_s) {
  check_scheme(url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error::message("The update could not be fetched: no HTTP client.");
  Transfer t;
  t.progress = progress;
  t.curl = curl.get();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // check_scheme sees only the first address, so redirects are held to the same schemes here.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 15L);
  // Limits the whole transfer, not just a silence: 30 s for the listing, 3600 s for a download.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_s);
  // Keeps curl from using signals for its timeouts, which do not mix with the worker threads this
  // runs on.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK)
    throw Error::message(fmt::format("Could not reach the update server ({}). Check the connection, then try again.",
                                     curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error such as 404 is still CURLE_OK above, so the status needs a test of its own.
  if (status != 200) throw Error::message(fmt::format("The update server answered {}. Try again later.", status));
  // An empty body never reaches on_body, so the start is reported here with a total of 0.
  if (progress && !t.started && progress->started) progress->started(0);
  // A member is not moved by a plain return; without std::move the whole download would be copied.
  return std::move(t.body);
}

// Gives at least three numbers: "1.10" becomes 1, 10, 0. Characters that are not digits are
// skipped, and an empty part counts as 0.
std::vector<long> numbers_of(std::string_view core) {
  std::vector<long> out;
  while (true) {
    auto dot = core.find('.');
    auto part = core.substr(0, dot);
    long n = 0;
    for (char c : part) n = std::isdigit(static_cast<unsigned char>(c)) ? n * 10 + (c - '0') : n;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  while (out.size() < 3) out.push_back(0);
  return out;
}

}  // namespace

std::string platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux";
#endif
}

// Answers -1, 0 or 1. "v1.2.0-rc.1+5" splits into "1.2.0" and "rc.1"; the core parts compare as
// numbers, so 1.10.0 is above 1.9.0.
int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    v = v.substr(0, v.find('+'));  // build metadata does not order
    auto dash = v.find('-');
    return std::pair{v.substr(0, dash), dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1)};
  };
  auto [core_a, pre_a] = split(a);
  auto [core_b, pre_b] = split(b);
  auto na = numbers_of(core_a), nb = numbers_of(core_b);
  for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    long x = i < na.size() ? na[i] : 0, y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers a pre-release is the older one: 2.0.0-beta comes before 2.0.0.
  if (pre_a.empty() != pre_b.empty()) return pre_a.empty() ? 1 : -1;
  return pre_a.compare(pre_b) < 0 ? -1 : pre_a.compare(pre_b) > 0 ? 1 : 0;
}

std::optional<Release> check(const std::string& endpoint, std::string_view current, const std::string& target) {
  std::string body = get(endpoint, nullptr, 30);
  const std::string bad = "The update server's answer could not be read.";
  nlohmann::json listing;
  try {
    listing = json::parse(body);  // the studio's reader: it refuses nesting past json::kMaxDepth
  } catch (const Error&) {
    throw Error::message(bad);
  }
  if (!listing.is_object() || !listing.contains("version") || !listing["version"].is_string())
    throw Error::message(bad);
  Release r;
  r.version = listing["version"].get<std::string>();
  // Comes before the platform lookup, so an app that is up to date gets no error when the listing
  // lacks its platform.
  if (compare_versions(r.version, current) <= 0) return std::nullopt;
  // Notes and date are optional and become "" when missing, unlike the address and signature
  // below.
  auto text = [&](const char* key) {
    auto it = listing.find(key);
    return it != listing.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.notes = text("notes");
  r.pub_date = text("pub_date");
  auto platforms = listing.find("platforms");
  if (platforms == listing.end() || !platforms->is_object() || !platforms->contains(target))
    throw Error::message(fmt::format("Version {} has no download for this computer.", r.version));
  const auto& entry = (*platforms)[target];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    throw Error::message(bad);
  r.url = entry["url"].get<std::string>();
  r.signature = entry["signature"].get<std::string>();
  return r;
}

void download_and_install(const Release& release, const std::string& public_key, const fs::path& program,
                          const Progress& progress) {
  std::string bytes = get(release.url, &progress, 3600);
  // Throws on a bad signature while no file has been opened yet, so the installed program stays as
  // it was.
  minisign::verify(bytes, release.signature, public_key);

  // Beside the program so the rename stays on one file system.
  fs::path temp = program;
  // += extends the name itself: "/opt/app" becomes "/opt/app.update~".
  temp += ".update~";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw Error::message(fmt::format("The update could not be written next to {}.", program.string()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from `done`. An error ends it
    // early, and the size test below catches that.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for an existing file, hence fchmod.
  // fsync puts the data on disk before the rename makes it the program.
  bool ok = done == bytes.size() && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  // close stands first so that it runs even when `ok` is already false.
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  // Replaces the program in one step: its path names either the old file or the complete new one.
  if (ok) fs::rename(temp, program, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    throw Error::message(fmt::format("The update could not be installed over {}.", program.string()));
  }
}

}  // namespace varnelle::shell::updater
