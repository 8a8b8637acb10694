/*
 * Carries calls between the page's script and the native side. A message from the injected script
 * is checked for page address, token and shape, then goes to the command runner or to the shell
 * operations; the answer returns through a one-time reply, posted to the window thread and
 * evaluated as a settle call. Events go back the same way when a listener has their name. The
 * state sits in a shared core that queued tasks hold weakly. A new document must be announced
 * before its first message.
 */
#include "app/window/page_bridge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <cmath>
#include <mutex>

#include "app/shell/refusal_texts.hpp"
#include "app/shell/request_reader.hpp"
#include "base/log.hpp"
#include "platform/webview/web_window.hpp"

namespace orvex::app {

namespace {

// Both @ marks are filled in by the PageBridge constructor. Each call takes the next id and waits
// in pending until settle() removes it, so a second answer to the same id does nothing. If the
// message channel is absent, postMessage throws inside send() and the promise is rejected instead
// of hanging. onValue runs before the promise resolves, which puts a new listener in the map
// within the same evaluation that brings its id.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.__ORVEX_INTERNALS__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.@CHANNEL@;
  const token = '@TOKEN@';
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function send(kind, name, args, onValue) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject, onValue });
      try {
        channel.postMessage(JSON.stringify({
          token, kind, id, name: String(name), args: args === undefined ? {} : args,
        }));
      } catch (err) {
        pending.delete(id);
        reject(String((err && err.message) || err));
      }
    });
  }
  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) {
      if (call.onValue) call.onValue(value);
      call.resolve(value);
    } else {
      call.reject(value);
    }
  }
  function deliver(event, payload) {
    for (const [id, entry] of listeners) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, id, payload }); } catch (err) { console.error(err); }
    }
  }
  const invoke = (cmd, args) => send('invoke', cmd, args);
  const shell = (op, args) => send('shell', op, args);
  function unlisten(event, id) {
    listeners.delete(id);
    return shell('event:unlisten', { event: String(event), id }).then(() => undefined);
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('event handler must be a function');
    const name = String(event);
    // The listener stands before the promise settles, so no emission slips between.
    return send('shell', 'event:listen', { event: name }, (id) => listeners.set(id, { event: name, handler }))
      .then((id) => () => unlisten(name, id));
  }

  Object.defineProperty(window, '__ORVEX_INTERNALS__', {
    value: Object.freeze({ invoke, listen, settle, deliver }),
  });
  Object.defineProperty(window, '__ORVEX__', {
    value: Object.freeze({
      invoke,
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen, unlisten }),
      dialog: Object.freeze({
        message: (text) => shell('dialog:message', { message: String(text) }),
        confirm: (text) => shell('dialog:confirm', { message: String(text) }).then(Boolean),
      }),
      opener: Object.freeze({ openUrl: (url) => shell('opener:open_url', { url: String(url) }) }),
      notification: Object.freeze({
        notify: (title, body) => shell('notification:notify', { title: String(title), body: String(body || '') }),
      }),
      fs: Object.freeze({ readTextFile: (path) => shell('fs:read_file', { path: String(path) }) }),
      shell: Object.freeze({ execute: (program, args) => shell('shell:execute', { program: String(program), args }) }),
      preview: Object.freeze({
        place: (area) => shell('preview:place', {
          x: Number(area.x), y: Number(area.y), width: Number(area.width), height: Number(area.height),
        }),
      }),
      globalShortcut: Object.freeze({
        register: (accelerator) => shell('global_shortcut:register', { accelerator: String(accelerator) }),
      }),
    }),
  });

  window.alert = (text) => { shell('dialog:message', { message: String(text) }).catch(() => {}); };
  window.confirm = (text) => shell('dialog:confirm', { message: String(text) }).then(Boolean, () => false);
  window.Notification = class {
    constructor(title, options) {
      shell('notification:notify', { title: String(title), body: String((options && options.body) || '') })
        .catch(() => {});
    }
    static get permission() { return 'granted'; }
    static requestPermission() { return Promise.resolve('granted'); }
  };

  const opensOutside = /^(https?:\/\/|mailto:|tel:)/i;
  const linkOf = (target) => (target && target.closest ? target.closest('a') : null);
  document.addEventListener('click', (e) => {
    const a = linkOf(e.target);
    const href = a && a.getAttribute('href') ? a.href : '';
    if (href && opensOutside.test(href) && a.target === '_blank') {
      e.preventDefault();
      shell('opener:open_url', { url: href }).catch(() => {});
    }
  });
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = linkOf(e.target);
    if (!a || !a.href || !(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let scheme;
    try { scheme = new URL(a.href).protocol; } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].includes(scheme)) {
      e.preventDefault();
      shell('opener:open_url', { url: a.href }).catch(() => {});
    }
  });
})();
)JS";

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  // Two digits per byte, leading zero kept (0x0a gives "0a"), make 32 characters that need no
  // escaping in the script's quoted literal.
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Going on behind the inserted text keeps a replacement that contains the mark from being
    // replaced again without end; the mark itself must not be empty.
    pos += to.size();
  }
  return text;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The page's rectangle in whole pixels, inside the largest window there is; anything else is no rectangle.
