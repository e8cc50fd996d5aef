/*
 * Connects chat answers and preview requests to the image registry: binding hands it an answer's
 * messages, and a preview later looks an id up there, with the adapter as the source of the image.
 */
#include "clients/manager/history_images.hpp"

#include "core/failure.hpp"

namespace pelorin::clients {

namespace {
constexpr const char* kBadImageId = "桌面图片标识无效";
}

bool is_history_image_id(std::string_view id) {
  return id.size() == 64 &&
         id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void bind_history_images(attachments::HistoryImages& images, const std::string& provider, const std::string& sid,
                         Json& answer) {
  // Checked first because indexing a missing key would add a null "messages" to the answer.
  if (!answer.is_object() || !answer.contains("messages")) return;
  images.bind(provider, sid, answer["messages"]);
}

Json history_image_preview(attachments::HistoryImages& images, IntegrationAdapter& adapter,
                           const std::string& provider, const std::string& sid, const std::string& image_id) {
  if (!is_history_image_id(image_id)) throw InvalidInput(kBadImageId);
  auto [record, native] = images.preview(provider, sid, image_id, [&](const Json& reference) {
    return adapter.call("image", sid, Json{{"source", reference}});
  });
  // A structured binding is not moved implicitly on return, so without std::move the record would
  // be copied.
  return std::move(record);
}

}  // namespace pelorin::clients
