// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace testing_support {
namespace {

// The whole of a file under /proc, or what could be read of it: empty once
// the process it describes is gone. Read with read(2), since a stream
// throws when a read fails midway (ESRCH, as the process ends).
std::string ReadProc(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

std::string ProcPath(pid_t pid, const std::string& file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

// The fields of /proc/<pid>/stat from the state on (field 3), past the
// command name, which may hold blanks; empty if pid is gone.
std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat = ReadProc(ProcPath(pid, "stat"));
  const std::size_t end_of_name = stat.rfind(')');
  std::vector<std::string> fields;
  if (end_of_name == std::string::npos) return fields;
  std::istringstream words(stat.substr(end_of_name + 1));
  for (std::string word; words >> word;) fields.push_back(word);
  return fields;
}

// Field n (counted from 1, as proc(5) does) of /proc/<pid>/stat, or -1.
long StatField(pid_t pid, std::size_t n) {
  const std::vector<std::string> fields = StatFields(pid);
  return n >= 3 && n - 3 < fields.size() ? std::stol(fields[n - 3]) : -1;
}

// The number after `key` in /proc/<pid>/<file> (a list of "key: value"
// lines, as status and io are), or -1.
long KeyedValue(pid_t pid, const std::string& file, const std::string& key) {
  std::istringstream in(ReadProc(ProcPath(pid, file)));
  std::string word;
  long value = -1;
  while (in >> word) {
    if (word == key) {
      in >> value;
      break;
    }
  }
  return value;
}

// The sockets that process pid has open: inode to descriptor.
std::map<unsigned long, int> SocketFds(pid_t pid) {
  std::map<unsigned long, int> sockets;
  for (const auto& [fd, target] : OpenFds(pid)) {
    unsigned long inode = 0;
    if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) sockets.emplace(inode, fd);
  }
  return sockets;
}

// One socket's row of /proc/net/udp.
struct UdpRow {
  int port = 0;
  long rx_queue = 0;
  unsigned long inode = 0;
  unsigned long drops = 0;  // datagrams the kernel dropped for this socket
  bool connected = false;   // it has a peer: an output, never the listener's socket
};

std::vector<UdpRow> ReadUdpTable() {
  std::vector<UdpRow> rows;
  std::istringstream table(ReadProc("/proc/net/udp"));
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, ref, pointer;
    UdpRow row;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
        row.inode >> ref >> pointer >> row.drops;
    row.port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    row.rx_queue = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    row.connected = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != 0;
    rows.push_back(row);
  }
  return rows;
}

// The row of a bound UDP socket of process pid, and its descriptor there.
// A connected one is a UDP output that the test gave it, not its port.
std::optional<std::pair<UdpRow, int>> FindUdpRow(pid_t pid) {
  const std::map<unsigned long, int> sockets = SocketFds(pid);
  if (sockets.empty()) return std::nullopt;
  for (const UdpRow& row : ReadUdpTable()) {
    const auto socket = sockets.find(row.inode);
    if (socket != sockets.end() && row.port != 0 && !row.connected) {
      return std::make_pair(row, socket->second);
    }
  }
  return std::nullopt;
}

// The processes whose process group is pgid.
std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (StatField(static_cast<pid_t>(pid), 5) == pgid) members.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return members;
}

}  // namespace

long CpuTicks(pid_t pid) {
  const long utime = StatField(pid, 14);
  const long stime = StatField(pid, 15);
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

long WakeUps(pid_t pid) { return KeyedValue(pid, "status", "voluntary_ctxt_switches:"); }

bool Ignores(pid_t pid, int sig) {
  std::istringstream in(ReadProc(ProcPath(pid, "status")));
  std::string word;
  while (in >> word) {
    if (word == "SigIgn:") {
      unsigned long long mask = 0;
      return in >> std::hex >> mask && (mask >> (sig - 1) & 1) != 0;
    }
  }
  return false;
}

char ProcessState(pid_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  return fields.empty() || fields[0].empty() ? '\0' : fields[0][0];
}

int ZombieWaitStatus(pid_t pid) {
  if (ProcessState(pid) != 'Z') return -1;
  return static_cast<int>(StatField(pid, 52));
}

long CurrentSyscall(pid_t pid) {
  std::istringstream in(ReadProc(ProcPath(pid, "syscall")));
  long number = -1;
  return in >> number ? number : -1;
}

long FdFlags(pid_t pid, int fd) {
  std::istringstream fdinfo(ReadProc(ProcPath(pid, "fdinfo/" + std::to_string(fd))));
  std::string key;
  std::string flags;
  while (fdinfo >> key && key != "flags:") {
  }
  return fdinfo >> flags ? std::stol(flags, nullptr, 8) : -1;
}

std::vector<std::pair<int, std::string>> OpenFds(pid_t pid) {
  std::vector<std::pair<int, std::string>> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (const dirent* entry = readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name) continue;  // "." and ".."
    char target[256] = {};
    const std::string link = dir + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
      fds.emplace_back(static_cast<int>(fd), target);
    }
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::optional<int> BoundUdpPort(pid_t pid) {
  const auto row = FindUdpRow(pid);
  if (!row) return std::nullopt;
  return row->first.port;
}

int BoundUdpSocketFd(pid_t pid) {
  const auto row = FindUdpRow(pid);
  return row ? row->second : -1;
}

std::optional<long> ReceiveQueueBytes(pid_t pid) {
  const auto row = FindUdpRow(pid);
  if (!row) return std::nullopt;
  return row->first.rx_queue;
}

std::optional<unsigned long> SocketDrops(pid_t pid) {
  const auto row = FindUdpRow(pid);
  if (!row) return std::nullopt;
  return row->first.drops;
}

std::optional<int> GroupBoundUdpPort(pid_t pgid) {
  const std::optional<pid_t> holder = GroupUdpHolder(pgid);
  return holder ? BoundUdpPort(*holder) : std::nullopt;
}

std::optional<pid_t> GroupUdpHolder(pid_t pgid) {
  for (const pid_t member : GroupMembers(pgid)) {
    if (BoundUdpPort(member)) return member;
  }
  return std::nullopt;
}

long WriteCalls(pid_t pid) { return KeyedValue(pid, "io", "syscw:"); }

}  // namespace testing_support
