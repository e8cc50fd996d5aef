// SIGTERM and SIGINT only set a flag and wake the serving loop through a pipe; everything else
// (ending the loop, shutting down in order) happens on ordinary threads.
#pragma once

namespace pelorin {

class StopSignal {
 public:
  // Installs the handlers for SIGTERM and SIGINT (idempotent).
  static void install();
  static bool requested();
  // Readable once a stop was requested, and stays readable (never read from it); poll it beside
  // the listening socket.
  static int wake_fd();
  // Requests a stop from ordinary code (as the handler would).
  static void request();
};

}  // namespace pelorin
