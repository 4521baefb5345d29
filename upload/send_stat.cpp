#include "upload/send_stat.h"

#include <cstddef>
#include <exception>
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

void SendHeld(const std::string& panel, const vand_file::HeldFile& file, vand_rpc::HttpQuery& client,
              const vand_log::Module& log) {
  // A host identifier that another user leads elsewhere ends the run with
  // the file in place, before anything is read or sent.
  CheckHostIdPath();
  const std::string content = file.Read();
  EnsureHostId();

  int sent_on = 0;  // the try that was answered; 0 while none was
  int code = 0;
  for (int attempt = 1; attempt <= kTries && sent_on == 0; ++attempt) {
    std::ostringstream response;
    try {
      const std::string body = BuildBody(ReadHostId(), panel, content);
      client.Post(kEndpoint, body, response);
      sent_on = attempt;
      if (log.Check(vand_log::kNotice)) code = client.Status();
    } catch (...) {
      // Every failure of a try counts as a failed try; the response text so
      // far is all that is logged of it.
      if (log.Check(vand_log::kWarning)) {
        log.Write(vand_log::kWarning, "Failed to send '%s' stats on %d try: '%s'", panel.c_str(), attempt,
                  response.str().c_str());
      }
    }
  }

  if (sent_on != 0 && log.Check(vand_log::kNotice)) {
    // Outside the tries: the collector has the data, and a record that
    // cannot be written must not post it again. The run fails with that
    // failure; the file goes first, since what it held was delivered and a
    // later run would only deliver it twice.
    try {
      log.Write(vand_log::kNotice, "Data for '%s' successfully sent on %d try (code %d)", panel.c_str(), sent_on, code);
    } catch (...) {
      try {
        file.Remove();
      } catch (...) {
        // The record's failure is the one reported; the file then stays.
      }
      throw;
    }
  }

  // Sent or not, the file is not kept for a later call.
  file.Remove();
}

}  // namespace

void SendStat(const std::string& panel, const vand_file::HeldEntry& stat, vand_rpc::HttpQuery& client,
              const vand_log::Module& log) {
  const vand_file::HeldFile file = stat.Take();
  // Another run holds the file: it is that run's, and this one says so. One
  // that has gone since the checks was sent by another run already.
  if (file.GetState() == vand_file::HeldFile::State::kBusy && log.Check(vand_log::kNotice)) {
    log.Write(vand_log::kNotice, "File '%s' is taken by another run", stat.Path().c_str());
  }
  if (file.GetState() != vand_file::HeldFile::State::kHeld) return;
  SendHeld(panel, file, client, log);
}

void SendAbandonedClaims(const std::string& panel, const vand_file::HeldEntry& stat, vand_rpc::HttpQuery& client,
                         const vand_log::Module& log) {
  for (const std::string& name : stat.AbandonedClaims()) {
    // One claim that cannot be sent must not keep every later run from the
    // others and from the sweep: it is logged, and stays for a later run.
    try {
      const vand_file::HeldFile file = stat.TakeAbandoned(name);
      if (file.GetState() != vand_file::HeldFile::State::kHeld) continue;
      if (log.Check(vand_log::kNotice)) {
        log.Write(vand_log::kNotice, "File '%s' was claimed by a run that stopped. Send it", file.Path().c_str());
      }
      SendHeld(panel, file, client, log);
    } catch (const std::exception& e) {
      if (log.Check(vand_log::kWarning)) log.Write(vand_log::kWarning, "Failed to send a claimed file: %s", e.what());
    }
  }
}

}  // namespace qorstat
