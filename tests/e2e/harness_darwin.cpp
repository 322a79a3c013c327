// What the tests read about processes on macOS, which has no /proc: libproc (proc_pidinfo,
// proc_pidfdinfo, proc_pid_rusage) and the kern.proc sysctl.

#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/proc_info.h>
#include <sys/resource.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "e2e/harness.h"

namespace corvel::test {

std::optional<std::vector<OpenDescriptor>> openDescriptorsOf(pid_t pid) {
    // Asked without a buffer, the kernel answers with room for what is open now, and more.
    int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (bytes <= 0) return {};
    std::vector<proc_fdinfo> listed(static_cast<std::size_t>(bytes) / PROC_PIDLISTFD_SIZE + 16);
    bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, listed.data(),
                           static_cast<int>(listed.size() * PROC_PIDLISTFD_SIZE));
    if (bytes <= 0) return {};
    listed.resize(static_cast<std::size_t>(bytes) / PROC_PIDLISTFD_SIZE);
    std::vector<OpenDescriptor> open;
    for (const proc_fdinfo& entry : listed) {
        std::string path;
        vnode_fdinfowithpath vnode{};
        if (entry.proc_fdtype == PROX_FDTYPE_VNODE &&
            ::proc_pidfdinfo(pid, entry.proc_fd, PROC_PIDFDVNODEPATHINFO, &vnode, sizeof vnode) ==
                sizeof vnode) {
            path = vnode.pvip.vip_path;
        }
        open.push_back({entry.proc_fd, path});
    }
    std::sort(open.begin(), open.end(),
              [](const OpenDescriptor& a, const OpenDescriptor& b) { return a.fd < b.fd; });
    return open;
}

void closeDescriptorsFrom(int lowest, std::vector<int> keep) {
    // No close_range on macOS: close what the kernel lists as open.
    std::optional<std::vector<OpenDescriptor>> open = openDescriptorsOf(::getpid());
    if (!open) return;
    for (const OpenDescriptor& entry : *open) {
        if (entry.fd >= lowest && std::find(keep.begin(), keep.end(), entry.fd) == keep.end())
            ::close(entry.fd);
    }
}

std::optional<std::string> commandLineOf(pid_t pid) {
    // The argument count, the executable's path and its padding of NULs, then the words.
    int name[] = {CTL_KERN, KERN_PROCARGS2, pid};
    std::size_t size = 0;
    if (::sysctl(name, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int)) return {};
    std::string buffer(size, '\0');
    if (::sysctl(name, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return {};
    buffer.resize(size);
    int count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    std::size_t at = buffer.find('\0', sizeof count);
    at = at == std::string::npos ? std::string::npos : buffer.find_first_not_of('\0', at);
    std::string words;
    for (int i = 0; i < count && at != std::string::npos && at < buffer.size(); ++i) {
        std::size_t end = buffer.find('\0', at);
        if (end == std::string::npos) end = buffer.size();
        words.append(buffer, at, end - at);
        words += '\0';
        at = end + 1;
    }
    return words;
}

long memoryKiB(pid_t pid, const std::string& field) {
    rusage_info_v4 usage{};
    if (::proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&usage)) != 0)
        return -1;
    // macOS keeps no peak resident size for another process; the peak of its physical
    // footprint (the memory it alone holds) stands in for it.
    if (field == "VmRSS") return static_cast<long>(usage.ri_resident_size / 1024);
    if (field == "VmHWM") return static_cast<long>(usage.ri_lifetime_max_phys_footprint / 1024);
    return -1;
}

std::optional<long> timesScheduledOf(pid_t pid) {
    proc_taskinfo task{};
    int size = static_cast<int>(sizeof task);
    if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &task, size) != size) return {};
    return task.pti_csw;  // context switches
}

std::optional<std::chrono::microseconds> cpuTimeOf(pid_t pid) {
    rusage_info_v2 usage{};
    if (::proc_pid_rusage(pid, RUSAGE_INFO_V2, reinterpret_cast<rusage_info_t*>(&usage)) != 0)
        return {};
    // The times are in Mach absolute time units, which are nanoseconds on Intel Macs but
    // not on Apple silicon.
    mach_timebase_info_data_t timebase{};
    if (::mach_timebase_info(&timebase) != KERN_SUCCESS || timebase.denom == 0) return {};
    long double nanoseconds = static_cast<long double>(usage.ri_user_time + usage.ri_system_time) *
                              timebase.numer / timebase.denom;
    return std::chrono::microseconds(static_cast<long long>(nanoseconds / 1000));
}

std::optional<std::uint32_t> ignoredSignalsOf(pid_t pid) {
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    kinfo_proc info{};
    std::size_t size = sizeof info;
    if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size != sizeof info) return {};
    return static_cast<std::uint32_t>(info.kp_proc.p_sigignore);
}

// Blocked signals belong to each thread on macOS, and the kernel shows no other process's.
std::optional<std::uint32_t> blockedSignalsOf(pid_t) {
    return {};
}

}  // namespace corvel::test
