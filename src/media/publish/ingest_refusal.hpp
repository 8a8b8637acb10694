// Why an RTMP ingest did not take a publish, told in words. The library's
// connection tells it only in its log: its error lines carry the ingest's
// own words ("Server error: Already publishing"), and its debug lines how far
// the talk came before the ingest closed it, which is all an ingest that
// refuses the application or the stream name often says (the library then
// answers only "Input/output error"):
//   "Proto = rtmp, path = /live/…, app = live, fname = …"  the application is asked for
//   "Releasing stream..." (or "FCPublish stream...", "Creating stream...")  it was taken
//   "Sending publish command for '…'"  the stream name is asked for
// An IngestRefusal hears every line the library writes on its thread while
// it lives (the publish's open), and words the open's error from them.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

class IngestRefusal {
 public:
  IngestRefusal();
  ~IngestRefusal();
  IngestRefusal(const IngestRefusal&) = delete;
  IngestRefusal& operator=(const IngestRefusal&) = delete;

  // A line of the library, `error` when it was written at its error level.
  void hear(std::string_view line, bool error);

  // The open's error text `error` (the library's last error line and its
  // code's text), in words where what was heard tells why, the words first
  // and `error` after them in brackets; `error` as it is otherwise.
  std::string explain(std::string_view error) const;

 private:
  enum class Stage { none, application_asked, application_taken, publish_asked };
  Stage stage_ = Stage::none;
  std::string application_;
  std::string server_error_;  // the ingest's words of the last "Server error: " line
  IngestRefusal* outer_ = nullptr;
};

// Whether an IngestRefusal hears the lines of this thread.
bool ingest_refusal_listening();

// Hands a line of the library to the IngestRefusal of this thread, if any.
void hear_library_line(std::string_view line, bool error);

}  // namespace orvex
