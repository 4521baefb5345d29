#include "upload/send_stat.h"

#include <cstddef>
#include <sstream>
#include <string_view>

#include "qorstat_config.h"
#include "upload/host_id.h"
#include "vand/file.h"
#include "vand/str.h"

namespace qorstat {
namespace {

constexpr const char* kEndpoint = "https://" QORSTAT_COLLECTOR_HOST ":8443/qorvand";
constexpr int kTries = 3;

constexpr std::string_view kHostIdKey = "hostid=";
constexpr std::string_view kManagerKey = "&manager=";
constexpr std::string_view kDataKey = "&data=";

// The form body of one try: the three fields URL-encoded, in this order.
std::string BuildBody(const std::string& host_id, const std::string& panel, const std::string& content) {
  // Each field is counted once, to reserve the exact size of the body; the
  // encoder then fills that room without counting again. A try holds the
  // file content and one body, nothing more, and passes over the content
  // twice: to count it and to encode it.
  const std::size_t host_id_size = str::url::EncodedSize(host_id);
  const std::size_t panel_size = str::url::EncodedSize(panel);
  const std::size_t content_size = str::url::EncodedSize(content);
  std::string body;
  str::Reserve(body,
               kHostIdKey.size() + host_id_size + kManagerKey.size() + panel_size + kDataKey.size() + content_size);
  body.append(kHostIdKey);
  str::url::EncodeTo(body, host_id, host_id_size);
  body.append(kManagerKey);
  str::url::EncodeTo(body, panel, panel_size);
  body.append(kDataKey);
  str::url::EncodeTo(body, content, content_size);
  return body;
}

}  // namespace

void SendStat(const std::string& panel, const std::string& path, const std::string& stat_dir,
              vand_rpc::HttpQuery& client, const vand_log::Module& log) {
  const std::string content = vand_file::ReadInside(stat_dir, path);
  EnsureHostId();

  for (int attempt = 1; attempt <= kTries; ++attempt) {
    std::ostringstream response;
    try {
      const std::string body = BuildBody(ReadHostId(), panel, content);
      client.Post(kEndpoint, body, response);
      if (log.Check(vand_log::kNotice)) {
        log.Write(vand_log::kNotice, "Data for '%s' successfully sent on %d try (code %d)", panel.c_str(), attempt,
                  client.Status());
      }
      break;
    } catch (...) {
      // Every failure of a try counts as a failed try; the response text so
      // far is all that is logged of it.
      if (log.Check(vand_log::kWarning)) {
        log.Write(vand_log::kWarning, "Failed to send '%s' stats on %d try: '%s'", panel.c_str(), attempt,
                  response.str().c_str());
      }
    }
  }

  // Sent or not, the file is not kept for a later call.
  vand_file::RemoveFile(path);
}

}  // namespace qorstat
