// The system calls through which vand_file::Write publishes a file,
// vand_file::ReadE and HeldFile read one, HeldEntry holds its directory and
// takes and locks a file (the walk of beneath.h reads each link), the log
// appends its records, and the clock against which a claim's age is told: a
// test seam, private to the core library and reached only by its tests (the
// library does not export this directory).
//
// A test swaps one call in to make it fail with the errno of a file system
// that lacks a feature (EINVAL: no RENAME_NOREPLACE; EPERM: no hard links;
// EAGAIN: reads that honour O_NONBLOCK; ENOLCK: no locks), to change the
// directory just before or after the call, to move the clock past a claim's
// lease, or to see the order of the calls (a file synced before it is
// published). Each returns what its system call returns and sets errno. The
// defaults are the system's own; production code never changes them. Not
// thread-safe: set them only while no other thread uses the library.
#pragma once

#include <fcntl.h>

#include <cstddef>

namespace vand_detail {
struct Refusal;
}  // namespace vand_detail

namespace vand_file {

// Every system call of Write, in the order of its steps, and ReadE's read.
// The log's records go out through `write` too.
struct SystemCalls {
  int (*create_temp)(char* pattern);                          // mkostemp(O_CLOEXEC), a descriptor
  long (*write)(int fd, const void* data, std::size_t size);  // write(2)
  int (*set_mode)(int fd, unsigned mode);                     // fchmod(2)
  int (*sync)(int fd);                                        // fsync(2), of a file or a directory
  int (*close)(int fd);                                       // close(2) of a written file
  int (*rename)(const char* from, const char* to);            // rename(2), replacing the target
  int (*rename_noreplace)(const char* from, const char* to);  // renameat2 with RENAME_NOREPLACE
  int (*link)(const char* from, const char* to);              // link(2)
  int (*remove)(const char* path);                            // unlink(2)
  int (*create_exclusive)(const char* path, unsigned mode);   // open(O_CREAT | O_EXCL), a descriptor
  int (*open_dir)(const char* path);                          // open(O_DIRECTORY), to sync it
  long (*read)(int fd, void* buffer, std::size_t size);       // read(2)
  // fcntl(2) F_OFD_SETLK of one byte of the runs' lock file, without waiting.
  int (*lock)(int fd, struct flock* byte);
  // Opens the directory `path` that HeldEntry holds (O_PATH), by the walk of
  // beneath.h with kSafe; a refused step is described in `refusal`.
  int (*hold_dir)(const char* path, vand_detail::Refusal* refusal);
  // readlinkat(2), by which the walk reads each link from its descriptor.
  long (*read_link)(int dir, const char* name, char* buffer, std::size_t size);
  // time(2), against which the age of a claim is measured.
  long (*now)();
};

// The system's own calls.
SystemCalls DefaultSystemCalls();
// Makes the library use `calls` from now on.
void SetSystemCalls(const SystemCalls& calls);
// The calls the library uses now.
const SystemCalls& CurrentSystemCalls();

}  // namespace vand_file