platform::webview::PictureArea area_arg(const nlohmann::json& args) {
  constexpr double kLargest = 16384;
  double v[4] = {0, 0, 0, 0};
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = args.find(keys[i]);
    // One bad member voids the whole rectangle. The page's Number() turns a missing value into
    // NaN, which JSON writes as null, so it ends here.
    if (it == args.end() || !it->is_number()) return {};
    v[i] = std::round(it->get<double>());
    // The bound keeps the casts below within int. Rounding comes first, so 12.6 counts as 13, and
    // -0.4 becomes zero and passes.
    if (!(v[i] >= 0 && v[i] <= kLargest)) return {};
  }
  return {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
}

}  // namespace

std::string refusal_text(std::string_view operation, std::string_view window) {
  return fmt::format("{} not allowed for window {}", operation, window);
}

// Shared so that queued tasks can test whether the bridge still exists: once it is destroyed,
// their weak pointers no longer lock and they do nothing. The runner is a plain pointer and must
// outlive the bridge.
struct PageBridge::Core : std::enable_shared_from_this<PageBridge::Core> {
  AppManifest manifest;
  std::string label;
  std::string origin;
  std::string token;
  CommandRunner* commands;
  std::shared_ptr<PageHost> host;

  // Window thread only.
  std::uint64_t generation = 1;  // one per document; answers for an older one are dropped
  // Not reset for a new document, so an id is not given out twice.
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::string> listeners;

  void answer(std::uint64_t generation_of_call, std::uint64_t id, bool ok, std::string json) {
    if (generation_of_call != generation) return;
    // The text becomes part of a script, so anything that does not parse as one JSON value is
    // replaced by an error, even for a call that succeeded.
    if (!nlohmann::json::accept(json)) {
      ok = false;
      json = json_string("the native side answered with text that is not JSON");
    }
    // The guard makes this a no-op in a document without the bridge. Id 7 with the answer null
    // runs settle(7,true,null).
    host->evaluate(fmt::format("window.__ORVEX_INTERNALS__&&window.__ORVEX_INTERNALS__.settle({},{},{})", id,
                               ok ? "true" : "false", json));
  }

  // A reply that may come from any thread, at most once.
  CommandReply reply_for(std::uint64_t id) {
    std::weak_ptr<Core> weak = weak_from_this();
    // Taken now, while the call is being handled, and not when the answer comes: a call from
    // generation 1 answered after a reload carries 1 against 2 and is dropped.
    std::uint64_t gen = generation;
    std::shared_ptr<PageHost> h = host;
    // Shared by all copies of the reply, so whichever copy is called first wins and later calls
    // are ignored.
    auto once = std::make_shared<std::once_flag>();
    return [weak, gen, id, h, once](bool ok, std::string json) {
      std::call_once(*once, [&] {
        h->post([weak, gen, id, ok, json = std::move(json)]() mutable {
          if (auto core = weak.lock()) core->answer(gen, id, ok, std::move(json));
        });
      });
    };
  }

