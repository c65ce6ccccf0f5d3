// Below the floor: a process's CPU times from taskstats over generic netlink
// (one request and one answer on a socket kept open, the thread group's sum
// in microseconds) beside open, read and close of /proc/<pid>/stat (clock
// ticks), for N sleeping children. Before the benchmarks, both sources are
// read over the same 300 ms of a burning child, to see whether they agree.
// taskstats needs CAP_NET_ADMIN for its queries: without it, the kernel
// refuses and only the /proc figures are printed.
#include <benchmark/benchmark.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench_support.h"
#include "platform/linux/toolkit/clock.h"

namespace {

namespace lc = zelkplat::linux_layer::internal;

// A generic netlink socket speaking to the taskstats family.
class Taskstats {
 public:
  // Any step that fails leaves family_ at 0, which usable() reports; a socket already opened is
  // still closed by the destructor.
  Taskstats() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd_ < 0) return;
    // The port id stays 0, so the kernel picks a free one at bind.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return;
    family_ = ResolveFamily();
  }
  ~Taskstats() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Tells only that the family was found. A missing privilege shows up later, when CpuMicroseconds
  // is refused.
  bool usable() const { return family_ != 0; }

  // utime + stime of the thread group in microseconds; false when refused.
  bool CpuMicroseconds(std::uint32_t tgid, std::uint64_t& out) {
    Request request;
    request.nl.nlmsg_type = family_;
    request.gn.cmd = TASKSTATS_CMD_GET;
    AddAttribute(request, TASKSTATS_CMD_ATTR_TGID, &tgid, sizeof(tgid));
    if (!Exchange(request)) return false;
    // TASKSTATS_TYPE_AGGR_TGID { TASKSTATS_TYPE_PID, TASKSTATS_TYPE_STATS }.
    const nlattr* outer = Find(Payload(), PayloadLength(), TASKSTATS_TYPE_AGGR_TGID);
    if (outer == nullptr) return false;
    // The inner search starts behind the outer header and ends with the outer attribute. Find has
    // already checked that nla_len covers the header, so the subtraction cannot wrap.
    const nlattr* stats =
        Find(reinterpret_cast<const char*>(outer) + NLA_HDRLEN, outer->nla_len - NLA_HDRLEN, TASKSTATS_TYPE_STATS);
    // ac_stime lies behind ac_utime, so a record long enough for it holds both. Checking up to
    // there, not against sizeof(taskstats), also accepts a kernel whose record is shorter than
    // this header's.
    if (stats == nullptr || stats->nla_len < NLA_HDRLEN + offsetof(taskstats, ac_stime) + 8) return false;
    const char* record = reinterpret_cast<const char*>(stats) + NLA_HDRLEN;
    std::uint64_t utime = 0, stime = 0;
    // Copied rather than read in place, because netlink aligns attributes to 4 bytes only and
    // these fields are 8 bytes wide.
    std::memcpy(&utime, record + offsetof(taskstats, ac_utime), 8);
    std::memcpy(&stime, record + offsetof(taskstats, ac_stime), 8);
    out = utime + stime;
    return true;
  }

 private:
  // Sent as raw bytes, so the members must follow each other without gaps: 16 bytes of netlink
  // header, 4 of generic header, then the attributes from offset 20. Zeroed members let
  // AddAttribute recognise a fresh request.
  struct Request {
    nlmsghdr nl{};
    genlmsghdr gn{};
    char attributes[256]{};
  };

  // Appends one attribute and keeps nlmsg_len current. For a 4-byte tgid in a fresh request, the
  // length starts at 20, the attribute goes to offset 20 with nla_len 8, and the message ends at
  // 28. The caller must make sure that the data fits in attributes.
  static void AddAttribute(Request& r, std::uint16_t type, const void* data, std::size_t length) {
    if (r.nl.nlmsg_len == 0) r.nl.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN);
    auto* a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(&r) + NLMSG_ALIGN(r.nl.nlmsg_len));
    a->nla_type = type;
    a->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + length);
    std::memcpy(reinterpret_cast<char*>(a) + NLA_HDRLEN, data, length);
    // The padding counts in the message length but not in nla_len: the 10 bytes of the family name
    // give nla_len 14 and add 16.
    r.nl.nlmsg_len = NLMSG_ALIGN(r.nl.nlmsg_len) + NLA_ALIGN(a->nla_len);
  }

  // Sends the request and blocks until one answer arrives. The answer replaces the last one in
  // answer_, so pointers from Find are valid only until the next Exchange.
  bool Exchange(Request& r) {
    r.nl.nlmsg_flags = NLM_F_REQUEST;
    r.nl.nlmsg_seq = ++sequence_;
    r.nl.nlmsg_pid = 0;
    r.gn.version = 1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &r, r.nl.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) return false;
    const ssize_t got = ::recv(fd_, answer_, sizeof(answer_), 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(GENL_HDRLEN))) return false;
    const auto* nl = reinterpret_cast<const nlmsghdr*>(answer_);
    // A refusal comes back as an ordinary message of type NLMSG_ERROR, so a successful recv alone
    // proves nothing. NLMSG_OK rejects a header that claims more bytes than were received.
    if (nl->nlmsg_type == NLMSG_ERROR || !NLMSG_OK(nl, static_cast<unsigned>(got))) return false;
    answer_length_ = static_cast<std::size_t>(got);
    return true;
  }

  const char* Payload() const { return answer_ + NLMSG_LENGTH(GENL_HDRLEN); }
  std::size_t PayloadLength() const {
    const auto* nl = reinterpret_cast<const nlmsghdr*>(answer_);
    return nl->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
  }

  // Walks the attributes in p and returns the first of this type, or null when there is none or a
  // length does not fit. A returned attribute lies wholly inside the range.
  static const nlattr* Find(const char* p, std::size_t length, std::uint16_t type) {
    std::size_t at = 0;
    while (at + NLA_HDRLEN <= length) {
      const auto* a = reinterpret_cast<const nlattr*>(p + at);
      if (a->nla_len < NLA_HDRLEN || at + a->nla_len > length) return nullptr;
      // The top bits of nla_type are flags, such as the one for nested attributes, and must be
      // masked off before comparing.
      if ((a->nla_type & NLA_TYPE_MASK) == type) return a;
      // Attributes start at multiples of 4: one with nla_len 6 is followed by the next 8 bytes on.
      at += NLA_ALIGN(a->nla_len);
    }
    return nullptr;
  }

  // The kernel assigns family ids at run time, so the id is asked by name from the controller,
  // whose own id is fixed. Returns 0 on failure.
  std::uint16_t ResolveFamily() {
    Request request;
    request.nl.nlmsg_type = GENL_ID_CTRL;
    request.gn.cmd = CTRL_CMD_GETFAMILY;
    AddAttribute(request, CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME, sizeof(TASKSTATS_GENL_NAME));
    if (!Exchange(request)) return 0;
    const nlattr* id = Find(Payload(), PayloadLength(), CTRL_ATTR_FAMILY_ID);
    if (id == nullptr) return 0;
    std::uint16_t family = 0;
    std::memcpy(&family, reinterpret_cast<const char*>(id) + NLA_HDRLEN, sizeof(family));
    return family;
  }

  int fd_ = -1;
  std::uint16_t family_ = 0;
  std::uint32_t sequence_ = 0;
  alignas(8) char answer_[4096];
  std::size_t answer_length_ = 0;
};

