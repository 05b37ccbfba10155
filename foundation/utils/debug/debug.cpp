/*
 * Collects facts for a problem report and renders them as Markdown sections in one growing buffer.
 * Platform facts come from uname, os-release, /proc and the firmware's DMI names; the thread
 * profile comes from /proc/self/task joined with the activities the module framework reports. The
 * Add methods each append a section, so the order of calls is the order in the report. Where a
 * source fails or has nothing to show, a short section saying so takes its place.
 */
#include "foundation/utils/debug/debug.hpp"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/activity.hpp"
#include "foundation/modules/error_report.hpp"

namespace foundation::utils::debug {

namespace {

// A file that cannot be opened reads as empty, so callers treat missing and empty alike. Reading
// the stream to its end also suits /proc files, whose reported size is 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The casts matter because isspace is undefined for negative char values.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

bool fileExists(const char* path) { return ::access(path, F_OK) == 0; }

// KEY=value and KEY="value" lines of os-release.
std::map<std::string, std::string> osRelease() {
  std::string text = readFile("/etc/os-release");
  // The second path is the fallback location for systems without the file in /etc.
  if (text.empty()) text = readFile("/usr/lib/os-release");
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may contain further ones.
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    std::string v = trim(line.substr(eq + 1));
    // Strips one pair of equal quotes. The length check keeps a lone quote from counting as both
    // ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    out[trim(line.substr(0, eq))] = v;
  }
  return out;
}

// The id itself decides if it is known; otherwise the first known word of like does. An unknown id
// with like "rhel fedora" gives "rhel". If nothing matches, the id stands as its own family.
std::string familyOf(const std::string& id, const std::string& like) {
  static const std::map<std::string, std::string> families = {
      {"debian", "debian"}, {"ubuntu", "debian"}, {"linuxmint", "debian"},   {"raspbian", "debian"},
      {"pop", "debian"},    {"kali", "debian"},   {"fedora", "fedora"},      {"rhel", "rhel"},
      {"centos", "rhel"},   {"rocky", "rhel"},    {"almalinux", "rhel"},     {"ol", "rhel"},
      {"amzn", "rhel"},     {"opensuse", "suse"}, {"opensuse-leap", "suse"}, {"sles", "suse"},
      {"arch", "arch"},     {"manjaro", "arch"},  {"alpine", "alpine"},      {"gentoo", "gentoo"},
  };
  if (auto it = families.find(id); it != families.end()) return it->second;
  std::istringstream in(like);
  std::string word;
  while (in >> word) {
    if (auto it = families.find(word); it != families.end()) return it->second;
  }
  return id;
}

// Containers first (their kernel may itself run in a VM), then hypervisors
// as the firmware names them, then a kernel that hosts VMs.
void detectVirtualization(PlatformInfo& p) {
  std::string cgroup = readFile("/proc/1/cgroup");
  // The checks run in order and the first hit returns, so a container on a virtual machine is
  // reported as the container.
  if (fileExists("/.dockerenv") || cgroup.find("docker") != std::string::npos) {
    p.virtualization = "docker";
    p.role = "guest";
    return;
  }
  if (fileExists("/run/.containerenv")) {
    p.virtualization = "podman";
    p.role = "guest";
    return;
  }
  if (cgroup.find("lxc") != std::string::npos) {
    p.virtualization = "lxc";
    p.role = "guest";
    return;
  }
  if (fileExists("/proc/xen")) {
    p.virtualization = "xen";
    // The capabilities file names control_d only in Xen's control domain; the other domains are
    // guests.
    p.role = readFile("/proc/xen/capabilities").find("control_d") != std::string::npos ? "host"
                                                                                       : "guest";
    return;
  }
  std::string cpuinfo = readFile("/proc/cpuinfo");
  // The leading space makes this match a separate word in the list of CPU flags.
  bool hypervisor = cpuinfo.find(" hypervisor") != std::string::npos;
  std::string vendor = trim(readFile("/sys/class/dmi/id/sys_vendor"));
  std::string product = trim(readFile("/sys/class/dmi/id/product_name"));
  // Joined with one space so that a mark can span both fields: the Microsoft entry needs vendor
  // and product together, and the vendor name alone does not match.
  std::string dmi = vendor + " " + product;
  struct Known {
    const char* mark;
    const char* name;
  } known[] = {{"QEMU", "kvm"},
               {"KVM", "kvm"},
               {"Amazon EC2", "kvm"},
               {"Google", "kvm"},
               {"VMware", "vmware"},
               {"VirtualBox", "vbox"},
               {"innotek", "vbox"},
               {"Xen", "xen"},
               {"Parallels", "parallels"},
               {"Microsoft Corporation Virtual Machine", "hyperv"},
               {"BHYVE", "bhyve"}};
  for (const auto& k : known) {
    if (dmi.find(k.mark) != std::string::npos) {
      p.virtualization = k.name;
      p.role = "guest";
      return;
    }
  }
  // The CPU reports a hypervisor that no mark identified. virtualization stays empty, which
  // AddPlatformInfo shows as "VM: unidentified".
  if (hypervisor) {
    p.role = "guest";
    return;
  }
  std::string mods = readFile("/proc/modules");
  // Reached only when no sign of a guest was found, so a loaded KVM module means that this machine
  // can host guests.
  if (mods.find("kvm_intel") != std::string::npos || mods.find("kvm_amd") != std::string::npos) {
    p.virtualization = "kvm";
    p.role = "host";
  }
}

// strings.Title: the first letter of each word in upper case.
std::string titleCase(std::string s) {
  bool start = true;
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as part of a word, so a letter after a UTF-8 character is not
    // raised. '_' joins words and '-' splits them: "my_mod" gives "My_mod", "my-mod" gives
    // "My-Mod".
    bool word = std::isalnum(u) || c == '_' || u >= 0x80;
    if (word && start && std::islower(u)) c = static_cast<char>(std::toupper(u));
    start = !word;
  }
  return s;
}

