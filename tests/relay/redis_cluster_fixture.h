#pragma once

// A real Redis Cluster on 127.0.0.1 (masters, each with its replicas), for the tests of
// relay nodes that share one. Every node is a RedisProcess of its own; all of them are
// stopped when the cluster is destroyed.

#include "redis_fixture.h"
#include "support/redis_cluster_setup.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace dovrel::relaytest {

class RedisCluster {
public:
    RedisCluster() = default;
    RedisCluster(const RedisCluster &) = delete;
    RedisCluster &operator=(const RedisCluster &) = delete;
    ~RedisCluster() { stop(); }

    /// Starts masters * (1 + replicasPerMaster) nodes, joins them into one cluster and
    /// waits until every node reports it healthy. A node's failure to answer for a second
    /// makes it failed, so that a replica takes over quickly.
    [[nodiscard]] bool start(int masters = 3, int replicasPerMaster = 1) {
        _masterCount = masters;
        const int count = masters * (1 + replicasPerMaster);
        for (int i = 0; i < count; ++i) {
            if (!startNode()) {
                return false;
            }
        }
        std::vector<std::string> addresses;
        for (int i = 0; i < count; ++i) {
            addresses.push_back(address(i).toStdString());
        }
        QStringList create;
        for (const auto &arg : rediscluster::createArgs(addresses, replicasPerMaster)) {
            create << QString::fromStdString(arg);
        }
        QProcess cli;
        cli.setProcessChannelMode(QProcess::MergedChannels);
        cli.start(QStringLiteral("redis-cli"), create);
        if (!cli.waitForFinished(30000) || cli.exitCode() != 0) {
            qWarning("redis-cli --cluster create failed: %s", cli.readAll().constData());
            return false;
        }
        return waitHealthy(QDeadlineTimer(20000));
    }

    /// Every node as "127.0.0.1:PORT,127.0.0.1:PORT…", the form --store takes after
    /// "redis://".
    [[nodiscard]] QString nodes() const {
        QStringList all;
        for (int i = 0; i < count(); ++i) {
            all << address(i);
        }
        return all.join(u',');
    }
    [[nodiscard]] QString url() const { return QStringLiteral("redis://") + nodes(); }

    [[nodiscard]] int count() const { return int(_nodes.size()); }
    [[nodiscard]] RedisProcess &node(int i) { return *_nodes.at(std::size_t(i)).process; }
    [[nodiscard]] quint16 port(int i) const { return _nodes.at(std::size_t(i)).process->port(); }
    [[nodiscard]] QString address(int i) const {
        return QStringLiteral("127.0.0.1:%1").arg(port(i));
    }
    [[nodiscard]] bool alive(int i) const { return _nodes.at(std::size_t(i)).alive; }

