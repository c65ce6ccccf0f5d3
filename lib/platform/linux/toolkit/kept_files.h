// Descriptors the Linux layer keeps open from one call to the next, so that a
// file read on every tick costs one pread at offset 0 instead of an open, a
// read to the end and a close (the path walk and the file's set-up and release
// are most of what a small /proc read costs). A /proc or sysfs file read again
// at offset 0 gives fresh text.
//
// The host's descriptors are its own: the layer keeps at most a quarter of
// what the soft RLIMIT_NOFILE leaves free of the host's (counted when the
// descriptor is opened, and again when the limit is seen lowered, once a
// second at most: per-process descriptors beyond the new budget are then
// given back at their next reading), never changes the limit, opens everything O_CLOEXEC,
// and a child made by fork() closes every descriptor the layer kept in its
// parent before it runs any other code. Past the budget, files are read as
// before: open, read, close.
//
// A descriptor's number is not proof that it is still ours: a host may close
// numbers it does not own (close_range) or dup2 onto them. Each kept
// descriptor's file identity (st_dev, st_ino) is recorded when it is opened
// and checked with one fstat before the descriptor is closed: a number whose
// file changed is forgotten, never closed, and the file is opened again by
// path. Reads are not checked each time; a reading that would end a process
// is confirmed first (Confirm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelkplat::linux_layer::internal {

// Who asks for a descriptor. The per-process descriptors leave room for the
// few system files a tick reads, which are read far more often; descriptors
// that only answer a process's liveness at the clean-up (pidfds) are kept
// only while half the budget is free, so that the per-process files read on
// every tick come first.
enum class KeptUse : std::uint8_t { kSystemFile, kProcess, kLiveness };

// One descriptor owned by the layer and counted in its budget. Move-only;
// closed when reset or destroyed. In a forked child the parent's descriptors
// have been closed already: an object made in the parent then holds nothing.
class KeptDescriptor {
 public:
  KeptDescriptor() = default;
  ~KeptDescriptor() { Reset(); }
  KeptDescriptor(KeptDescriptor&& other) noexcept;
  KeptDescriptor& operator=(KeptDescriptor&& other) noexcept;
  KeptDescriptor(const KeptDescriptor&) = delete;
  KeptDescriptor& operator=(const KeptDescriptor&) = delete;

  // Opens path read-only when the budget allows. Returns 1 when kept, 0 when
  // the budget said no (nothing opened), -1 when the open failed (errno set).
  int Open(const char* path, KeptUse use);
  // Keeps a pidfd of pid (pidfd_open) when the budget allows; the same
  // results as Open.
  int OpenPidfd(std::uint32_t pid, KeptUse use);
  // The descriptor, or -1 (none, one the fork dropped, one given back at
  // Uninit, or one whose number the host took).
  int get() const;
  bool valid() const { return get() >= 0; }
  // Closes the descriptor when its number still names the file it opened.
  void Reset();
  // Whether the number still names the file it opened (one fstat). When it
  // does not, the descriptor is forgotten (never closed: the number is the
  // host's now) and get() gives -1 from then on, on every thread.
  bool Confirm() const;

  // One pread at offset 0 of up to capacity - 1 bytes, NUL-terminated.
  // Returns the byte count, or -1 with errno (ESRCH: the process went).
  long ReadAt0(char* buffer, std::size_t capacity) const;

  // Closes a per-process descriptor when the budget shrank below what the
  // layer keeps (the soft limit was lowered); true when it did. The owner
  // then reads by path. Called before a reading, by the descriptor's owner.
  bool GiveBackIfOverBudget();

 private:
  int Keep(int fd);

  int fd_ = -1;
  KeptUse use_ = KeptUse::kSystemFile;
  std::uint64_t generation_ = 0;  // fork generation of the open
  std::uint64_t serial_ = 0;      // this open's mark in the table of kept numbers
};

// A file read again and again through a kept descriptor (else opened and
// closed each time), into a buffer that grows with the file. One pread
// normally; the buffer is grown and the file read again only when the text
// filled more than half of it (a /proc file of many records may stop short
// of the buffer's end by less than one record, so a short read alone does
// not prove the end). One object per file: the path opens it, and later
// readings use the descriptor. A change of the layer's roots (tests) reopens it.
class KeptFile {
 public:
  // Reads path whole into buffer (NUL-terminated), up to limit bytes.
  // Returns the byte count, or -1 when the file cannot be read.
  long Read(const char* path, std::vector<char>& buffer, std::size_t limit = 4u << 20);
  // The same into a fixed buffer, which is never grown.
  long Read(const char* path, char* buffer, std::size_t capacity);
  // Reads path to its end (until a read returns nothing), growing buffer up
  // to limit bytes: for files of many records, such as /proc/cpuinfo, which
  // the kernel hands out about a page per read. Returns the byte count, or
  // -1 when the file cannot be read.
  long ReadToEnd(const char* path, std::vector<char>& buffer, std::size_t limit = 4u << 20);
  void Close() { fd_.Reset(); }
  bool kept() const { return fd_.valid(); }

 private:
  // The descriptor for path, opened when the budget allows; -1 when there is none.
  int Descriptor(const char* path, bool& open_failed);
  long ReadOnce(const char* path, char* buffer, std::size_t capacity);

  KeptDescriptor fd_;
  std::uint64_t roots_ = 0;  // RootsGeneration() of the open
  bool refused_ = false;     // the budget said no: ask again only now and then
  std::uint64_t refused_ns_ = 0;
};

// Tests: every read through a kept descriptor returns at most bytes (0: as
// the kernel gives), as the kernel's record files return about a page per
// read, so that fixture files show what a read of /proc shows.
void SetKeptReadChunkForTesting(std::size_t bytes);

// Looks at the soft RLIMIT_NOFILE once a second at most (the caller's
// reading of a system file asks): when it changed since the host's
// descriptors were last counted, counts them again; per-process descriptors
// beyond the budget are then asked back. One getrlimit when nothing changed.
void CheckDescriptorLimit();

// Descriptors the layer keeps now (this process's, not a parent's).
std::size_t KeptDescriptorCount();
// Whether fd is one of them.
bool IsKeptDescriptor(int fd);
// Closes every kept descriptor whose number still names its file (Uninit);
// the objects that held them read by path, or open again, at their next use.
// Call while no other thread reads through them.
void CloseKeptDescriptors();

}  // namespace zelkplat::linux_layer::internal
