/*
 * Carries out the page's commands for file dialogs, opening addresses and folders, notifications,
 * restart and updates. A plug-in's invoke returns false for a command it does not know, with the
 * responder unused, and true once it has taken the command on. Some answers go out before invoke
 * returns; the others come later from a GTK signal, a D-Bus callback, the host's close or a
 * detached thread, so the responder is moved to the heap or captured until then. The updater's
 * commands also share the last release found, under a mutex.
 */
#include "shell/plugins.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.hpp"
#include "shell/updater.hpp"

namespace varnelle::shell {
namespace fs = std::filesystem;

namespace {

// The page passes its options either as the arguments themselves or under "options".
const nlohmann::json& options_of(const nlohmann::json& args) {
  // An "options" that is not an object counts as absent. The result refers into `args` and is
  // valid only as long as that is.
  auto it = args.find("options");
  return it != args.end() && it->is_object() ? *it : args;
}

// Missing, of another type and empty all come out as "", so callers need one test for the three.
std::string text_of(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 or "true" gives false.
bool flag_of(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Shows the native file chooser without blocking: invoke sets it up and returns, and on_response
// sends the one answer and frees what invoke left behind.
class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(Host& host) : host_(host) {}
  std::string_view group() const override { return "dialog"; }
  bool invoke(std::string_view command, const nlohmann::json& args, Responder respond) override {
    if (command != "open") return false;
    const auto& o = options_of(args);
    bool directory = flag_of(o, "directory"), multiple = flag_of(o, "multiple");
    std::string title = text_of(o, "title");
    // The caller owns this reference, not the parent window, so the dialog lives until on_response
    // drops it. The null labels leave GTK's own button texts.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.empty() ? (directory ? "Choose a folder" : "Choose a file") : title.c_str(), host_.window(),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Filters name file extensions, so a folder choice ignores them.
    if (auto filters = o.find("filters"); filters != o.end() && filters->is_array() && !directory) {
      for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
        if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array())
          for (const auto& e : *exts)
            if (e.is_string()) {
              std::string ext = e.get<std::string>();
              // Case-blind, as a user's ".MP4" is still a video.
              std::string pattern = "*.";
              // Each letter becomes a set of both cases and other characters stay as they are:
              // "mp4" gives "*.[mM][pP]4".
              for (char c : ext)
                pattern += std::isalpha(static_cast<unsigned char>(c))
                               ? fmt::format("[{}{}]", static_cast<char>(std::tolower(c)), static_cast<char>(std::toupper(c)))
                               : std::string(1, c);
              // A lone "*" must not become "*.*", which would hide files without a dot in their
              // name.
              gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : pattern.c_str());
            }
        // The chooser takes over the new filter's floating reference, so it is not released here.
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    // An existing folder is opened; any other path is taken as a file to select. The error code
    // keeps is_directory from throwing on a path it cannot examine.
    if (std::string start = text_of(o, "defaultPath"); !start.empty()) {
      std::error_code ec;
      if (fs::is_directory(start, ec))
        gtk_file_chooser_set_current_folder(fc, start.c_str());
      else
        gtk_file_chooser_set_filename(fc, start.c_str());
    }
    // Outlives invoke on the heap, as the answer comes only when the user closes the dialog;
    // on_response deletes it.
    auto* pending = new std::pair<Responder, bool>(std::move(respond), multiple);
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return true;
  }

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* p = static_cast<std::pair<Responder, bool>*>(data);
    nlohmann::json result = nullptr;  // null when cancelled
    if (response == GTK_RESPONSE_ACCEPT) {
      // Both the list and its strings belong to the caller. Each name is copied into the JSON
      // before its g_free.
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      nlohmann::json paths = nlohmann::json::array();
      for (GSList* f = files; f; f = f->next) {
        paths.push_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
      // With `multiple` even one file comes as an array, ["/a"]; without it the bare "/a". An
      // empty list stays null, like a cancel.
      if (!paths.empty()) result = p->second ? paths : paths[0];
    }
    p->first(ok_answer(result));
    delete p;
    // Drops the reference invoke got when it made the dialog; neither it nor `p` may be used after
    // this.
    g_object_unref(dialog);
  }

 private:
  Host& host_;
};

// Asks the desktop's file manager to select the items and, when that call fails, opens a folder
// instead. `uris` must not be empty, since the fallback reads its first entry.
void call_file_manager(const std::vector<std::string>& uris, Responder respond) {
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&items, "s", u.c_str());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return respond(error_answer("Could not show the file: no desktop session."));
  // The fallback runs after the caller's vector is gone, so the addresses are copied along with
  // the responder.
  auto* pending = new std::pair<Responder, std::vector<std::string>>(std::move(respond), uris);
  // The call waits at most 5000 ms; a timeout comes back as an error and so leads to the fallback
  // too.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1",
      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<std::pair<Responder, std::vector<std::string>>*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          p->first(ok_answer(nullptr));
        } else {
          g_error_free(error);
          // No file manager service: open the folder that holds the first item.
          GFile* file = g_file_new_for_uri(p->second.front().c_str());
          GFile* parent = g_file_get_parent(file);
          gchar* folder = g_file_get_uri(parent ? parent : file);
          GError* open_error = nullptr;
          if (g_app_info_launch_default_for_uri(folder, nullptr, &open_error)) {
            p->first(ok_answer(nullptr));
          } else {
            p->first(error_answer(fmt::format("Could not show the file: {}", open_error->message)));
            g_error_free(open_error);
          }
          g_free(folder);
          if (parent) g_object_unref(parent);
          g_object_unref(file);
        }
        // `source` is the bus connection itself; this gives back the reference taken by
        // g_bus_get_sync.
        g_object_unref(source);
        delete p;
      },
      pending);
}

