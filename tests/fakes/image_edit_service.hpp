// A stand-in for the image service's edit request on 127.0.0.1: answers
// `reply` (a small PNG) to every drawing, records the reference picture each
// one sent, and counts the drawings it billed. A drawing can be carried out
// and its answer then lost as a network loses one (lose()).
// Thread-safe: the references are under the mutex.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace varnelle::fakes {

struct ImageEditService {
  testing::FakeServer server;
  std::mutex mutex;
  std::vector<std::string> references;
  std::string reply = R"({"data":[{"b64_json":"iVBORw=="}],"usage":{"output_tokens":1000}})";
  std::function<void()> on_edit = [] {};  // called as each request arrives, before its answer
  std::atomic<int> drawn{0};              // drawings made, so billed, whether their answer came or not

  ImageEditService() {
    server.routes().Post("/v1/images/edits",
                         [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
                           std::lock_guard lock(mutex);
                           std::string name;
                           read(
                               [&](const httplib::MultipartFormData& part) {
                                 name = part.name;
                                 if (name == "image[]") references.emplace_back();
                                 return true;
                               },
                               [&](const char* data, std::size_t n) {
                                 if (name == "image[]") references.back().append(data, n);
                                 return true;
                               });
                           on_edit();
                           ++drawn;
                           res.set_content(reply, "application/json");
                         });
    server.start();
  }
  std::string base() const { return server.url("/v1"); }
  // The next drawing is carried out, and its answer then fails as `fate`.
  void lose(testing::Fate fate) { server.fail_after_work("POST", "/v1/images/edits", fate); }
};

}  // namespace varnelle::fakes
