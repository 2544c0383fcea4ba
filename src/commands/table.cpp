// The command table: each group adds its commands.
#include "commands/dispatcher.hpp"

namespace varnelle::commands {

// No header declares these. Each must match, in name and parameter, the function its group's
// source file defines in this namespace; a difference shows up when the program is linked, not
// when this file compiles.
void register_settings(Dispatcher& d);
void register_keys(Dispatcher& d);
void register_tools(Dispatcher& d);
void register_addon(Dispatcher& d);
void register_films(Dispatcher& d);
void register_jobs(Dispatcher& d);
void register_transcribe(Dispatcher& d);
void register_translate(Dispatcher& d);
void register_download(Dispatcher& d);
void register_publish(Dispatcher& d);
void register_combine(Dispatcher& d);
void register_split(Dispatcher& d);
void register_voice(Dispatcher& d);
void register_chain(Dispatcher& d);
void register_poster(Dispatcher& d);
void register_key_art(Dispatcher& d);

// A new group needs a call here as well as its declaration above. With the declaration alone the
// program still builds, but the group's commands are not added to `d`.
void register_all(Dispatcher& d) {
  register_settings(d);
  register_keys(d);
  register_tools(d);
  register_addon(d);
  register_films(d);
  register_jobs(d);
  register_transcribe(d);
  register_translate(d);
  register_download(d);
  register_publish(d);
  register_combine(d);
  register_split(d);
  register_voice(d);
  register_chain(d);
  register_poster(d);
  register_key_art(d);
}

}  // namespace varnelle::commands
