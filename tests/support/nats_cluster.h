// nats_cluster.h - real nats-server processes for the tests and benchmarks
// of the bridge (header only; it needs no test framework, so benchmarks use
// it too). Link it with PkgConfig::NATS and PkgConfig::HTTPLIB (tests/ and
// bench/ define both): cpp-httplib must be compiled with its package's flags.
//
// A NatsCluster is 1 or 3 servers on 127.0.0.1, each with a client port, a
// monitoring port and (with 3) a route port, all free a moment before the
// start, JetStream on, its store in DIR/js<i>, its configuration in
// DIR/n<i>.conf and its output in DIR/n<i>.log. Three servers form one
// cluster "kxtest" through routes to each other.
//
// Guarantees:
// - Start() and Restart() return only once every running server answers
//   /healthz with 200 and, in a cluster, every running server knows the same
//   JetStream meta leader (or false after the bound).
// - Stop(i) is SIGTERM, then SIGKILL after 5 s; Kill(i) is SIGKILL; both
//   reap the process. Restart(i) starts the server on the same ports and
//   the same store, so it rejoins with its data.
// - The destructor kills every server still running (by its pid, never by
//   name). DIR itself belongs to the caller (a TempDir in the tests).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace testsupport {

inline constexpr const char* kNatsServerProgram = "/usr/sbin/nats-server";

// COUNT distinct TCP ports of 127.0.0.1 that were free a moment ago (all
// held open together while chosen, so none repeats).
inline std::vector<int> FreeTcpPorts(int count) {
    std::vector<int> fds, ports;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            ports.push_back(0);
        } else {
            ports.push_back(ntohs(a.sin_port));
        }
        if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) close(fd);
    return ports;
}

class NatsCluster {
  public:
    using Clock = std::chrono::steady_clock;

    struct Server {
        std::string name;       // "n1", "n2", "n3" (the JetStream peer name)
        int client_port = 0;    // nats://127.0.0.1:<client_port>
        int monitor_port = 0;   // http://127.0.0.1:<monitor_port>/varz ...
        int route_port = 0;     // cluster routes (0 with one server)
        std::unique_ptr<ChildProcess> process = std::make_unique<ChildProcess>();
    };