// "060102 15:04:05.000", the logger's time layout.
std::string logTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, which keeps millis in 0 to 999: ms = -1 gives sec = -1
  // and millis = 999.
  std::time_t sec = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(sec) * 1000);
  std::tm tm{};
  localtime_r(&sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%y%m%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03d}", buf, millis);
}

std::string stateText(char s) {
  switch (s) {
    case 'R':
      return "R (running)";
    case 'S':
      return "S (sleeping)";
    case 'D':
      return "D (disk sleep)";
    case 'T':
      return "T (stopped)";
    case 't':
      return "t (tracing stop)";
    case 'Z':
      return "Z (zombie)";
    case 'X':
      return "X (dead)";
    case 'I':
      return "I (idle)";
    default:
      // A letter not listed is passed through as it is.
      return std::string(1, s);
  }
}

}  // namespace

Result<PlatformInfo> GetPlatformInfo(const concurrency::Context& ctx) {
  if (Error err = ctx.Err()) return errors::Unexpected(err);
  PlatformInfo p;
  p.os = "linux";
  struct utsname u {};
  if (::uname(&u) != 0) {
    return errors::Unexpected(errors::Errorf("uname: {}", std::strerror(errno)));
  }
  p.kernelVersion = u.release;
  p.kernelArch = u.machine;
  auto rel = osRelease();
  // operator[] yields an empty string for a missing key, so a system without os-release gets empty
  // fields instead of an error.
  p.platform = rel["ID"];
  p.version = rel["VERSION_ID"];
  p.family = familyOf(p.platform, rel["ID_LIKE"]);
  if (p.platform == "debian") {
    // The point release is only in debian_version.
    std::string v = trim(readFile("/etc/debian_version"));
    // The file can hold a codename instead of a number; then the version from os-release stays.
    if (!v.empty() && std::isdigit(static_cast<unsigned char>(v[0]))) p.version = v;
  }
  // The context is looked at only here and on entry; the file reads in between are not
  // interrupted.
  if (Error err = ctx.Err()) return errors::Unexpected(err);
  detectVirtualization(p);
  return p;
}

Result<std::string> ThreadProfile() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    return errors::Unexpected(errors::Errorf("could not list threads: {}", std::strerror(errno)));
  }
  std::vector<pid_t> tids;
  while (dirent* e = ::readdir(dir)) {
    // Skips "." and "..", since thread directories have numeric names.
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0])))
      tids.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);

  std::map<pid_t, std::vector<std::string>> running;
  // Keyed by thread id, because one thread can be inside several activities at once; they are
  // later joined with " > " in the order reported.
  for (const auto& a : modules::RunningActivities()) {
    running[a.tid].push_back(fmt::format("{} \"{}\" of module \"{}\"", a.kind, a.name, a.module));
  }

  // Group key: state, wait point, name, activities.
  std::map<std::vector<std::string>, int> groups;
  int total = 0;
  for (pid_t tid : tids) {
    std::string base = fmt::format("/proc/self/task/{}/", tid);
    std::string stat = readFile(base + "stat");
    // The thread name may itself contain spaces and parentheses, so it runs from the first '(' to
    // the last ')'. "12 (a) b) S 1" gives the name "a) b" and, two characters after the last ')',
    // the state S.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
      continue;  // the thread ended meanwhile
    }
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::string state = stateText(stat[close + 2]);
    std::string wchan = trim(readFile(base + "wchan"));
    // "0" stands for no wait point; clearing it leaves it out of the output.
    if (wchan == "0") wchan.clear();
    std::string activity = "no framework activity";
    if (auto it = running.find(tid); it != running.end()) {
      activity.clear();
      for (const auto& s : it->second) activity += (activity.empty() ? "" : " > ") + s;
    }
    ++groups[{state, wchan, comm, activity}];
    ++total;
  }

  std::vector<std::pair<std::vector<std::string>, int>> sorted(groups.begin(), groups.end());
  // The map delivers the groups in key order and the stable sort keeps that order among equal
  // counts, so the same threads give the same text.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out = fmt::format("thread profile: total {}\n", total);
  for (const auto& [key, count] : sorted) {
    // The first line reads like "3 @ S (sleeping) do_wait"; the thread name and activity follow on
    // lines starting with '#'.
    out += fmt::format("{} @ {}{}{}\n#\tthread \"{}\"\n#\t{}\n\n", count, key[0],
                       key[1].empty() ? "" : " ", key[1], key[2], key[3]);
  }
  out +=
      "note: C++ has no portable stacks of other threads; this lists the process's threads "
      "grouped by state, kernel wait point and name, with the worker, task or micro-task of the "
      "module framework each one runs, and their counts.";
  return out;
}

