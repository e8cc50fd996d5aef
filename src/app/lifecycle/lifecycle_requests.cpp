/*
 * Talks to the gateway purely through files and polling. Both calls first read the control record
 * and keep that copy as the identity of the gateway they address: while the file still equals it,
 * that gateway is taken to be running. A stop request succeeds once the record differs; a
 * forwarded request ends with a response, a changed record or the deadline, and its files are then
 * removed.
 */
#include "app/lifecycle/lifecycle_requests.hpp"

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "app/lifecycle/lifecycle_files.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "core/random.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

void request_stop(const fs::path& data_dir, std::chrono::milliseconds timeout) {
  const fs::path record_path = data_dir / kControlRecordFile;
  const fs::path stop_path = data_dir / kStopRequestFile;
  const Json record = read_record(record_path);
  const bool usable = record.is_object() && record.contains("pid") && record["pid"].is_number_integer() &&
                      record.contains("token") && record["token"].is_string() &&
                      !record["token"].get_ref<const std::string&>().empty();
  if (!usable) throw Refusal(kNoControlRecord);

  write_json(stop_path, record);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A deleted, unreadable or replaced record counts as stopped, since null or different content
    // does not match the copy.
    if (!same_record(read_record(record_path), record)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  remove_if_record(stop_path, record);
  throw Refusal(kStopNotAcknowledged);
}

Json request_pairing(const fs::path& data_dir, const Json& payload, std::chrono::milliseconds timeout, bool change) {
  const fs::path record_path = data_dir / kControlRecordFile;
  const Json record = read_record(record_path);
  const Json dir_name = record.is_object() ? record.value("pairingDir", Json()) : Json();
  if (!dir_name.is_string() || !valid_exchange_name(dir_name.get_ref<const std::string&>()))
    throw Refusal(kExchangeUnsupported);
  const fs::path dir = data_dir / dir_name.get<std::string>();
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) throw Refusal(kGatewayStopped);

  const std::string id = random_id(16);
  const fs::path request_path = dir / (id + ".request");
  const fs::path response_path = dir / (id + ".response");
  struct Cleanup {
    const fs::path& request;
    const fs::path& response;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(request, ignored);
      fs::remove(response, ignored);
    }
  };
  const Json request{{"control", record}, {"payload", payload}};
  try {
    // Invalid UTF-8 in the payload is replaced; the strict default would throw and be reported as
    // a stopped gateway.
    write_exchange_file(dir, id, ".request", request.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception&) {
    throw Refusal(kGatewayStopped);  // the directory went away with the gateway
  }
  // Set up once the request exists; its destructor runs on return and on each Refusal thrown
  // below. It holds references, so the two paths must outlive it.
  Cleanup cleanup{request_path, response_path};

  // Withdraws the request; true when the gateway had already taken it.
  auto taken = [&] { return ::unlink(request_path.c_str()) != 0; };

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The response is looked at before the record, so an answer written just before the gateway
    // stopped is still returned.
    const Json response = read_record(response_path);
    if (response.is_object()) {
      if (response.value("ok", false) == true) return response.value("result", Json());
      const Json error = response.value("error", Json());
      throw Refusal(error.is_string() && !error.get_ref<const std::string&>().empty() ? error.get<std::string>()
                                                                                    : std::string(kRequestFailed));
    }
    if (!same_record(read_record(record_path), record)) {
      // taken() stands first so that the withdrawal is tried even when `change` is false.
      throw Refusal(taken() && change ? kChangeInterrupted : kGatewayStopped);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (taken()) {
        // It may have been answered just now.
        const Json late = read_record(response_path);
        // The next round reads the response again at the top and returns or throws there.
        if (late.is_object()) continue;
        throw Refusal(change ? kChangeUnanswered : kRequestTimedOut);
      }
      throw Refusal(kRequestTimedOut);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace pelorin::app
