/*
 * Builds the JavaScript that gives the page its window.__VARNELLE__ object, with the media address
 * and version written in as literals. In the page, invoke posts a command as JSON text and parses
 * the reply, while listen stores callbacks by event name for __emit to call with a parsed payload.
 * The script installs nothing when the object already exists or the message handler is absent.
 */
#include "shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace varnelle::shell {

namespace {

// Replies and event payloads cross as JSON text and are parsed here, so key
// order and number forms reach the page as the core wrote them. Raw bytes
// arrive as an ArrayBuffer and are passed on as they are.
constexpr const char* kScript = R"JS((() => {
  if (window.__VARNELLE__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.varnelle) return;
  const handler = window.webkit.messageHandlers.varnelle;
  const MEDIA_BASE = __MEDIA_BASE__;
  const listeners = new Map();
  const asError = (e) => e instanceof Error ? e : new Error(typeof e === 'string' ? e : String(e));
  const api = {
    version: __VERSION__,
    invoke(cmd, args) {
      let message;
      try {
        message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(asError(e));
      }
      return handler.postMessage(message).then(
        (reply) => (reply instanceof ArrayBuffer ? reply : JSON.parse(reply)),
        (e) => { throw asError(e); });
    },
    listen(event, callback) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (payload) => callback(payload);
      set.add(entry);
      return Promise.resolve(() => { set.delete(entry); });
    },
    mediaUrl(path) {
      const text = String(path);
      return MEDIA_BASE + (text.startsWith('/') ? '' : '/') +
        text.split('/').map(encodeURIComponent).join('/');
    },
  };
  Object.defineProperty(api, '__emit', {
    value(event, payloadText) {
      const set = listeners.get(event);
      if (!set || set.size === 0) return;
      let payload;
      try { payload = JSON.parse(payloadText); } catch (e) { return; }
      for (const entry of [...set]) {
        try { entry(payload); } catch (e) { setTimeout(() => { throw e; }); }
      }
    },
  });
  Object.freeze(api);
  Object.defineProperty(window, '__VARNELLE__', { value: api, writable: false, configurable: false });
})();
)JS";

// Swaps only the first occurrence of `what`, and leaves the text unchanged when there is none, so
// each placeholder may stand only once in the script.
void replace(std::string& text, const std::string& what, const std::string& with) {
  auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

std::string bridge_script(const std::string& media_base, const std::string& version) {
  std::string script = kScript;
  // dump() adds the quotes and escapes, so a version 1.2 lands as "1.2", a complete JavaScript
  // string. The media address goes in first and the search for __VERSION__ then runs over it too,
  // so it must not contain that placeholder.
  replace(script, "__MEDIA_BASE__", nlohmann::json(media_base).dump());
  replace(script, "__VERSION__", nlohmann::json(version).dump());
  return script;
}

}  // namespace varnelle::shell
