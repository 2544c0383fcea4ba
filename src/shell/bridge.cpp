#include "shell/bridge.hpp"

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "core/base64.hpp"
#include "shell/secret.hpp"

namespace varnelle::shell {

namespace {

// Answers and event payloads cross as JSON text and are parsed here, so key
// order and number forms reach the page as the core wrote them. Answers come
// as the text of a rejection (see bridge.hpp): its first character says
// what follows. Raw bytes come as base64 and are handed on as an
// ArrayBuffer. Bytes the page sends (a typed array or an ArrayBuffer as a
// top-level argument) go as base64 in `bytes`, beside `args`: a picture of a
// few megabytes as a list of numbers took seconds to write and read. The key
// and the functions that send it are taken when the script runs, before any
// of the page's scripts, so nothing the page does later can read or redirect
// it.
constexpr const char* kScript = R"JS((() => {
  if (window.__VARNELLE__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.varnelle) return;
  const handler = window.webkit.messageHandlers.varnelle;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const KEY = stringify(__KEY__);  // as JSON text
  const MEDIA_BASE = __MEDIA_BASE__;
  const listeners = new Map();
  let nextCall = 1;
  const asError = (e) => e instanceof Error ? e : new Error(typeof e === 'string' ? e : String(e));
  const fromBase64 = (text) => {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  };
  const isBytes = (value) => ArrayBuffer.isView(value) || value instanceof ArrayBuffer;
  // A multiple of 3 bytes a piece, so the pieces' base64 joins without padding.
  const PIECE = 3 * 8192;
  const toBase64 = (value) => {
    const bytes = ArrayBuffer.isView(value) ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
                                            : new Uint8Array(value);
    const pieces = [];
    for (let at = 0; at < bytes.length; at += PIECE)
      pieces.push(btoa(String.fromCharCode.apply(null, bytes.subarray(at, at + PIECE))));
    return pieces.join('');
  };
  // The message's body without its key: the arguments with their bytes taken out.
  const messageBody = (cmd, args) => {
    const message = { cmd: String(cmd), args: args === undefined ? {} : args };
    if (args === null || typeof args !== 'object' || Array.isArray(args) || isBytes(args)) return stringify(message);
    for (const name of Object.keys(args)) {
      if (!isBytes(args[name])) continue;
      if (!message.bytes) {
        message.args = { ...args };
        message.bytes = {};
      }
      message.bytes[name] = toBase64(args[name]);
      delete message.args[name];
    }
    return stringify(message);
  };
  const answer = (e) => {
    const text = e instanceof Error ? e.message : String(e);
    switch (text[0]) {
      case '=': return JSON.parse(text.slice(1));
      case '#': return fromBase64(text.slice(1));
      case '!': throw new Error(JSON.parse(text.slice(1)));
      default: throw asError(e);
    }
  };
  const api = {
    version: __VERSION__,
    // A `signal` that aborts stops the command in the app (its screen closed).
    invoke(cmd, args, signal) {
      let body;
      try {
        body = messageBody(cmd, args);
      } catch (e) {
        return Promise.reject(asError(e));
      }
      let call = '';
      let stop = null;
      if (signal) {
        if (signal.aborted) return Promise.reject(new Error('paused'));
        const n = nextCall++;
        call = '"call":' + n + ',';
        stop = () => { post('{"key":' + KEY + ',"stop":' + n + '}').then(() => {}, () => {}); };
        signal.addEventListener('abort', stop, { once: true });
      }
      const sent = post('{"key":' + KEY + ',' + call + body.slice(1)).then(
        () => { throw new Error('The app sent an answer the page cannot read.'); }, answer);
      if (!stop) return sent;
      const settled = () => signal.removeEventListener('abort', stop);
      sent.then(settled, settled);
      return sent;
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
  // The studio is ending: each listener of "window://close" is told what
  // the core still holds only in memory (its words, and the identity of
  // each), and may answer a promise (the page's saves); this resolves once
  // every one has settled, with false when one answered false (the studio
  // stays open), else true. `again`: a close came while one is under way.
  Object.defineProperty(api, '__closing', {
    value(held, ids, again) {
      const set = listeners.get('window://close');
      const list = (v) => (Array.isArray(v) ? v.map(String) : []);
      const payload = { held: list(held), ids: list(ids) };
      if (again === true) payload.again = true;
      const answers = [...(set || [])].map((entry) => {
        try { return entry(payload); } catch (e) { setTimeout(() => { throw e; }); return null; }
      });
      return Promise.allSettled(answers)
        .then((all) => !all.some((a) => a.status === 'fulfilled' && a.value === false));
    },
  });
  Object.freeze(api);
  Object.defineProperty(window, '__VARNELLE__', { value: api, writable: false, configurable: false });
})();
)JS";

const char* const kUnreadable = "The page sent a command the app cannot read.";

// Puts each of the page's `bytes` (name -> base64) into `args` as a binary
// value; "" is no bytes. A name may not shadow an argument sent as JSON.
void add_bytes(nlohmann::json& args, const nlohmann::json& bytes) {
  if (!bytes.is_object() || !args.is_object()) throw Error::message(kUnreadable);
  for (const auto& [name, text] : bytes.items()) {
    if (!text.is_string() || args.contains(name)) throw Error::message(kUnreadable);
    std::string raw;
    try {
      raw = base64::decode(text.get_ref<const std::string&>());
    } catch (const Error&) {
      throw Error::message(kUnreadable);
    }
    args[name] = nlohmann::json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()));
  }
}

// A message's number: a whole JSON number from 0.
std::uint64_t number(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) throw Error::message(kUnreadable);
  return value.get<std::uint64_t>();
}

void replace(std::string& text, const std::string& what, const std::string& with) {
  auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

std::string bridge_script(const std::string& media_base, const std::string& version, const std::string& key) {
  std::string script = kScript;
  replace(script, "__KEY__", nlohmann::json(key).dump());
  replace(script, "__MEDIA_BASE__", nlohmann::json(media_base).dump());
  replace(script, "__VERSION__", nlohmann::json(version).dump());
  return script;
}

Message read_message(std::string_view text, std::string_view key) {
  // nlohmann's reader keeps its own stack, so any nesting parses without
  // recursing; the command's arguments are checked for depth before use.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  auto sent_key = message.is_object() ? message.find("key") : message.end();
  if (!message.is_object() || sent_key == message.end() || !sent_key->is_string() ||
      !same_secret(sent_key->get_ref<const std::string&>(), key))
    throw Error::message("Only the app's own page may call commands.");
  Message out;
  if (auto stop = message.find("stop"); stop != message.end()) {
    out.stop = number(*stop);
    return out;
  }
  if (auto call = message.find("call"); call != message.end()) out.call = number(*call);
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    throw Error::message(kUnreadable);
  out.cmd = std::move(cmd->get_ref<std::string&>());
  // Moved, never copied: a copy would recurse through the whole value.
  auto args = message.find("args");
  out.args = args == message.end() ? nlohmann::json::object() : std::move(*args);
  if (auto bytes = message.find("bytes"); bytes != message.end()) add_bytes(out.args, *bytes);
  return out;
}

std::string answer_text(const commands::Answer& answer) {
  if (!answer.ok) return "!" + answer.json;
  if (answer.bytes)
    return "#" + base64::encode(std::string_view(reinterpret_cast<const char*>(answer.bytes->data()),
                                                          answer.bytes->size()));
  return "=" + answer.json;
}

}  // namespace varnelle::shell
