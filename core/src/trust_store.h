// What the HTTPS client verifies its peers with: a test seam, private to the
// core library and reached only by its tests (the library does not export
// this directory).
//
// Each HttpQuery takes it when it is made: a CA file of the build's own when
// there is one; otherwise the system trust store, through its hashed
// directory where that holds a hash link, else libcurl's default CA bundle.
// A loopback build has a CA file (the test PKI's), so its tests set one of
// their own here to take the other two ways, with a file of theirs standing
// in for libcurl's default bundle. The default is the build's settings
// (QORSTAT_CA_FILE, QORSTAT_CA_DIR) and libcurl's own bundle; production code
// never changes it. Not thread-safe: set it only while no client is made.
#pragma once

namespace vand_rpc {

struct TrustStore {
  const char* ca_file;  // the build's CA file; "" for the system trust store
  const char* ca_dir;   // the system trust store's hashed directory
  // What stands for libcurl's default CA bundle, set on each new handle as
  // libcurl sets its own; nullptr: libcurl's own, left as it set it.
  const char* default_bundle;
};

// The build's trust store.
TrustStore DefaultTrustStore();
// Makes the clients made from now on verify with `store`; its strings must
// last until the next call.
void SetTrustStore(const TrustStore& store);

}  // namespace vand_rpc