    /// What redis-cli prints for one command sent to node i (empty when it failed).
    [[nodiscard]] QByteArray cli(int i, const QStringList &command) const {
        QProcess process;
        process.start(QStringLiteral("redis-cli"),
                      QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                                  QStringLiteral("-p"), QString::number(port(i))} +
                          command);
        if (!process.waitForFinished(5000) || process.exitCode() != 0) {
            process.kill();
            process.waitForFinished(1000);
            return {};
        }
        return process.readAllStandardOutput();
    }

    /// A range of slots and the index of the node serving them as master.
    struct SlotRange {
        int first = 0;
        int last = 0;
        int master = -1; ///< -1: a node that is not ours
    };

    /// The slot ranges as node `asked` sees the cluster (a live node when -1), leaving out
    /// masters it holds failed.
    [[nodiscard]] std::vector<SlotRange> slotRanges(int asked = -1) const {
        if (asked < 0) {
            asked = firstAlive();
        }
        std::vector<SlotRange> ranges;
        if (asked < 0) {
            return ranges;
        }
        const QByteArray nodes = cli(asked, {QStringLiteral("CLUSTER"), QStringLiteral("NODES")});
        for (const auto &range : rediscluster::parseNodes(nodes.toStdString())) {
            ranges.push_back({range.first, range.last, indexOf(range.port)});
        }
        return ranges;
    }

    /// The index of the node serving `slot` as master, as node `asked` sees the cluster
    /// (a live node when -1), or -1 when no node of ours does.
    [[nodiscard]] int masterOf(int slot, int asked = -1) const {
        for (const SlotRange &range : slotRanges(asked)) {
            if (slot >= range.first && slot <= range.last) {
                return range.master;
            }
        }
        return -1;
    }

    /// The indexes of the nodes serving slots as masters, lowest first; empty unless our
    /// nodes serve every slot.
    [[nodiscard]] std::vector<int> masters(int asked = -1) const {
        std::vector<rediscluster::SlotRange> ranges;
        for (const SlotRange &range : slotRanges(asked)) {
            if (range.master < 0) {
                return {};
            }
            ranges.push_back({range.first, range.last, port(range.master)});
        }
        std::vector<int> out;
        for (const std::uint16_t masterPort : rediscluster::masterPorts(ranges)) {
            out.push_back(indexOf(masterPort));
        }
        return out;
    }

    /// Kills (SIGKILL) the master serving `slot`, as a crash would; returns its index,
    /// or -1 when no live master serves it.
    int killMaster(int slot) {
        const int master = masterOf(slot);
        if (master < 0) {
            return -1;
        }
        node(master).stop(true);
        _nodes[std::size_t(master)].alive = false;
        return master;
    }

    /// Waits until a live node other than the killed `former` serves `slot` as master and
    /// every live node reports the cluster healthy again; returns that node's index, or
    /// nothing when that did not happen in time.
    [[nodiscard]] std::optional<int>
    waitForFailover(int slot, int former, QDeadlineTimer deadline = QDeadlineTimer(15000)) {
        while (!deadline.hasExpired()) {
            bool agreed = true;
            int promoted = -1;
            for (int i = 0; i < count() && agreed; ++i) {
                if (!alive(i)) {
                    continue;
                }
                const int master = masterOf(slot, i);
                agreed = master >= 0 && master != former && alive(master) &&
                         (promoted < 0 || promoted == master) && healthy(i);
                promoted = master;
            }
            if (agreed && promoted >= 0) {
                return promoted;
            }
            QThread::msleep(100);
        }
        return std::nullopt;
    }

    void stop() {
        for (auto &node : _nodes) {
            node.process->stop();
            node.alive = false;
        }
    }

private:
    struct Node {
        std::unique_ptr<RedisProcess> process;
        bool alive = false;
    };
    std::vector<Node> _nodes;
    int _masterCount = 0;

    // A port just probed for the cluster bus can be taken by the time Redis binds it,
    // hence the retries.
    [[nodiscard]] bool startNode() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            quint16 busPort = 0;
            {
                QTcpServer probe;
                if (!probe.listen(QHostAddress::LocalHost, 0)) {
                    return false;
                }
                busPort = probe.serverPort();
            }
            QStringList flags;
            for (const auto &flag : rediscluster::nodeFlags(busPort)) {
                flags << QString::fromStdString(flag);
            }
            auto process = std::make_unique<RedisProcess>();
            if (process->start(false, flags)) {
                _nodes.push_back({std::move(process), true});
                return true;
            }
        }
        return false;
    }

    [[nodiscard]] bool healthy(int i) const {
        return rediscluster::healthy(
            cli(i, {QStringLiteral("CLUSTER"), QStringLiteral("INFO")}).toStdString(),
            cli(i, {QStringLiteral("INFO"), QStringLiteral("replication")}).toStdString());
    }

    [[nodiscard]] bool waitHealthy(QDeadlineTimer deadline) const {
        while (!deadline.hasExpired()) {
            bool all = true;
            for (int i = 0; i < count() && all; ++i) {
                all = !alive(i) || healthy(i);
            }
            // The health flag can come before a node knows every master.
            for (int i = 0; i < count() && all; ++i) {
                all = !alive(i) || masters(i).size() == std::size_t(_masterCount);
            }
            if (all) {
                return true;
            }
            QThread::msleep(100);
        }
        return false;
    }

    [[nodiscard]] int firstAlive() const {
        for (int i = 0; i < count(); ++i) {
            if (alive(i)) {
                return i;
            }
        }
        return -1;
    }

    [[nodiscard]] int indexOf(quint16 port) const {
        for (int i = 0; i < count(); ++i) {
            if (this->port(i) == port) {
                return i;
            }
        }
        return -1;
    }
};

} // namespace dovrel::relaytest