  void shell_operation(const std::string& op, const nlohmann::json& args, std::uint64_t id) {
    CommandReply reply = reply_for(id);
    if (!manifest.grants(label, op)) {
      reply(false, json_string(refusal_text(op, label)));
      return;
    }
    // A missing or non-string argument reads as empty text; for event:listen that then fails the
    // name check.
    auto text_arg = [&](const char* key) -> std::string {
      auto it = args.find(key);
      return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (op == shell_op::event_listen) {
      std::string event = text_arg("event");
      if (!valid_event_name(event)) {
        reply(false, json_string("invalid event name: " + event));
        return;
      }
      std::uint64_t listener = next_listener++;
      listeners[listener] = event;
      // The bare number is the JSON answer; the page stores its handler under it and sends it back
      // to unlisten.
      reply(true, std::to_string(listener));
    } else if (op == shell_op::event_unlisten) {
      auto it = args.find("id");
      // An unknown id, as from unlistening twice, erases nothing and still succeeds.
      if (it != args.end() && it->is_number_unsigned()) listeners.erase(it->get<std::uint64_t>());
      reply(true, "null");
    } else if (op == shell_op::dialog_message) {
      host->show_message(text_arg("message"));
      reply(true, "null");  // the page does not wait for the dialog to close
    } else if (op == shell_op::dialog_confirm) {
      // The reply is captured by value, so the host may call it after this function has returned.
      host->ask_confirm(text_arg("message"), [reply](bool accepted) { reply(true, accepted ? "true" : "false"); });
    } else if (op == shell_op::opener_open_url) {
      auto opened = host->open_url(text_arg("url"));
      reply(opened.ok(), opened.ok() ? "null" : json_string(opened.message()));
    } else if (op == shell_op::preview_place) {
      // A malformed rectangle does not fail the call: area_arg makes it empty, which means that no
      // picture shows.
      reply(true, host->place_preview(area_arg(args)) ? "true" : "false");
    } else if (op == shell_op::notification_notify) {
      auto shown = host->notify(text_arg("title"), text_arg("body"));
      reply(shown.ok(), shown.ok() ? "null" : json_string(shown.message()));
    } else {
      // Reached by a name that the manifest grants but no branch handles, such as dialog:open;
      // ungranted ones were refused above.
      reply(false, json_string("unknown shell operation " + op));
    }
  }
};

PageBridge::PageBridge(const AppManifest& manifest, std::string window_label, std::string page_origin,
                       CommandRunner& commands, std::shared_ptr<PageHost> host)
    : core_(std::make_shared<Core>()) {
  core_->manifest = manifest;
  core_->label = std::move(window_label);
  core_->origin = std::move(page_origin);
  core_->token = random_token();
  core_->commands = &commands;
  core_->host = std::move(host);
  script_ = replace_all(replace_all(kBridgeScript, "@TOKEN@", core_->token), "@CHANNEL@", kBridgeChannel);
}

PageBridge::~PageBridge() = default;

void PageBridge::on_message(const std::string& body, const std::string& page_address) {
  Core& core = *core_;
  if (!platform::webview::address_in_origin(page_address, core.origin)) {
    log::debug(log::kProgramLogTarget, "page message dropped: the window does not show our page");
    return;
  }
  // The message is scanned before any value is built: one nested too deep is
  // refused there. One that cannot be read still names its token and call id
  // ahead of its arguments, and is answered with the reason, so that the
  // page's call settles.
  ReadRequest read = read_request(body);
  const nlohmann::json& message = read.ok() ? read.value : read.heads;
  if (!message.is_object()) return;
  auto token = message.find("token");
  if (token == message.end() || !token->is_string() || token->get<std::string>() != core.token) {
    log::debug(log::kProgramLogTarget, "page message dropped: it does not come from the bridge");
    return;
  }
  auto id = message.find("id");
  // The token has matched by now, so only a call carrying it gets this answer; without a readable
  // id there is nothing to settle.
  if (!read.ok()) {
    if (id != message.end() && id->is_number_unsigned())
      core.reply_for(id->get<std::uint64_t>())(false, json_string("invalid message: " + read.error));
    return;
  }
  auto kind = message.find("kind");
  if (id == message.end() || !id->is_number_unsigned() || kind == message.end() || !kind->is_string()) return;
  std::uint64_t id_of_call = id->get<std::uint64_t>();
  bool invoke = *kind == "invoke";
  if (!invoke && *kind != "shell") return;
  auto call = take_command_call(read, "name");
  if (!call) return;
  if (invoke) {
    // The runner receives the call with any refusal still inside, whereas a shell operation's
    // refusal is answered right here.
    core.commands->dispatch(std::move(*call), core.reply_for(id_of_call));
  } else if (call->refusal) {
    core.reply_for(id_of_call)(false, json_string(*call->refusal));
  } else {
    core.shell_operation(call->name, call->args, id_of_call);
  }
}

void PageBridge::on_page_load_started() {
  // Needed because the new document's script counts its call ids from 1 again: without it, a late
  // answer to the old call 3 would settle the new call 3.
  ++core_->generation;
  core_->listeners.clear();
}

void PageBridge::emit(std::string_view event, std::string payload_json) {
  std::weak_ptr<Core> weak = core_;
  std::shared_ptr<PageHost> host = core_->host;
  // The task owns its event and payload, as the caller's text may be gone when it runs.
  host->post([weak, event = std::string(event), payload = std::move(payload_json)] {
    auto core = weak.lock();
    if (!core) return;
    bool listened = false;
    for (const auto& [id, name] : core->listeners) listened = listened || name == event;
    // An event nobody listens to, or a payload that is not JSON, is dropped silently. One script
    // serves several listeners of a name, since deliver() goes through them in the page.
    if (!listened || !nlohmann::json::accept(payload)) return;
    core->host->evaluate(fmt::format("window.__ORVEX_INTERNALS__&&window.__ORVEX_INTERNALS__.deliver({},{})",
                                     json_string(event), payload));
  });
}

}  // namespace orvex::app