    // SIZE servers (1 or 3) under the existing folder DIR; EXTRA is added to
    // every server's configuration (tls { }, authorization { } blocks).
    explicit NatsCluster(std::string dir, int size = 1, std::string extra = "")
        : dir_(std::move(dir)), extra_(std::move(extra)) {
        if (size < 1) size = 1;
        for (int i = 0; i < size; ++i) {
            Server s;
            s.name = std::string("n").append(std::to_string(i + 1));
            servers_.push_back(std::move(s));
        }
        ChoosePorts();
    }
    ~NatsCluster() {
        for (int i = 0; i < size(); ++i) Kill(i);
    }
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    int size() const { return static_cast<int>(servers_.size()); }
    const Server& server(int i) const { return servers_[i]; }
    pid_t pid(int i) const { return servers_[i].process->pid(); }
    bool running(int i) const { return servers_[i].process->running(); }
    std::string url(int i) const {
        return "nats://127.0.0.1:" + std::to_string(servers_[i].client_port);
    }
    // Every server's URL, running or not (what a client's server list holds).
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (int i = 0; i < size(); ++i) out.push_back(url(i));
        return out;
    }
    // The same list as one comma-separated text (natsConnection_ConnectTo takes it).
    std::string url_list() const {
        std::string out;
        for (int i = 0; i < size(); ++i) out += (i ? "," : "") + url(i);
        return out;
    }
    // The same list as a TOML array: ["nats://...", ...].
    std::string toml_servers() const {
        std::string out = "[";
        for (int i = 0; i < size(); ++i) out += (i ? ", \"" : "\"") + url(i) + "\"";
        return out + "]";
    }
    std::string log_path(int i) const { return dir_ + "/" + servers_[i].name + ".log"; }
    std::string log(int i) const {
        std::ifstream in(log_path(i));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Starts every server and waits until the cluster is ready. The ports
    // were free a moment before the servers bind them and another process
    // may take one meanwhile: on the first start, a server that finds its
    // port taken has the whole cluster started again on fresh ports.
    bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        for (int attempt = 1;; ++attempt) {
            for (int i = 0; i < size(); ++i)
                if (!running(i) && !Spawn(i)) return false;
            if (WaitReady(timeout)) {
                started_ = true;
                return true;
            }
            if (started_ || attempt == 5 || !APortWasTaken()) return false;
            for (int i = 0; i < size(); ++i) Kill(i);
            ChoosePorts();
        }
    }

    // Starts server I again (same ports, same store) and waits until ready.
    bool Restart(int i, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        if (!running(i) && !Spawn(i)) return false;
        return WaitReady(timeout);
    }

    // SIGTERM, bounded; SIGKILL when it does not end within 5 s.
    void Stop(int i) { servers_[i].process->Stop(std::chrono::seconds(5)); }
    // kill -9, as a crash would.
    void Kill(int i) { servers_[i].process->Kill(); }
    // Any other signal (SIGSTOP / SIGCONT freeze and thaw a server).
    void Signal(int i, int signal_number) const { servers_[i].process->Signal(signal_number); }

    // The monitoring answer of server I at PATH ("/varz", "/jsz?..."), or ""
    // (and *STATUS -1) when it does not answer within 1 s.
    std::string Get(int i, const std::string& path, int* status = nullptr) const {
        httplib::Client client("127.0.0.1", servers_[i].monitor_port);
        client.set_connection_timeout(1, 0);
        client.set_read_timeout(1, 0);
        auto answer = client.Get(path.c_str());
        if (status) *status = answer ? answer->status : -1;
        return answer ? answer->body : "";
    }

    // Every running server healthy and, in a cluster, fully routed and
    // agreeing on one JetStream meta leader; false after TIMEOUT, or at once
    // when a server ended on its own (its log says why).
    bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            if (Ready()) return true;
            if (ended_on_its_own_) return false;
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The index of the JetStream meta leader as the running servers see it
    // (0 with one server), or -1 when none is known within TIMEOUT.
    int MetaLeader(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        if (size() == 1) return running(0) ? 0 : -1;
        const auto end = Clock::now() + timeout;
        for (;;) {
            const int leader = AgreedMetaLeader();
            if (leader >= 0 || Clock::now() >= end) return leader;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The index of the server leading stream STREAM ("KV_<bucket>" for a
    // key-value bucket), or -1 when none is known within TIMEOUT.
    int StreamLeader(const std::string& stream,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto end = Clock::now() + timeout;
        for (;;) {
            for (int i = 0; i < size(); ++i) {
                if (!running(i)) continue;
                const auto doc = Json(i, "/jsz?accounts=true&streams=true");
                if (doc.is_discarded() || !doc.contains("account_details")) continue;
                for (const auto& account : doc["account_details"]) {
                    if (!account.contains("stream_detail")) continue;
                    for (const auto& s : account["stream_detail"]) {
                        if (s.value("name", "") != stream) continue;
                        if (size() == 1) return 0;
                        const std::string leader =
                            s.contains("cluster") ? s["cluster"].value("leader", "") : "";
                        const int index = IndexOf(leader);
                        if (index >= 0 && running(index)) return index;
                    }
                }
            }
            if (Clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The number of client connections server I holds (-1: no answer).
    int Connections(int i) const {
        const auto doc = Json(i, "/connz");
        return doc.is_discarded() ? -1 : doc.value("num_connections", -1);
    }

    // The running server holding a client connection whose name contains
    // TEXT (natsOptions_SetName), or -1.
    int Serving(const std::string& text) const {
        for (int i = 0; i < size(); ++i) {
            if (!running(i)) continue;
            const auto doc = Json(i, "/connz");
            if (doc.is_discarded() || !doc.contains("connections")) continue;
            for (const auto& c : doc["connections"])
                if (c.value("name", "").find(text) != std::string::npos) return i;
        }
        return -1;
    }

    // A running server other than EXCEPT (the first one found), or -1.
    int Follower(int except) const {
        for (int i = 0; i < size(); ++i)
            if (i != except && running(i)) return i;
        return -1;
    }

  private:
    void ChoosePorts() {
        const std::vector<int> ports = FreeTcpPorts(3 * size());
        for (int i = 0; i < size(); ++i) {
            servers_[i].client_port = ports[3 * i];
            servers_[i].monitor_port = ports[3 * i + 1];
            servers_[i].route_port = size() > 1 ? ports[3 * i + 2] : 0;
        }
        for (int i = 0; i < size(); ++i) WriteConfig(i);
    }

    bool APortWasTaken() const {
        for (int i = 0; i < size(); ++i)
            if (log(i).find("address already in use") != std::string::npos) return true;
        return false;
    }

    void WriteConfig(int i) const {
        const Server& s = servers_[i];
        std::ofstream out(dir_ + "/" + s.name + ".conf");
        out << "server_name: " << s.name << "\n"
            << "listen: 127.0.0.1:" << s.client_port << "\n"
            << "http: 127.0.0.1:" << s.monitor_port << "\n"
            // Small limits: many test servers share one machine.
            << "jetstream {\n  store_dir: \"" << dir_ << "/js" << (i + 1) << "\"\n"
            << "  max_memory_store: 268435456\n  max_file_store: 1073741824\n}\n"
            << extra_;
        if (size() > 1) {
            out << "cluster {\n  name: kxtest\n  listen: 127.0.0.1:" << s.route_port
                << "\n  routes: [";
            const char* separator = "";
            for (int j = 0; j < size(); ++j) {
                if (j == i) continue;
                out << separator << " nats-route://127.0.0.1:" << servers_[j].route_port;
                separator = ",";
            }
            out << " ]\n}\n";
        }
    }

    bool Spawn(int i) {
        const std::string conf = dir_ + "/" + servers_[i].name + ".conf";
        if (!servers_[i].process->Start({kNatsServerProgram, "-c", conf}, {}, log_path(i)))
            return false;
        ended_on_its_own_ = false;
        return true;
    }

    // A server that ended on its own (a bad configuration, a taken port)
    // is no longer running.
    void ReapEnded() {
        for (int i = 0; i < size(); ++i)
            if (servers_[i].process->pid() > 0 && !servers_[i].process->running())
                ended_on_its_own_ = true;
    }

    nlohmann::json Json(int i, const std::string& path) const {
        int status = 0;
        const std::string body = Get(i, path, &status);
        if (status != 200) return nlohmann::json::value_t::discarded;
        return nlohmann::json::parse(body, nullptr, false);
    }

    int IndexOf(const std::string& name) const {
        for (int i = 0; i < size(); ++i)
            if (servers_[i].name == name) return i;
        return -1;
    }

    int AgreedMetaLeader() const {
        int leader = -1;
        for (int i = 0; i < size(); ++i) {
            if (!running(i)) continue;
            const auto doc = Json(i, "/jsz");
            if (doc.is_discarded() || !doc.contains("meta_cluster")) return -1;
            const int seen = IndexOf(doc["meta_cluster"].value("leader", ""));
            if (seen < 0 || !running(seen) || (leader >= 0 && seen != leader)) return -1;
            leader = seen;
        }
        return leader;
    }

    bool Ready() {
        ReapEnded();
        int running_count = 0;
        for (int i = 0; i < size(); ++i) {
            if (!running(i)) continue;
            ++running_count;
            int status = 0;
            Get(i, "/healthz", &status);
            if (status != 200) return false;
        }
        if (running_count == 0) return false;
        if (size() == 1) return true;
        for (int i = 0; i < size(); ++i) {
            if (!running(i)) continue;
            const auto routes = Json(i, "/routez");
            if (routes.is_discarded() || routes.value("num_routes", 0) < running_count - 1)
                return false;
        }
        // A meta leader needs a majority; with one server of three left there
        // is none, and the cluster is as ready as it can be.
        if (2 * running_count <= size()) return true;
        return AgreedMetaLeader() >= 0;
    }

    std::string dir_;
    std::string extra_;
    std::vector<Server> servers_;
    bool ended_on_its_own_ = false;  // a server exited without Stop/Kill
    bool started_ = false;           // ready once: ports are kept from then on
};

}  // namespace testsupport