void BM_ProcStat(benchmark::State& state) {
  zelkbench::Sleepers children(static_cast<int>(state.range(0)));
  lc::PidStat stat;
  for (auto _ : state) {
    for (pid_t pid : children.pids()) benchmark::DoNotOptimize(lc::ReadPidStat(static_cast<std::uint32_t>(pid), stat));
  }
  // Processes per iteration times iterations, divided by time and then inverted: 100 processes in
  // 500 us give 5 us each, held in seconds as 5e-06.
  state.counters["us_per_process"] =
      benchmark::Counter(static_cast<double>(children.pids().size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcStat)->ArgName("N")->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_Taskstats(benchmark::State& state) {
  zelkbench::Sleepers children(static_cast<int>(state.range(0)));
  Taskstats source;
  std::uint64_t us = 0;
  // A trial query on this process, because a found family does not yet mean that queries are
  // allowed.
  if (!source.usable() || !source.CpuMicroseconds(static_cast<std::uint32_t>(::getpid()), us)) {
    state.SkipWithError("not here: taskstats refused (CAP_NET_ADMIN) or missing");
    return;
  }
  for (auto _ : state) {
    for (pid_t pid : children.pids())
      benchmark::DoNotOptimize(source.CpuMicroseconds(static_cast<std::uint32_t>(pid), us));
  }
}
BENCHMARK(BM_Taskstats)->ArgName("N")->Arg(100)->Unit(benchmark::kMicrosecond);

// Both sources over the same 300 ms of a child that burns a processor.
void CompareOnABurner() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // Never leaves the child's branch, so the child cannot go on into the benchmarks. The volatile
    // counter keeps the loop from being optimised away.
    for (volatile unsigned long n = 0;; ++n) {
    }
  }
  Taskstats source;
  lc::PidStat before{}, after{};
  std::uint64_t ts_before = 0, ts_after = 0;
  // Gives the child time to start burning before the first readings.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // taskstats is read before stat here and again at the end, so both windows are shifted alike and
  // stay about equally long.
  const bool ts_ok = source.usable() && source.CpuMicroseconds(static_cast<std::uint32_t>(child), ts_before);
  lc::ReadPidStat(static_cast<std::uint32_t>(child), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // True only if both readings succeeded, so the difference printed below has two real ends.
  const bool ts_ok2 = ts_ok && source.CpuMicroseconds(static_cast<std::uint32_t>(child), ts_after);
  lc::ReadPidStat(static_cast<std::uint32_t>(child), after);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const double hz = static_cast<double>(lc::ClockTicksPerSecond());
  // stat counts whole clock ticks: at 100 per second the figure moves in steps of 10 ms, and 30
  // ticks give 300.0 ms.
  const double proc_ms = static_cast<double>((after.utime + after.stime) - (before.utime + before.stime)) * 1000.0 / hz;
  std::printf("burner over 300 ms: /proc/<pid>/stat %.1f ms", proc_ms);
  if (ts_ok2) {
    std::printf(", taskstats %.3f ms\n", static_cast<double>(ts_after - ts_before) / 1000.0);
  } else {
    std::printf(", taskstats refused or missing\n");
  }
  // Puts this line out before the benchmark's own output, even when stdout is a buffered pipe or
  // file.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs first, so that the burner is killed and reaped before anything is timed.
  CompareOnABurner();
  return zelkbench::RunWithRatios(argc, argv, {{"BM_ProcStat/N:100", "BM_Taskstats/N:100", 1.5, "", true}});
}
