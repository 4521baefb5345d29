#include "upload/host_id.h"

#include <exception>

#include "qorstat_config.h"
#include "vand/file.h"
#include "vand/str.h"

namespace qorstat {
namespace {

constexpr const char* kHostIdFile = QORSTAT_MACHINE_ID_PATH;
constexpr unsigned long kRandomBytes = 16;
constexpr unsigned kHostIdMode = 0444;

}  // namespace

void CheckHostIdPath() { vand_file::CheckPath(kHostIdFile); }

void EnsureHostId() {
  if (vand_file::Exists(kHostIdFile)) return;
  try {
    const std::string id = str::hex::Encode(str::Random(kRandomBytes));
    vand_file::Write(kHostIdFile, id, {.mode = kHostIdMode, .replace = false});
  } catch (const std::exception&) {
    // Nothing to do: every try then fails reading the identifier, and logs it.
  }
}

std::string ReadHostId() { return str::Trim(vand_file::ReadE(kHostIdFile)); }

}  // namespace qorstat
