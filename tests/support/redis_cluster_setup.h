#pragma once

// How a Redis Cluster on 127.0.0.1 is made and read: the flags of its nodes, the
// redis-cli command that joins them, and what their answers mean. Shared by the tests'
// cluster fixture (Qt) and the load tool (plain C++), which start processes each their
// own way.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::rediscluster {

inline constexpr int slotCount = 16384;

/// redis-server flags that make a node of the cluster, beside its --port, --bind and --dir.
/// The cluster bus gets a port of its own: "port + 10000", Redis's default, is past 65535
/// for most ports the system hands out. A node silent for a second is failed, so that a
/// replica takes over quickly; a replica copies its master at once, not 5 s later.
inline std::vector<std::string> nodeFlags(std::uint16_t busPort) {
    return {"--cluster-enabled",
            "yes",
            "--cluster-config-file",
            "nodes.conf",
            "--cluster-port",
            std::to_string(busPort),
            "--cluster-node-timeout",
            "1000",
            "--repl-diskless-sync-delay",
            "0"};
}

/// redis-cli's arguments that join the nodes at `addresses` ("127.0.0.1:PORT") into one
/// cluster, each master with `replicasPerMaster` replicas, without asking.
inline std::vector<std::string> createArgs(const std::vector<std::string> &addresses,
                                           int replicasPerMaster) {
    std::vector<std::string> args{"--cluster", "create"};
    args.insert(args.end(), addresses.begin(), addresses.end());
    args.insert(args.end(),
                {"--cluster-replicas", std::to_string(replicasPerMaster), "--cluster-yes"});
    return args;
}

/// A range of slots and the port of the master serving it.
struct SlotRange {
    int first = 0;
    int last = 0;
    std::uint16_t port = 0;
};

/// The ranges served by the masters in a CLUSTER NODES answer, leaving out masters the
/// answering node holds failed. A line reads "<id> <ip:port@bus> <flags> <master> <ping>
/// <pong> <epoch> <link> <slot>…", a slot being "N" or "FIRST-LAST"; "[…]" marks a slot
/// being migrated, which its master still serves under its plain form.
inline std::vector<SlotRange> parseNodes(std::string_view text) {
    std::vector<SlotRange> ranges;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) {
            fields.push_back(word);
        }
        if (fields.size() < 9 || fields[2].find("master") == std::string::npos ||
            fields[2].find("fail") != std::string::npos) {
            continue;
        }
        const std::string hostPort = fields[1].substr(0, fields[1].find('@'));
        const auto port =
            static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
        for (std::size_t f = 8; f < fields.size(); ++f) {
            if (fields[f].starts_with('[')) {
                continue;
            }
            const auto dash = fields[f].find('-');
            const int first = std::stoi(fields[f].substr(0, dash));
            const int last =
                dash == std::string::npos ? first : std::stoi(fields[f].substr(dash + 1));
            ranges.push_back({first, last, port});
        }
    }
    return ranges;
}

/// The ports of the masters serving slots, lowest first; empty unless every slot is served.
inline std::vector<std::uint16_t> masterPorts(const std::vector<SlotRange> &ranges) {
    std::vector<std::uint16_t> ports;
    int served = 0;
    for (const SlotRange &range : ranges) {
        served += range.last - range.first + 1;
        if (std::find(ports.begin(), ports.end(), range.port) == ports.end()) {
            ports.push_back(range.port);
        }
    }
    std::sort(ports.begin(), ports.end());
    return served == slotCount ? ports : std::vector<std::uint16_t>{};
}

/// Whether a node is ready, from its answers to CLUSTER INFO and INFO replication: the
/// cluster serves every slot, and a replica holds its master's data (a write a test waits
/// for with WAIT is then acknowledged, and a failover has a replica to pick).
inline bool healthy(std::string_view clusterInfo, std::string_view replication) {
    return clusterInfo.find("cluster_state:ok") != std::string_view::npos &&
           (replication.find("role:master") != std::string_view::npos ||
            replication.find("master_link_status:up") != std::string_view::npos);
}

/// The CPU seconds a node has used (user and system), from its answer to INFO cpu.
inline double cpuSeconds(std::string_view infoCpu) {
    double seconds = 0;
    for (const std::string_view field : {"used_cpu_sys:", "used_cpu_user:"}) {
        const auto at = infoCpu.find(field);
        if (at != std::string_view::npos) {
            seconds += std::stod(std::string(infoCpu.substr(at + field.size(), 32)));
        }
    }
    return seconds;
}

} // namespace dovrel::rediscluster
