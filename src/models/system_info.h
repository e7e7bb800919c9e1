// What the front end shows about the machine, the application and its backups. Written only:
// each is the result of one command, filled by the shell or the retention area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace vortell::models {

// A default-built value reports zero threads and zero load, while an unknown physical core count
// stays empty rather than 0.
struct CpuStats {
    std::string brand;
    std::optional<std::uint32_t> physical_cores;  // absent when the system does not say
    std::uint32_t threads = 0;                    // logical processors
    float usage_pct = 0.0f;                       // overall load [%]

    // The load is compared exactly, so 12.5 and 12.6 differ, and a NaN load makes a record unequal
    // even to its own copy.
    bool operator==(const CpuStats&) const = default;
};
// The unnamed pointer is never read: its type alone selects the overload for a record, so a null
// pointer would do. The key strings are separate from the member names, so renaming a member
// leaves the JSON unchanged, while editing a string changes what the front end receives.
constexpr auto json_record(const CpuStats*) {
    return json::record<CpuStats>("CpuStats", json::req("brand", &CpuStats::brand),
                                  json::opt("physical_cores", &CpuStats::physical_cores),
                                  json::req("threads", &CpuStats::threads),
                                  json::req("usage_pct", &CpuStats::usage_pct));
}

// Both are 64-bit byte counts, because 32 bits end just below 4 GiB; 16 GiB is 17,179,869,184.
// Nothing here keeps used_bytes within total_bytes, and a default-built value has a total of 0, so
// check it before dividing.
struct MemoryStats {
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;

    bool operator==(const MemoryStats&) const = default;
};
constexpr auto json_record(const MemoryStats*) {
    return json::record<MemoryStats>("MemoryStats", json::req("total_bytes", &MemoryStats::total_bytes),
                                     json::req("used_bytes", &MemoryStats::used_bytes));
}

// The local models folder and the disk that holds it.
struct DiskStats {
    std::string models_dir;
    std::uint64_t models_bytes = 0;  // what the folder's contents take
    // Size of the whole disk, not of the folder.
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;

    bool operator==(const DiskStats&) const = default;
};
constexpr auto json_record(const DiskStats*) {
    return json::record<DiskStats>("DiskStats", json::req("models_dir", &DiskStats::models_dir),
                                   json::req("models_bytes", &DiskStats::models_bytes),
                                   json::req("total_bytes", &DiskStats::total_bytes),
                                   json::req("available_bytes", &DiskStats::available_bytes));
}

struct GpuInfo {
    std::string name;
    // Empty and 0 are different values, also for the comparison below.
    std::optional<std::uint64_t> memory_bytes;
    bool unified_memory = false;  // graphics memory shared with the processor
    std::optional<std::uint32_t> cores;

    bool operator==(const GpuInfo&) const = default;
};
constexpr auto json_record(const GpuInfo*) {
    return json::record<GpuInfo>("GpuInfo", json::req("name", &GpuInfo::name),
                                 json::opt("memory_bytes", &GpuInfo::memory_bytes),
                                 json::req("unified_memory", &GpuInfo::unified_memory),
                                 json::opt("cores", &GpuInfo::cores));
}

struct SystemStats {
    std::string os;    // name and version
    std::string arch;  // processor architecture
    std::optional<std::string> chip;
    CpuStats cpu;
    MemoryStats memory;
    DiskStats disk;
    // Held by value like the three records above it, so those types must be complete before this
    // struct.
    std::optional<GpuInfo> gpu;  // absent when none was detected

    bool operator==(const SystemStats&) const = default;
};
// Each nested record is described by its own overload above. Only chip and gpu are optional keys
// here.
constexpr auto json_record(const SystemStats*) {
    using S = SystemStats;
    return json::record<S>("SystemStats", json::req("os", &S::os), json::req("arch", &S::arch),
                           json::opt("chip", &S::chip), json::req("cpu", &S::cpu),
                           json::req("memory", &S::memory), json::req("disk", &S::disk),
                           json::opt("gpu", &S::gpu));
}

// The models folder also appears in DiskStats, and os and arch in SystemStats; nothing here ties
// the copies together, so whoever fills them has to keep them consistent.
struct AppInfo {
    std::string version;
    std::string data_dir;
    std::string models_dir;
    std::string recordings_dir;
    std::string os;
    std::string arch;

    bool operator==(const AppInfo&) const = default;
};
constexpr auto json_record(const AppInfo*) {
    using A = AppInfo;
    return json::record<A>("AppInfo", json::req("version", &A::version),
                           json::req("data_dir", &A::data_dir), json::req("models_dir", &A::models_dir),
                           json::req("recordings_dir", &A::recordings_dir), json::req("os", &A::os),
                           json::req("arch", &A::arch));
}

// With no backups kept, both members stay at their zero defaults, and both keys are still required
// in the JSON.
struct BackupsInfo {
    std::uint32_t count = 0;  // kept backups
    std::uint64_t bytes = 0;  // their total size

    bool operator==(const BackupsInfo&) const = default;
};
constexpr auto json_record(const BackupsInfo*) {
    return json::record<BackupsInfo>("BackupsInfo", json::req("count", &BackupsInfo::count),
                                     json::req("bytes", &BackupsInfo::bytes));
}

}  // namespace vortell::models