// open_url is answered before invoke returns; reveal_item_in_dir hands its responder to
// call_file_manager, which may answer later.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view group() const override { return "opener"; }
  bool invoke(std::string_view command, const nlohmann::json& args, Responder respond) override {
    if (command == "open_url") {
      std::string url = text_of(args, "url");
      // Must come before the launch: the system picks a program by the address's scheme, so
      // another scheme could start something other than a browser.
      if (!opener_may_open(url)) {
        respond(error_answer(fmt::format("Not allowed to open {}: only https addresses open in the browser.", url)));
        return true;
      }
      GError* error = nullptr;
      if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        respond(ok_answer(nullptr));
      } else {
        respond(error_answer(fmt::format("Could not open the browser: {}", error->message)));
        g_error_free(error);
      }
      return true;
    }
    if (command == "reveal_item_in_dir") {
      std::vector<std::string> uris;
      // ShowItems takes URIs, not paths, and g_file_get_uri does the escaping. Entries that are
      // not strings are skipped.
      auto add = [&](const nlohmann::json& p) {
        if (!p.is_string()) return;
        GFile* file = g_file_new_for_path(p.get<std::string>().c_str());
        gchar* uri = g_file_get_uri(file);
        uris.emplace_back(uri);
        g_free(uri);
        g_object_unref(file);
      };
      if (auto paths = args.find("paths"); paths != args.end() && paths->is_array())
        for (const auto& p : *paths) add(p);
      // "path" adds to whatever "paths" gave, so a call may use either or both; duplicates are
      // kept.
      if (auto path = args.find("path"); path != args.end()) add(*path);
      // Keeps call_file_manager's rule that there is at least one address.
      if (uris.empty()) {
        respond(error_answer("No file to show."));
        return true;
      }
      call_file_manager(uris, std::move(respond));
      return true;
    }
    return false;
  }
};

// Permission questions are answered on the spot. A notification is sent over D-Bus, and its
// success answer means that the service accepted it, not that the user saw it.
class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(Host& host) : host_(host) {}
  std::string_view group() const override { return "notification"; }
  bool invoke(std::string_view command, const nlohmann::json& args, Responder respond) override {
    // The desktop asks no permission for notifications.
    if (command == "is_permission_granted") return respond(ok_answer(true)), true;
    // These commands get the state as a word, where the one above gets a boolean. The comma sends
    // the answer first and then returns true.
    if (command == "request_permission" || command == "permission_state" || command == "check_permissions")
      return respond(ok_answer("granted")), true;
    if (command != "notify" && command != "show") return false;
    const auto& o = options_of(args);
    std::string title = text_of(o, "title"), body = text_of(o, "body");
    // Both stay empty, but the call's signature has a place for each, and an empty array still
    // needs its element type.
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
      respond(error_answer("Notifications are not available on this desktop."));
      return true;
    }
    auto* pending = new Responder(std::move(respond));
    // The 0 asks for a new notification rather than the replacement of an earlier one, and the -1
    // leaves the display time to the service.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", host_.context().product_name.c_str(), 0u, "", title.c_str(), body.c_str(),
                      &actions, &hints, -1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<Responder*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            (*r)(ok_answer(nullptr));
          } else {
            (*r)(error_answer(fmt::format("The notification could not be shown: {}", error->message)));
            g_error_free(error);
          }
          // As in call_file_manager, this releases the connection reference from g_bus_get_sync.
          g_object_unref(source);
          delete r;
        },
        pending);
    return true;
  }

 private:
  Host& host_;
};

