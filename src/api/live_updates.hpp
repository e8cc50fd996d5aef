// Live updates of one chat for the phone: the server-sent event stream (the whole view on every
// change, heartbeats while idle, logout when the login ends), the long poll and the timeline change
// feed. Each request counts as a viewer of the chat while it runs, which keeps the chat followed.
// Waits go through the chat service (LiveWatch), in slices, so that a client that goes away is
// noticed within one slice and its connection (and admission slot) is released.
// Threading: called on the request's connection thread; shares only the service, whose waits take
// a chat's condition lock only inside the service and never across a write to the socket.
#pragma once

#include <chrono>
#include <string>

namespace pelorin::app {
class Vantry;
}

namespace pelorin::api {

class Handler;
class QueryParams;

struct LiveTiming {
  std::chrono::milliseconds wait{12000};  // longest wait for a change
  std::chrono::milliseconds pace{200};    // pause of a stream after each write
  std::chrono::milliseconds slice{500};   // how often a waiting request looks at its socket
};

// The product's timing; PELORIN_LIVE_WAIT_MS (read once, for tests) shortens the wait.
LiveTiming live_timing_from_environment();

// Each serves one request for chat `thread_id` on `service`, the host already selected and
// enabled. Failures before the stream starts propagate to the pipeline's failure mapping.
void serve_events(Handler& h, app::Vantry& service, const std::string& thread_id, const LiveTiming& timing);
void serve_poll(Handler& h, app::Vantry& service, const std::string& thread_id, const QueryParams& query,
                const LiveTiming& timing);
void serve_changes(Handler& h, app::Vantry& service, const std::string& thread_id, const QueryParams& query,
                   const LiveTiming& timing);

}  // namespace pelorin::api
