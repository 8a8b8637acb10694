/*
 * Works out why an ingest refused a publish from the log lines the streaming library writes on the
 * way. Each line given to hear_library_line goes to the calling thread's innermost listener, which
 * keeps the latest server error, the application asked for and the stage reached. explain then
 * puts a likely cause before the caller's error: the server's own words decide if there were any,
 * otherwise the stage does.
 */
#include "media/publish/ingest_refusal.hpp"

#include <fmt/format.h>

#include <array>

#include "base/ascii_case.hpp"

namespace orvex {
namespace {

// The refusal that listens on this thread (the innermost one).
thread_local IngestRefusal* t_listening = nullptr;

// These must match the library's wording exactly, case and spaces included, or the line goes
// unheard.
constexpr std::string_view kServerError = "Server error: ";
constexpr std::string_view kAppAsked = "Proto = ";
constexpr std::string_view kAppField = ", app = ";
constexpr std::string_view kNameField = ", fname = ";
constexpr std::array<std::string_view, 3> kAppTaken = {"Releasing stream...", "FCPublish stream...",
                                                       "Creating stream..."};
constexpr std::string_view kPublishAsked = "Sending publish command for ";

bool has_any(std::string_view lower, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (lower.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Listeners nest through outer_, so they must be destroyed in reverse order on the thread that
// made them; otherwise t_listening could point at a destroyed one.
IngestRefusal::IngestRefusal() : outer_(t_listening) { t_listening = this; }

IngestRefusal::~IngestRefusal() { t_listening = outer_; }

bool ingest_refusal_listening() { return t_listening != nullptr; }

void hear_library_line(std::string_view line, bool error) {
  if (t_listening) t_listening->hear(line, error);
}

void IngestRefusal::hear(std::string_view line, bool error) {
  if (error && line.starts_with(kServerError)) {
    server_error_ = std::string(line.substr(kServerError.size()));
  } else if (line.starts_with(kAppAsked)) {
    stage_ = Stage::application_asked;
    // Only the application is kept: the stream name is the key.
    const std::size_t app = line.find(kAppField);
    const std::size_t name = line.rfind(kNameField);
    // "Proto = rtmp, app = live, fname = x" gives "live". A missing or misplaced field gives an
    // empty name, and the order test keeps the length from wrapping below zero.
    application_ = app == std::string_view::npos || name == std::string_view::npos || name < app
                       ? std::string()
                       : std::string(line.substr(app + kAppField.size(), name - app - kAppField.size()));
  } else if (line.starts_with(kPublishAsked)) {
    stage_ = Stage::publish_asked;
  } else if (stage_ == Stage::application_asked) {
    // Heard only while the application is awaited, so a late line of this kind cannot undo
    // publish_asked.
    for (std::string_view taken : kAppTaken)
      if (line.starts_with(taken)) stage_ = Stage::application_taken;
  }
}

std::string IngestRefusal::explain(std::string_view error) const {
  const std::string application =
      application_.empty() ? std::string("the application") : fmt::format("the application \"{}\"", application_);
  const std::string check_application =
      application_.find('#') == std::string::npos
          ? std::string("check the application name in the address")
          : std::string("check the application name in the address (a \"#\" is sent as part of it)");
  std::string words;
  if (!server_error_.empty()) {
    const std::string lower = ascii_lower(server_error_);
    // The first group that matches wins, so the order matters: "unauthorized" also contains
    // "auth", and has to meet the stream key group before the last one.
    if (has_any(lower, {"application", "invalidapp", "invalid app", "no such app"}))
      words = fmt::format("the ingest refused {}: {}", application, check_application);
    else if (has_any(lower, {"badname", "already publishing", "stream name", "in use"}))
      words = "the ingest refused the stream name: it is already being published there, or not allowed";
    else if (has_any(lower, {"denied", "unauthorized", "forbidden", "stream key", "invalid key"}))
      words = "the ingest refused the publish: check the stream key";
    else if (has_any(lower, {"reject", "auth", "password", "token"}))
      words = "the ingest refused the connection: check the user-info and the token of the address";
    // Other words of the ingest stand in `error` already.
  } else if (stage_ == Stage::application_asked) {
    words = fmt::format("the ingest refused {}: it closed the connection when asked for it; {}", application,
                        check_application);
  } else if (stage_ == Stage::publish_asked) {
    words = "the ingest refused the stream name: it closed the connection when asked to publish it; check the "
            "stream key";
  }
  // With no cause found, as when the connection failed after the application was taken but before
  // the publish was asked, the error goes back unchanged.
  if (words.empty()) return std::string(error);
  return fmt::format("{} ({})", words, error);
}

}  // namespace orvex