void Info::AddSection(std::string_view title, InfoFlag flags,
                      const std::vector<std::string>& lines) {
  // The gap goes before a section, not after it, so the buffer neither starts nor ends with blank
  // lines from here.
  if (!Buffer.empty()) Buffer += "\n\n";
  if (Style == "github") {
    Buffer += fmt::format("<details>\n<summary>{}</summary>\n\n", title);
  } else {
    Buffer += fmt::format("**{}**:\n\n", title);
  }
  // The fences do not depend on the style; only the heading and the closing details tag do.
  if (flags & UseCodeSection) Buffer += "```\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    Buffer += lines[i];
    // The break goes between lines only, as the closing fence brings its own. Without the flag the
    // lines are joined directly, which suits callers with a single block of text.
    if ((flags & AddContentLineBreaks) && i + 1 < lines.size()) Buffer += "\n";
  }
  if (flags & UseCodeSection) Buffer += "\n```\n";
  if (Style == "github") Buffer += "\n</details>";
}

void Info::AddVersionInfo() {
  AddSection("Version " + info::Version(), UseCodeSection, {info::FullVersion()});
}

void Info::AddPlatformInfo(const concurrency::Context& ctx) {
  AddPlatformInfo(GetPlatformInfo(ctx));
}

// Rendering is apart from gathering, so facts obtained elsewhere can be shown too. A failure
// becomes a section with the error text, and the report goes on.
void Info::AddPlatformInfo(const Result<PlatformInfo>& facts) {
  if (!facts) {
    AddSection("Platform Information", NoFlags,
               {fmt::format("Failed to get: {}", facts.error().Message())});
    return;
  }
  const PlatformInfo& p = *facts;
  std::string vm;
  // Only a guest gets a VM line. For a host or an unknown role vm stays empty and the block ends
  // with an empty line.
  if (p.role == "guest") {
    vm = p.virtualization.empty() ? "VM: unidentified" : fmt::format("VM: {}", p.virtualization);
  }
  AddSection(fmt::format("Platform: {} {}", p.platform, p.version),
             UseCodeSection | AddContentLineBreaks,
             {fmt::format("System: {} {} ({}) {}", p.platform, p.os, p.family, p.version),
              fmt::format("Kernel: {} {}", p.kernelVersion, p.kernelArch), vm});
}

// The section carries the thread profile as one ready-made block, so no line break flag is needed.
void Info::AddGoroutineStack() {
  auto profile = ThreadProfile();
  if (!profile) {
    AddSection("Goroutine Stack", NoFlags,
               {fmt::format("Failed to get: {}", profile.error().Message())});
    return;
  }
  AddSection("Goroutine Stack", UseCodeSection, {*profile});
}

void Info::AddLastReportedModuleError() {
  modules::ModuleErrorPtr last = modules::GetLastReportedError();
  if (!last) {
    AddSection("No Module Error", NoFlags);
    return;
  }
  // A module named "storage" gives the title "Storage Module Error".
  AddSection(fmt::format("{} Module Error", titleCase(last->ModuleName())), UseCodeSection,
             {last->Format()});
}

void Info::AddLastUnexpectedLogs() {
  std::vector<std::string> lines = log::GetLastUnexpectedLogs();
  if (lines.empty()) {
    AddSection("No Unexpected Logs", NoFlags);
    return;
  }
  // Now, when set, replaces the system clock, which makes the output repeatable.
  auto now = Now ? Now() : std::chrono::system_clock::now();
  // Added last, in the logger's own time layout, so a reader can tell how old the entries above it
  // are.
  lines.push_back(fmt::format("{} CURRENT TIME", logTime(now)));
  AddSection("Unexpected Logs", UseCodeSection | AddContentLineBreaks, lines);
}

}  // namespace foundation::utils::debug