// Starts the program again; the new process starts clean.
bool start_again(Host& host, std::string& error_text) {
  std::string program = host.program().string();
  if (program.empty()) {
    error_text = "The app cannot find its own program to restart.";
    return false;
  }
  // Points into `program`, which must live until the spawn. No shell is involved, and the
  // arguments of this run are not passed on.
  gchar* argv[] = {program.data(), nullptr};
  // The new studio waits for this one to let go of the library.
  gchar** env = g_environ_setenv(g_get_environ(), kRestartVariable, "1", TRUE);
  GError* error = nullptr;
  // Returns once the process is launched; it does not wait for the new app to be ready.
  const bool started = g_spawn_async(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
  g_strfreev(env);
  if (!started) {
    error_text = fmt::format("The app could not restart: {}", error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

constexpr const char* kNotRestarted =
    "The app did not restart, so that nothing is lost: some of your work could not be saved. Make room or fix the "
    "folder, then restart again.";

// A restart ends this run the way the window's close does: the page writes
// what it holds first, and a save that fails keeps the studio open.
class ProcessPlugin final : public Plugin {
 public:
  explicit ProcessPlugin(Host& host) : host_(host) {}
  std::string_view group() const override { return "process"; }
  bool invoke(std::string_view command, const nlohmann::json&, Responder respond) override {
    if (command != "restart") return false;
    // Both callbacks below need the one responder, so they share it.
    auto answer = std::make_shared<Responder>(std::move(respond));
    // The first callback starts the new process and tells the host whether that worked; the second
    // answers the page when the work could not be saved.
    host_.close(
        [this, answer] {
          std::string error;
          const bool started = start_again(host_, error);
          (*answer)(started ? ok_answer(nullptr) : error_answer(error));
          return started;
        },
        [answer] { (*answer)(error_answer(kNotRestarted)); });
    return true;
  }

 private:
  Host& host_;
};

// Finds and installs updates on detached threads, since the network calls block. The release found
// by a check is kept, so that a later install takes that one without asking the server again.
class UpdaterPlugin final : public Plugin {
  static constexpr const char* kProgressEvent = "updater://progress";

 public:
  explicit UpdaterPlugin(Host& host) : host_(host) {}
  std::string_view group() const override { return "updater"; }
  bool invoke(std::string_view command, const nlohmann::json&, Responder respond) override {
    if (command == "check") {
      std::thread([this, respond] {
        try {
          auto release = updater::check(host_.context().updater.endpoint, host_.context().version);
          {
            // The fetch is done before the lock is taken, so another command never waits on the
            // network here. A check that finds nothing clears an earlier release; one that throws
            // leaves it in place.
            std::lock_guard lock(mutex_);
            release_ = release;
          }
          if (!release) return respond(ok_answer(nullptr));
          respond(ok_answer({{"version", release->version},
                             {"currentVersion", host_.context().version},
                             {"body", release->notes},
                             {"date", release->pub_date}}));
        } catch (...) {
          // An exception that left the thread's function would end the whole app, so it becomes an
          // answer instead.
          respond(error_answer(to_error(std::current_exception()).text()));
        }
      }).detach();
      return true;
    }
    // All three names do the whole job: "download" alone installs too.
    if (command == "download_and_install" || command == "download" || command == "install") {
      std::thread([this, respond] {
        try {
          std::optional<updater::Release> release;
          {
            // Works on a copy, so a check running meanwhile may replace release_ without touching
            // this download.
            std::lock_guard lock(mutex_);
            release = release_;
          }
          // Lets the page install without a check before it; what is found here is not stored.
          if (!release) release = updater::check(host_.context().updater.endpoint, host_.context().version);
          if (!release) throw Error::message("There is no update to install.");
          updater::Progress progress;
          progress.started = [this](std::optional<std::uint64_t> total) {
            // contentLength stays null when the size is unknown, so the key is present either way.
            nlohmann::json started = {{"event", "Started"}, {"contentLength", nullptr}};
            if (total) started["contentLength"] = *total;
            host_.emit(kProgressEvent, started.dump());
          };
          // `n` is the size of this piece, not the sum so far: pieces of 100 and 50 bytes are sent
          // as 100, then 50.
          progress.chunk = [this](std::uint64_t n) {
            host_.emit(kProgressEvent, nlohmann::json{{"event", "Progress"}, {"chunkLength", n}}.dump());
          };
          updater::download_and_install(*release, host_.context().updater.pubkey, host_.program(), progress);
          // Reached only when the new program file is in place, as the call above throws on
          // failure. This process goes on running the old code.
          host_.emit(kProgressEvent, R"({"event":"Finished"})");
          respond(ok_answer(nullptr));
        } catch (...) {
          respond(error_answer(to_error(std::current_exception()).text()));
        }
      }).detach();
      return true;
    }
    return false;
  }

 private:
  Host& host_;
  // Guards release_, which the worker threads of several commands may use at once.
  std::mutex mutex_;
  std::optional<updater::Release> release_;
};

}  // namespace

bool opener_may_open(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }

// The plug-ins keep the host by reference, so it must outlive them; the opener does not use it.
std::unique_ptr<Plugin> dialog_plugin(Host& host) { return std::make_unique<DialogPlugin>(host); }
std::unique_ptr<Plugin> opener_plugin(Host&) { return std::make_unique<OpenerPlugin>(); }
std::unique_ptr<Plugin> notification_plugin(Host& host) { return std::make_unique<NotificationPlugin>(host); }
std::unique_ptr<Plugin> process_plugin(Host& host) { return std::make_unique<ProcessPlugin>(host); }
std::unique_ptr<Plugin> updater_plugin(Host& host) { return std::make_unique<UpdaterPlugin>(host); }

}  // namespace varnelle::shell
