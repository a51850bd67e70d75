// Test peers for the engine's end-to-end tests: snmpsim and the TCP relay,
// started through the programs in tests/agents/, and helpers to build and
// read PDUs.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/pdu.h"
#include "pdu/variable.h"

// Handed to posix_spawnp below, so that an agent inherits the environment of the test run.
extern char **environ;

namespace kestrum::test {

inline std::filesystem::path source_dir() {
    if (const char *dir = std::getenv("KESTRUM_SOURCE_DIR")) return dir;
    // Three steps up from engine/tests/agent_process.h lead to the folder that holds engine/.
    // __FILE__ can be relative to the build's working folder, in which case the variable above is
    // the way to find the sources from elsewhere.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-test-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs a writable string of its
        // own; path_ is taken from it afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload taking an error code reports failure there instead of throwing, which a
        // destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, while the other object may still be using
    // it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A tests/agents program that writes its port to a file once it serves,
// stopped with SIGTERM when this object goes.
class AgentProcess {
public:
    // Starts the program and blocks until a port can be read from port_file, the child exits or 90
    // seconds pass. A file left there by an earlier run would be taken for this one's, so callers
    // pass a path in a fresh TempDir.
    AgentProcess(const std::string &script, std::vector<std::string> args,
                 const std::filesystem::path &port_file) {
        const char *python = std::getenv("KESTRUM_PYTHON");
        std::vector<std::string> argv{python ? python : "python3",
                                      (source_dir() / "tests/agents" / script).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--port-file");
        argv.push_back(port_file.string());
        std::vector<char *> raw;
        // These pointers refer to the strings in argv, which must not grow or change until the
        // spawn is done; the null that follows ends the list.
        for (std::string &a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        if (posix_spawnp(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + script);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(port_file);
            // Extraction fails while the file is missing or empty, and the loop then tries again
            // with a newly opened stream.
            if (in >> port_) return;
            int status;
            // WNOHANG makes this a mere look: it returns 0 while the child runs, and its pid once
            // it has ended and been reaped.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error(script + " exited before serving (see its messages above)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A constructor that throws gets no destructor call, so the child has to be ended here.
        stop();
        throw std::runtime_error(script + " did not start in time");
    }
    ~AgentProcess() { stop(); }
    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    uint16_t port() const { return static_cast<uint16_t>(port_); }

    void stop() {
        // Lets the destructor run after an explicit stop(). It also keeps -1 away from kill, where
        // it would address every process the user may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        // Waits for the child to end, so it leaves no zombie and no longer uses its files when
        // stop() returns.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// snmpsim serving one data file per community ("name" -> .snmprec text).
class Snmpsim {
public:
    explicit Snmpsim(const std::map<std::string, std::string> &communities, bool ipv6 = false,
                     std::vector<std::string> extra_args = {}) {
        auto data = dir_.path() / "data";
        std::filesystem::create_directory(data);
        // The temporary stream closes at the end of the statement, so the data files are complete
        // before the agent is started.
        for (const auto &[name, text] : communities) std::ofstream(data / (name + ".snmprec")) << text;
        std::vector<std::string> args{"--data-dir", data.string()};
        if (ipv6) args.push_back("--ipv6");
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        process_ = std::make_unique<AgentProcess>("snmpsim_agent.py", args, dir_.path() / "port");
        host_ = ipv6 ? "[::1]" : "127.0.0.1";
        ipv6_ = ipv6;
    }
    uint16_t port() const { return process_->port(); }
    // A peer name for the engine, e.g. "udp:127.0.0.1:1234".
    std::string peer(const char *transport = nullptr) const {
        std::string kind = transport ? transport : (ipv6_ ? "udp6" : "udp");
        return kind + ":" + host_ + ":" + std::to_string(port());
    }

private:
    // Declared before process_ and therefore destroyed after it: the agent has ended by the time
    // its folder is removed.
    TempDir dir_;
    std::unique_ptr<AgentProcess> process_;
    std::string host_;
    bool ipv6_ = false;
};

// The TCP relay in front of a UDP agent.
class TcpRelay {
public:
    TcpRelay(uint16_t target_port, bool ipv6 = false) {
        std::vector<std::string> args{"--target-port", std::to_string(target_port)};
        if (ipv6) args.push_back("--ipv6");
        process_ = std::make_unique<AgentProcess>("tcp_relay.py", args, dir_.path() / "port");
        ipv6_ = ipv6;
    }
    std::string peer() const {
        return ipv6_ ? "tcp6:[::1]:" + std::to_string(process_->port())
                     : "tcp:127.0.0.1:" + std::to_string(process_->port());
    }

private:
    TempDir dir_;
    std::unique_ptr<AgentProcess> process_;
    bool ipv6_ = false;
};

// ---- PDUs ----

inline std::vector<kestrum_oid> oid(const std::string &dotted) {
    std::vector<kestrum_oid> out;
    std::stringstream in(dotted);
    std::string part;
    while (std::getline(in, part, '.')) {
        // Skipping empty parts makes ".1.3.6" and "1.3.6" give the same three numbers; an empty
        // text gives an empty OID.
        if (!part.empty()) out.push_back(static_cast<kestrum_oid>(std::stoul(part)));
    }
    return out;
}

inline std::string oid_text(const kestrum_oid *name, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) out += (i ? "." : "") + std::to_string(name[i]);
    return out;
}

inline kestrum_pdu *make_request(int command, const std::vector<std::string> &names) {
    // The caller owns the result and can put it in a PduPtr to have it freed.
    kestrum_pdu *pdu = snmp_pdu_create(command);
    for (const std::string &name : names) {
        std::vector<kestrum_oid> o = oid(name);
        snmp_add_null_var(pdu, o.data(), o.size());
    }
    return pdu;
}

// Appends a variable with an OCTET STRING value (for SET).
inline void add_string_var(kestrum_pdu *pdu, const std::string &name, const std::string &value) {
    std::vector<kestrum_oid> o = oid(name);
    kestrum_variable *v = snmp_add_null_var(pdu, o.data(), o.size());
    void *storage = kestrum::pdu::value_storage(*v, value.size());
    // An empty value needs no copy, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (!value.empty()) std::memcpy(storage, value.data(), value.size());
    v->type = KESTRUM_ASN_OCTET_STRING;
}

inline std::vector<const kestrum_variable *> variables(const kestrum_pdu *pdu) {
    std::vector<const kestrum_variable *> out;
    // A null PDU gives an empty list. The pointers still belong to the PDU and die with it.
    for (const kestrum_variable *v = pdu ? pdu->variables : nullptr; v; v = v->next) out.push_back(v);
    return out;
}

inline std::string string_value(const kestrum_variable *v) {
    // The length is passed along because the bytes need not end in zero and may contain zeros.
    return std::string(reinterpret_cast<const char *>(v->value.string), v->value_length);
}

struct PduDeleter {
    void operator()(kestrum_pdu *pdu) const { snmp_free_pdu(pdu); }
};
using PduPtr = std::unique_ptr<kestrum_pdu, PduDeleter>;

}  // namespace kestrum::test
